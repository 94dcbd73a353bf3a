// The engine's owned picture and its size rule.
#include "kvhost/engine/frame.h"

#include <algorithm>

namespace kvhost::engine {

std::string CheckFrameSize(int64_t width, int64_t height) {
  // The sides are bounded before they are multiplied, so huge arguments cannot overflow the
  // product.
  if (width >= 1 && height >= 1 && width <= MaxFrameSide && height <= MaxFrameSide &&
      width * height <= MaxFramePixels)
    return {};
  return std::to_string(width) + "x" + std::to_string(height) + ": frames have 1 to " +
         std::to_string(MaxFrameSide) + " pixels a side and at most " +
         std::to_string(MaxFramePixels) + " pixels";
}

// Each side is widened before the product, which keeps it out of 32-bit arithmetic. `pixels_` is
// declared first and so initialised first; its size must come from the parameters, not from
// `width_` and `height_`.
Frame::Frame(int32_t width, int32_t height)
    : pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), kv::Pixel8{0, 0, 0, 0}),
      width_(width),
      height_(height) {}

kv::ImageBuffer Frame::View() {
  // Value-initialised, so any field not set below is zero.
  kv::ImageBuffer view{};
  view.data = reinterpret_cast<uint8_t*>(pixels_.data());
  view.rowBytes = width_ * 4;
  view.width = width_;
  view.height = height_;
  return view;
}

bool SamePixels(const Frame& a, const Frame& b) {
  // Sizes go first: 2x3 and 3x2 hold equally many pixels yet differ, and `std::equal` relies on
  // `b` being as long as `a`.
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::equal(a.Data(), a.Data() + a.PixelCount(), b.Data(),
                    [](const kv::Pixel8& p, const kv::Pixel8& q) {
                      // Colour counts even where alpha is 0.
                      return p.alpha == q.alpha && p.red == q.red && p.green == q.green &&
                             p.blue == q.blue;
                    });
}

}  // namespace kvhost::engine
