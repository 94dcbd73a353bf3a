// The peers of the comparison, written as a user of OpenCV or pixman would write them: maps
// and weights prepared once per lens, then per frame a copy, a remap and a blend of the box.
#include "bench/peers.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace bench {

struct OpenCvLens::State {
  cv::Rect box;
  cv::Mat mapX, mapY;   // CV_32FC1, source positions of the box's pixels
  cv::Mat lensWeight;   // CV_32FC1, smoothstep feather times opacity
  cv::Mat layerWeight;  // 1 - lensWeight
  cv::Mat patch;        // the remapped box
  int interpolation = cv::INTER_LINEAR;
};

OpenCvLens::OpenCvLens(const Size& size, bool cubic) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.interpolation = cubic ? cv::INTER_CUBIC : cv::INTER_LINEAR;
  // The same geometry as the effect's: radius 0.4 h, feather 10 (20 px wide + 1.5), 200 %.
  const double cx = size.width / 2 - 0.5;
  // Pixel-index centre: 1080 rows give 539.5, midway between rows 539 and 540.
  const double cy = size.height / 2 - 0.5;
  // Integer arithmetic: 1080 gives 432, so the outer radius below is 432 + 10.75 = 442.75.
  const double radius = size.height * 2 / 5;
  const double feather = 21.5;
  const double outer = radius + feather / 2;
  const int x0 = std::max(0, static_cast<int>(std::floor(cx - outer)));
  const int y0 = std::max(0, static_cast<int>(std::floor(cy - outer)));
  // The extra 1 makes the right and bottom limits exclusive. At 1080p the columns run from 516 up
  // to 1404, a box 888 wide.
  const int x1 = std::min(size.width, static_cast<int>(std::ceil(cx + outer)) + 1);
  const int y1 = std::min(size.height, static_cast<int>(std::ceil(cy + outer)) + 1);
  s.box = cv::Rect(x0, y0, x1 - x0, y1 - y0);
  s.mapX.create(s.box.height, s.box.width, CV_32FC1);
  s.mapY.create(s.box.height, s.box.width, CV_32FC1);
  s.lensWeight.create(s.box.height, s.box.width, CV_32FC1);
  s.layerWeight.create(s.box.height, s.box.width, CV_32FC1);
  for (int y = 0; y < s.box.height; ++y) {
    for (int x = 0; x < s.box.width; ++x) {
      const double dx = x0 + x - cx;
      const double dy = y0 + y - cy;
      s.mapX.at<float>(y, x) = static_cast<float>(cx + dx * 0.5);
      s.mapY.at<float>(y, x) = static_cast<float>(cy + dy * 0.5);
      // t is 0 at the outer radius and 1 a full feather further in, from 421.25 inwards at 1080p.
      // At distance 432 it is 0.5, and the smoothstep gives (3 - 1) * 0.25 = 0.5.
      const double t = std::clamp((outer - std::sqrt(dx * dx + dy * dy)) / feather, 0.0, 1.0);
      const float w = static_cast<float>((3 - 2 * t) * t * t);
      s.lensWeight.at<float>(y, x) = w;
      s.layerWeight.at<float>(y, x) = 1.0f - w;
    }
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
OpenCvLens::~OpenCvLens() = default;

// A process-wide OpenCV setting, so it applies to every lens and not to one object.
void OpenCvLens::SetThreads(int32_t threads) { cv::setNumThreads(threads); }

void OpenCvLens::Render(const Frame& in, Frame& out) {
  State& s = *state_;
  // Both Mats are headers over the frames' own memory, so writing to `dst` writes to `out`.
  const cv::Mat src(in.buffer.height, in.buffer.width, CV_8UC4, in.buffer.data, in.buffer.rowBytes);
  cv::Mat dst(out.buffer.height, out.buffer.width, CV_8UC4, out.buffer.data, out.buffer.rowBytes);
  // Copies in place only while size and type match. With an `out` of another size, copyTo would
  // allocate new memory and leave the frame untouched, so both frames must be the size given to
  // the constructor.
  src.copyTo(dst);
  cv::remap(src, s.patch, s.mapX, s.mapY, s.interpolation, cv::BORDER_CONSTANT, cv::Scalar());
  // A view of `dst`, not a copy: the blend reads the copied layer there and puts its result in the
  // same place.
  cv::Mat region = dst(s.box);
  cv::blendLinear(s.patch, region, s.lensWeight, s.layerWeight, region);
}

void PixmanComposite(int32_t op, const Frame& src, Frame& dst) {
  pixman_image_t* s =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, src.buffer.width, src.buffer.height,
                               reinterpret_cast<uint32_t*>(src.buffer.data), src.buffer.rowBytes);
  pixman_image_t* d =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, dst.buffer.width, dst.buffer.height,
                               reinterpret_cast<uint32_t*>(dst.buffer.data), dst.buffer.rowBytes);
  pixman_image_composite32(static_cast<pixman_op_t>(op), s, nullptr, d, 0, 0, 0, 0, 0, 0,
                           dst.buffer.width, dst.buffer.height);
  // Drops only pixman's wrappers. The pixel memory was supplied by the frames and remains theirs.
  pixman_image_unref(s);
  pixman_image_unref(d);
}

// These functions hand the operators out as plain integers, so users of the header need not
// include pixman's.
int32_t PixmanMultiply() { return PIXMAN_OP_MULTIPLY; }
int32_t PixmanHslHue() { return PIXMAN_OP_HSL_HUE; }
int32_t PixmanColorDodge() { return PIXMAN_OP_COLOR_DODGE; }

}  // namespace bench
