// What a user would reach for instead of the effect and the host's transfer modes: OpenCV's
// remap of the lens box with a feathered blend, pixman's PDF blend operators, and memcpy.
// Built only when OpenCV and pixman are found; each peer works on the same frames as Vizorel.
#pragma once

#include <cstdint>
#include <memory>

#include "bench/frames.h"

namespace bench {

// out = in, then the lens box of `out` becomes remap(in) blended in with the feather as weight.
class OpenCvLens {
 public:
  OpenCvLens(const Size& size, bool cubic);  // the maps and the feather weights, built once
  ~OpenCvLens();
  void Render(const Frame& in, Frame& out);
  static void SetThreads(int32_t threads);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// dst = src OP dst over the whole frame; op is a pixman operator.
void PixmanComposite(int32_t op, const Frame& src, Frame& dst);
int32_t PixmanMultiply();
int32_t PixmanHslHue();
int32_t PixmanColorDodge();

}  // namespace bench
