// Straight-alpha over: one pixel laid on another, colour not premultiplied on either side.
// Integer arithmetic only; pure.
#pragma once

#include "host/records.h"

namespace vizorel {

kv::Pixel8 OverStraight(const kv::Pixel8& upper, const kv::Pixel8& lower) noexcept;

}  // namespace vizorel
