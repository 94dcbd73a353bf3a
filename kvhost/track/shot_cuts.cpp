// Thumbnails by area averaging, so that grain and compression noise do not count, and how much
// of one differs from the other.
#include "kvhost/track/shot_cuts.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kvhost::track {

namespace {

constexpr int ThumbWidth = 64, ThumbHeight = 36;
// How much of the picture changes from one frame to the next: the mean difference of the two
// thumbnails against their spread of shades. On the sample clips people walking, faces turning
// and a patch moving over a plain ground change it by 0.3 at most, a cut by 0.85 and more.
constexpr double NewShot = 0.5;
// Below this spread both thumbnails are flat and only their shades can be compared.
constexpr double FlatDeviation = 3;
constexpr double SameShade = 16;

}  // namespace

Thumbnail ThumbnailOf(const GreyFrame& frame) {
  Thumbnail t;
  if (frame.width <= 0 || frame.height <= 0) return t;
  const cv::Mat view(frame.height, frame.width, CV_8UC1, const_cast<uint8_t*>(frame.pixels.data()));
  cv::Mat small;
  cv::resize(view, small, cv::Size(ThumbWidth, ThumbHeight), 0, 0, cv::INTER_AREA);
  small.convertTo(small, CV_32F);
  cv::Scalar mean, deviation;
  cv::meanStdDev(small, mean, deviation);
  t.mean = mean[0];
  t.deviation = deviation[0];
  t.values.assign(small.begin<float>(), small.end<float>());
  return t;
}

bool ShotCut(const Thumbnail& earlier, const Thumbnail& later) {
  if (earlier.values.size() != later.values.size() || earlier.values.empty()) return false;
  const double spread = 0.5 * (earlier.deviation + later.deviation);
  // Two flat frames (black, or a plain ground) say only their shade.
  if (spread < FlatDeviation) return std::abs(earlier.mean - later.mean) > SameShade;
  double difference = 0;
  for (size_t i = 0; i < earlier.values.size(); ++i)
    difference += std::abs(earlier.values[i] - later.values[i]);
  return difference / static_cast<double>(earlier.values.size()) > NewShot * spread;
}

}  // namespace kvhost::track
