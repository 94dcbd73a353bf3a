// Thumbnails by area averaging, so that grain and compression noise do not count, and the
// correlation of the two.
#include "kvhost/track/shot_cuts.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kvhost::track {

namespace {

constexpr int ThumbWidth = 64, ThumbHeight = 36;
// Between shots the thumbnails of the sample clips correlate at 0.1 to 0.2; within a shot at 0.94
// and more.
constexpr double SameShot = 0.5;
// Below this a thumbnail is flat (a black or white frame) and only its shade can be compared.
constexpr double FlatDeviation = 3;
constexpr double SameShade = 16;

}  // namespace

Thumbnail ThumbnailOf(const GreyFrame& frame) {
  Thumbnail t;
  if (frame.width <= 0 || frame.height <= 0) return t;
  const cv::Mat view(frame.height, frame.width, CV_8UC1,
                     const_cast<uint8_t*>(frame.pixels.data()));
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
  if (earlier.deviation < FlatDeviation || later.deviation < FlatDeviation)
    return std::abs(earlier.mean - later.mean) > SameShade ||
           (earlier.deviation < FlatDeviation) != (later.deviation < FlatDeviation);
  double sum = 0;
  for (size_t i = 0; i < earlier.values.size(); ++i)
    sum += (earlier.values[i] - earlier.mean) * (later.values[i] - later.mean);
  const double correlation = sum / static_cast<double>(earlier.values.size()) /
                             (earlier.deviation * later.deviation);
  return correlation < SameShot;
}

}  // namespace kvhost::track
