// The index of each entry of the effect's string table, fixed with the host: the table's keys
// end in these numbers. The keys and their default texts are entry/string_table.cpp's; how a
// unit reaches a text is controls/effect_strings.h's.
#pragma once

#include <cstdint>

namespace vizorel {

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

}  // namespace vizorel
