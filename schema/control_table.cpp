// What the rest of the effect takes for granted about the control table, checked where the
// table is compiled alone.
#include "schema/control_table.h"

#include <iterator>

namespace vizorel {
namespace {

// ControlAt finds a row by indexing with position - 1, so a row out of place would hand back
// another control's data. ControlTable[4], for example, must hold position 5, ParamSize.
constexpr bool RowsFollowThePositions() {
  if (std::size(ControlTable) != static_cast<size_t>(ParamCount - 1)) return false;
  for (size_t i = 0; i < std::size(ControlTable); ++i) {
    if (ControlTable[i].position != static_cast<int32_t>(i) + 1) return false;
  }
  return true;
}
static_assert(RowsFollowThePositions(), "one row per position, in position order");

// Ids don't follow the positions (the first three rows have 10, 1 and 3), so the position check
// can't catch a repeated one.
constexpr bool IdsAreDistinct() {
  for (size_t i = 0; i < std::size(ControlTable); ++i) {
    for (size_t j = i + 1; j < std::size(ControlTable); ++j) {
      if (ControlTable[i].id == ControlTable[j].id) return false;
    }
  }
  return true;
}
static_assert(IdsAreDistinct(), "the host tells controls apart by id");

constexpr bool DefaultsLieInTheirRanges() {
  for (const ControlRow& c : ControlTable) {
    const PopupRow& p = c.popup;
    const SliderRow& s = c.slider;
    // Choices count from 1, so a popup row whose default was left at zero fails here.
    if (c.kind == kv::KindPopup && (p.defaultChoice < 1 || p.defaultChoice > p.count)) {
      return false;
    }
    // The slider's range must lie within the valid range, but the default need only be valid and
    // may fall outside the slider's.
    if (c.kind == kv::KindFixedSlider &&
        !(s.validMin <= s.sliderMin && s.sliderMin <= s.sliderMax && s.sliderMax <= s.validMax &&
          s.validMin <= s.defaultValue && s.defaultValue <= s.validMax)) {
      return false;
    }
  }
  return true;
}
static_assert(DefaultsLieInTheirRanges());

// DefineParams starts from a zeroed record.
static_assert(ControlTable[0].zeroesRecord);

static_assert(ControlAt(ParamShape).popup.count == ShapeSquare);
static_assert(ControlAt(ParamLink).popup.count == LinkSizeAndFeather);
static_assert(ControlAt(ParamScaling).popup.count == ScalingScatter);
// Dividers count as entries, hence 22. The render driver sizes its transfer-mode table from the
// same constant.
static_assert(ControlAt(ParamBlendingMode).popup.count == BlendingLastListed);

}  // namespace
}  // namespace vizorel
