// The effect's texts: the index of each entry of its string table, and how every unit reaches a
// text through the table that start-up opened and keeps in the GlobalBlock. The table's keys and
// default texts are entry/string_table.cpp's; nothing here owns a text.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// String indices.
constexpr int32_t StrAbout = 0;  // a format for the major and minor version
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
constexpr int32_t StringEntryCount = 19;  // the keyed entries and the closing one

// Whether start-up has opened the table (and shut-down has not closed it): without it a
// handler has no texts and answers without doing anything.
bool HasStringTable(const kv::HostInput* in) noexcept;

// The text of string `index`, or null when start-up has not run (or shut-down has), when the
// host has no GetString, or when the host has no text for it.
const char* EffectString(const kv::HostInput* in, int32_t index) noexcept;

}  // namespace vizorel
