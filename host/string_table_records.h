// The string table an effect hands the host at start-up: a descriptor naming an array of
// entries, each the address of a key string. The host reads them and serves each entry's text
// through GetString; the effect's own indices and texts are not part of this contract.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// One string-table entry: the key's address, then 24 bytes the host gives meaning to.
struct StringEntry {
  const char* key;  // "<prefix>NNNN=default text"; null closes the array
  uint64_t word8;   // all ones in the closing entry, 0 elsewhere
  uint64_t word16;  // all ones in the closing entry, 0 elsewhere
  uint64_t word24;
};
static_assert(offsetof(StringEntry, key) == 0);
static_assert(offsetof(StringEntry, word8) == 8);
static_assert(offsetof(StringEntry, word16) == 16);
static_assert(offsetof(StringEntry, word24) == 24);
static_assert(sizeof(StringEntry) == 32);

// Static data of the effect, handed by address to OpenStringTable; the host only reads it.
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

// The second argument of OpenStringTable.
constexpr int32_t OpenStringTableFlags = 0x1050;

}  // namespace kv
