// The tracker's per-frame work happens on a crop around the target, not on the whole frame
// (but while the target is lost), so its cost follows the box and the motion, not the picture.
#include "kvhost/track/point_tracker.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

namespace kvhost::track {

namespace {

cv::Mat View(const GreyFrame& frame) {
  return cv::Mat(frame.height, frame.width, CV_8UC1, const_cast<uint8_t*>(frame.pixels.data()));
}

// Below about one grey level of detail a pixel, a block is flat and says nothing either way.
bool Textured(const cv::Mat& detail) {
  return detail.dot(detail) >= static_cast<double>(detail.total());
}

}  // namespace

struct PointTracker::State {
  TrackerSettings settings;
  cv::Size box;
  cv::Point2d centreInBox;  // the point within the box, pixel-index coordinates
  cv::Mat reference;        // CV_32F: the box in the first frame, the anchor against drift
  cv::Mat model;            // CV_32F: the box as lately seen, at the first frame's scale
  cv::Mat referenceDetail;  // Detail() of the two, kept for the confidence
  cv::Mat modelDetail;
  cv::Point2d pos;
  double scale = 1;
  cv::Point2d velocity;
  bool lost = false;

  // The region around `p` that holds the box at the current scale plus `reach` pixels.
  cv::Rect RoiAround(cv::Point2d p, double reach, cv::Size frameSize) const {
    const double halfW = 0.5 * box.width * scale + reach;
    const double halfH = 0.5 * box.height * scale + reach;
    cv::Rect r(static_cast<int>(std::floor(p.x - halfW)), static_cast<int>(std::floor(p.y - halfH)),
               static_cast<int>(std::ceil(2 * halfW)) + 1,
               static_cast<int>(std::ceil(2 * halfH)) + 1);
    return r & cv::Rect(cv::Point(0, 0), frameSize);
  }

  // The best place of `templ` (scaled to the current scale) in `region` by normalised
  // cross-correlation, refined by a parabola through the peak's neighbours.
  double Match(const cv::Mat& region, const cv::Mat& templ, cv::Point2d& p) const;
  // Aligns `templ` to `region` starting from (p, s); the correlation, or -1 when it fails.
  double Align(const cv::Mat& region, const cv::Mat& templ, cv::Point2d& p, double& s,
               cv::Matx23f& warp) const;
  // Finds the target near `guess` in `image`: the correlation, the place and scale found.
  double Locate(const cv::Mat& image, cv::Point2d guess, double reach, cv::Point2d& p, double& s,
                cv::Mat& regionFloat, cv::Rect& roi, cv::Matx23f& warp) const;
  // The likeliest place of the target anywhere in the frame, from a search at reduced
  // resolution; false when nothing there resembles it.
  bool SearchFrame(const cv::Mat& image, cv::Point2d& guess) const;
  // The box's detail: the smooth shading every texture has correlates by chance over small
  // blocks, so the confidence looks at what is left without it.
  cv::Mat Detail(const cv::Mat& image) const;
  // The blocks the confidence is judged on, 3x3 or 4x4 over the box.
  std::vector<cv::Rect> Blocks() const;
  // How much of the target is seen where the warp puts it: the mean, over the textured blocks
  // of the box, of each block's correlation with the model or the first look. A board over
  // half the box halves it, where the correlation of the whole box would barely drop.
  double Confidence(const cv::Mat& seen) const;
};

double PointTracker::State::Match(const cv::Mat& region, const cv::Mat& templ,
                                  cv::Point2d& p) const {
  // Large boxes are matched at half resolution: the alignment after it finds the sub-pixel
  // place, this only has to land within a pixel or two of it.
  const int factor = std::min(box.width, box.height) * scale >= 48 ? 2 : 1;
  cv::Mat scaled, small = region;
  cv::resize(templ, scaled, cv::Size(), scale / factor, scale / factor,
             scale / factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  if (factor > 1)
    cv::resize(region, small, cv::Size(region.cols / factor, region.rows / factor), 0, 0,
               cv::INTER_AREA);
  if (small.cols <= scaled.cols || small.rows <= scaled.rows) return -1;
  cv::Mat scores;
  cv::matchTemplate(small, scaled, scores, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
  auto offset = [](float a, float b, float c) {
    const float d = a - 2 * b + c;
    return d < 0 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
  };
  double dx = 0, dy = 0;
  if (at.x > 0 && at.x < scores.cols - 1)
    dx = offset(scores.at<float>(at.y, at.x - 1), scores.at<float>(at.y, at.x),
                scores.at<float>(at.y, at.x + 1));
  if (at.y > 0 && at.y < scores.rows - 1)
    dy = offset(scores.at<float>(at.y - 1, at.x), scores.at<float>(at.y, at.x),
                scores.at<float>(at.y + 1, at.x));
  // A reduced pixel i covers the full pixels factor * i to factor * i + factor - 1.
  p = cv::Point2d(factor * (at.x + dx + (scaled.cols - 1) / 2.0) + (factor - 1) / 2.0,
                  factor * (at.y + dy + (scaled.rows - 1) / 2.0) + (factor - 1) / 2.0);
  return best;
}

double PointTracker::State::Align(const cv::Mat& region, const cv::Mat& templ, cv::Point2d& p,
                                  double& s, cv::Matx23f& warp) const {
  warp = cv::Matx23f(static_cast<float>(s), 0, static_cast<float>(p.x - s * centreInBox.x), 0,
                     static_cast<float>(s), static_cast<float>(p.y - s * centreInBox.y));
  // Large boxes are aligned at half resolution, where a quarter of the pixels still pin the
  // place to a few hundredths of a pixel. Pixel centres: full x = 2 * half x + 1/2.
  const bool half = std::min(box.width, box.height) >= 64;
  cv::Mat t = templ, r = region;
  cv::Matx23f w = warp;
  if (half) {
    // Even sizes, so each reduced pixel is exactly two by two full ones.
    auto even = [](const cv::Mat& m) { return m(cv::Rect(0, 0, m.cols & ~1, m.rows & ~1)); };
    cv::resize(even(templ), t, cv::Size(templ.cols / 2, templ.rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(even(region), r, cv::Size(region.cols / 2, region.rows / 2), 0, 0, cv::INTER_AREA);
    for (int row = 0; row < 2; ++row)
      w(row, 2) = (warp(row, 2) + 0.5f * (warp(row, 0) + warp(row, 1)) - 0.5f) / 2;
  }
  cv::Mat m(w);
  double rho = -1;
  try {
    rho = cv::findTransformECC(
        t, r, m, cv::MOTION_AFFINE,
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 15, 1e-3), cv::noArray(),
        half ? 1 : 3);
  } catch (const cv::Exception&) {
    return -1;
  }
  warp = cv::Matx23f(m.ptr<float>());
  if (half)
    for (int row = 0; row < 2; ++row)
      warp(row, 2) = 2 * warp(row, 2) - 0.5f * (warp(row, 0) + warp(row, 1)) + 0.5f;
  const cv::Point2d q(warp(0, 0) * centreInBox.x + warp(0, 1) * centreInBox.y + warp(0, 2),
                      warp(1, 0) * centreInBox.x + warp(1, 1) * centreInBox.y + warp(1, 2));
  const double grown = std::sqrt(std::abs(warp(0, 0) * warp(1, 1) - warp(0, 1) * warp(1, 0)));
  // An alignment that wandered off is no better than none.
  if (cv::norm(q - p) > 2.5 || grown < 0.8 * s || grown > 1.25 * s) return -1;
  p = q;
  s = grown;
  return rho;
}

double PointTracker::State::Locate(const cv::Mat& image, cv::Point2d guess, double reach,
                                   cv::Point2d& p, double& s, cv::Mat& regionFloat, cv::Rect& roi,
                                   cv::Matx23f& warp) const {
  roi = RoiAround(guess, reach, image.size());
  image(roi).convertTo(regionFloat, CV_32F);
  double best = -1;
  for (const cv::Mat* templ : {&reference, &model}) {
    cv::Point2d q = guess - cv::Point2d(roi.tl());
    const double matched = Match(regionFloat, *templ, q);
    double t = scale;
    cv::Matx23f w;
    const double aligned = Align(regionFloat, *templ, q, t, w);
    const double rho = aligned >= 0 ? aligned : matched;
    if (aligned < 0) {
      t = scale;
      w = cv::Matx23f(static_cast<float>(t), 0, static_cast<float>(q.x - t * centreInBox.x), 0,
                      static_cast<float>(t), static_cast<float>(q.y - t * centreInBox.y));
    }
    if (rho > best) {
      best = rho;
      p = q + cv::Point2d(roi.tl());
      s = t;
      warp = w;
    }
    // The first frame's look, when it still holds, keeps the track from drifting.
    if (best > 0.8) break;
  }
  return best;
}

bool PointTracker::State::SearchFrame(const cv::Mat& image, cv::Point2d& guess) const {
  // As coarse as leaves the box some 16 pixels across.
  const double side = std::min(box.width, box.height) * scale;
  const int factor = side >= 64 ? 4 : side >= 32 ? 2 : 1;
  cv::Mat small = image, templ = model;
  if (factor > 1) {
    cv::resize(image, small, cv::Size(image.cols / factor, image.rows / factor), 0, 0,
               cv::INTER_AREA);
  }
  cv::resize(model, templ, cv::Size(), scale / factor, scale / factor, cv::INTER_AREA);
  small.convertTo(small, CV_32F);
  if (templ.cols < 4 || templ.rows < 4 || small.cols <= templ.cols || small.rows <= templ.rows)
    return false;
  cv::Mat scores;
  cv::matchTemplate(small, templ, scores, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
  if (best < settings.lossThreshold) return false;
  // A reduced pixel i covers the full pixels factor * i .. factor * i + factor - 1.
  guess = cv::Point2d(factor * (at.x + (templ.cols - 1) / 2.0) + (factor - 1) / 2.0,
                      factor * (at.y + (templ.rows - 1) / 2.0) + (factor - 1) / 2.0);
  return true;
}

cv::Mat PointTracker::State::Detail(const cv::Mat& image) const {
  const double sigma = std::max(1.5, std::min(box.width, box.height) / 12.0);
  cv::Mat smooth;
  cv::GaussianBlur(image, smooth, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
  return image - smooth;
}

std::vector<cv::Rect> PointTracker::State::Blocks() const {
  const int n = std::min(box.width, box.height) >= 48 ? 4 : 3;
  std::vector<cv::Rect> cells;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      cells.emplace_back(i * box.width / n, j * box.height / n,
                         (i + 1) * box.width / n - i * box.width / n,
                         (j + 1) * box.height / n - j * box.height / n);
  return cells;
}

double PointTracker::State::Confidence(const cv::Mat& seen) const {
  const cv::Mat seenDetail = Detail(seen);
  const cv::Mat* looks[] = {&referenceDetail, &modelDetail};
  double sum = 0;
  int counted = 0;
  for (const cv::Rect& cell : Blocks()) {
    const cv::Mat here = seenDetail(cell);
    const double seenEnergy = here.dot(here);
    double best = 0;
    bool textured = false;
    for (const cv::Mat* look : looks) {
      const cv::Mat there = (*look)(cell);
      if (!Textured(there)) continue;
      const double energy = there.dot(there);
      textured = true;
      if (seenEnergy <= 0) continue;
      best = std::max(best, there.dot(here) / std::sqrt(energy * seenEnergy));
    }
    if (!textured) continue;
    sum += best;
    ++counted;
  }
  return counted ? sum / counted : 0;
}

PointTracker::PointTracker(const TrackerSettings& settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
  // The images here are small: waking OpenCV's worker threads costs more than they save, and
  // they would compete with the decoder and the other direction's tracker.
  cv::setNumThreads(1);
}

PointTracker::~PointTracker() = default;

std::string PointTracker::Start(const GreyFrame& frame, double x, double y) {
  State& s = *state_;
  const cv::Mat image = View(frame);
  s.box = cv::Size(s.settings.boxWidth, s.settings.boxHeight);
  if (s.box.width < 8 || s.box.height < 8) return "the box must be at least 8x8 pixels";
  if (s.box.width > frame.width || s.box.height > frame.height)
    return "the box (" + std::to_string(s.box.width) + "x" + std::to_string(s.box.height) +
           ") is larger than the frame (" + std::to_string(frame.width) + "x" +
           std::to_string(frame.height) + ")";
  if (!(x >= -0.5 && y >= -0.5 && x < frame.width - 0.5 && y < frame.height - 0.5))
    return "the point is outside the frame";
  s.centreInBox = cv::Point2d((s.box.width - 1) / 2.0, (s.box.height - 1) / 2.0);
  s.pos = cv::Point2d(x, y);
  s.scale = 1;
  s.velocity = {};
  s.lost = false;
  // Sub-pixel extraction: the box is centred on the point exactly, wherever it falls.
  cv::getRectSubPix(image, s.box, cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                    s.reference, CV_32F);
  s.model = s.reference.clone();
  s.referenceDetail = s.Detail(s.reference);
  s.modelDetail = s.referenceDetail.clone();
  const cv::Mat& detail = s.referenceDetail;
  const std::vector<cv::Rect> blocks = s.Blocks();
  const auto textured = std::count_if(blocks.begin(), blocks.end(),
                                      [&](const cv::Rect& cell) { return Textured(detail(cell)); });
  // Most of the confidence would be guesswork.
  if (textured * 4 < static_cast<std::ptrdiff_t>(blocks.size()))
    return "the box around the point has too little detail to follow; choose a spot with "
           "texture or a larger box";
  return {};
}

TrackStep PointTracker::Step(const GreyFrame& frame) {
  State& s = *state_;
  const cv::Mat image = View(frame);
  const double side = std::max(s.box.width, s.box.height) * s.scale;
  double reach = std::max(8.0, 0.3 * side) + 0.5 * std::hypot(s.velocity.x, s.velocity.y);
  cv::Point2d guess = s.pos + s.velocity;
  if (s.lost) {
    if (!s.SearchFrame(image, guess)) return {s.pos.x, s.pos.y, s.scale, 0, true};
    reach = std::max(8.0, 0.3 * side);
  }
  cv::Point2d p;
  double scale = s.scale;
  cv::Mat region;
  cv::Rect roi;
  cv::Matx23f warp;
  const double rho = s.Locate(image, guess, reach, p, scale, region, roi, warp);
  cv::Mat seen;
  cv::warpAffine(region, seen, warp, s.box, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  const double confidence = rho < 0 ? 0 : s.Confidence(seen);
  // Found again only a little above the loss threshold, so it does not flicker.
  const double needed =
      s.lost ? std::min(0.95, s.settings.lossThreshold + 0.1) : s.settings.lossThreshold;
  if (confidence < needed) {
    s.lost = true;
    return {s.pos.x, s.pos.y, s.scale, confidence, true};
  }
  // Only a clear view teaches the model, so a board sliding over the target is not learnt.
  if (rho > 0.9 && confidence > 0.8) {
    cv::addWeighted(s.model, 0.9, seen, 0.1, 0, s.model);
    s.modelDetail = s.Detail(s.model);
  }
  s.velocity = s.lost ? cv::Point2d() : p - s.pos;
  s.lost = false;
  s.pos = p;
  s.scale = scale;
  return {p.x, p.y, scale, confidence, false};
}

}  // namespace kvhost::track
