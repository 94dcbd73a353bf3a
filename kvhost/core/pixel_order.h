// What kvhost knows of the visit order a plug-in's render depends on. A pixel function that
// draws from state shared by the whole process (a random generator) makes the picture depend on
// the order in which ForEachPixel visits the pixels; visited by one thread in raster order, the
// same frame from the same start gives the same pixels on every run. The settings under which
// that is so are facts about a plug-in, written here once by match name: the validator compares
// no such render between thread counts, and the frame flow runs its pixel passes in order
// under them. Knows nothing of what the settings do.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/records.h"

namespace kvhost {

// One control at one value, by its registered name: a popup's entry number or a checkbox's
// value, a slider's value in whole units, a point's x and y in whole pixels.
struct ControlSetting {
  const char* control;
  int32_t value;
  int32_t y = 0;
};

// Whether the record (of the control the setting names) holds the setting's value.
bool SettingHolds(const kv::ParamRecord& record, const ControlSetting& setting);

// The settings under which a render of the plug-in registered with this match name depends on
// the visit order; empty for a plug-in kvhost knows nothing of.
const std::vector<ControlSetting>& OrderDependentSettings(std::string_view matchName);

// How the frame flow's pixel passes (ForEachPixel within Host::Render) visit the pixels.
enum class PixelOrder : int32_t {
  Auto,    // in raster order on one thread while an order-dependent setting holds, else pooled
  Raster,  // in raster order on one thread, always (a plug-in kvhost knows nothing of)
  Any,     // on the pool, always: fastest, but an order-dependent render differs run to run
};
// "auto", "raster", "any"; nothing for another text.
std::optional<PixelOrder> ParsePixelOrder(std::string_view text);
const char* PixelOrderName(PixelOrder order);

}  // namespace kvhost
