// Records the effect owns and hands to the host: its string table and its global block.
// Layouts only; the effect's data lives in entry/, the host's reading of it in kvhost/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// The effect's only per-instance memory, reached through a host handle.
struct GlobalBlock {
  void* stringTable;
};
static_assert(sizeof(GlobalBlock) == 8);

// One string-table entry: the key's address, then 24 bytes the host gives meaning to.
struct StringEntry {
  const char* key;  // "$$$/KV/Vizorel/LStr/NNNN=default text"; null closes the array
  uint64_t word8;   // all ones in the closing entry, 0 elsewhere
  uint64_t word16;  // all ones in the closing entry, 0 elsewhere
  uint64_t word24;
};
static_assert(offsetof(StringEntry, key) == 0);
static_assert(offsetof(StringEntry, word8) == 8);
static_assert(offsetof(StringEntry, word16) == 16);
static_assert(offsetof(StringEntry, word24) == 24);
static_assert(sizeof(StringEntry) == 32);

struct StringTableDescriptor {
  const char* tag;  // "FX"
  uint64_t count;   // entries, the closing one included
  StringEntry* entries;
  uint64_t trailing;  // 0
};
static_assert(offsetof(StringTableDescriptor, tag) == 0);
static_assert(offsetof(StringTableDescriptor, count) == 8);
static_assert(offsetof(StringTableDescriptor, entries) == 16);
static_assert(offsetof(StringTableDescriptor, trailing) == 24);

constexpr int32_t OpenStringTableFlags = 0x1050;

// String indices.
constexpr int32_t StrAbout = 0;
constexpr int32_t StrShapeName = 1;
constexpr int32_t StrShapeChoices = 2;
constexpr int32_t StrCenterName = 3;
constexpr int32_t StrMagnificationName = 4;
constexpr int32_t StrLinkName = 5;
constexpr int32_t StrLinkChoices = 6;
constexpr int32_t StrSizeName = 7;
constexpr int32_t StrFeatherName = 8;
constexpr int32_t StrOpacityName = 9;
constexpr int32_t StrScalingName = 10;
constexpr int32_t StrScalingChoices = 11;
constexpr int32_t StrBlendingModeName = 12;
constexpr int32_t StrBlendingModeChoices = 13;
constexpr int32_t StrResizeLayerName = 14;
constexpr int32_t StrResizeLayerLabel = 15;
constexpr int32_t StrAcquireFailed = 16;
constexpr int32_t StrReleaseFailed = 17;
constexpr int32_t StringEntryCount = 19;

}  // namespace kv
