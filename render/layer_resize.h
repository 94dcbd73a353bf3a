// Sizing of the output layer ahead of a render; the rounding helper it shares with tests.
#pragma once

namespace vizorel {

// The largest integer not above x, through a signed 32-bit truncation. Arguments at or beyond
// the ends of the 32-bit range give that end and NaN gives 0, so the truncation stays defined.
double FloorToDouble(double x) noexcept;

}  // namespace vizorel
