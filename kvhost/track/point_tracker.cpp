// The tracker's per-frame work happens on a crop around the target, not on the whole frame, so
// its cost follows the box and the motion, not the picture. Nothing here throws: a look-up that
// OpenCV cannot make is a lost frame.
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

bool Finite(cv::Point2d p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// How alike two blocks are, 0 to 1: their brightness, contrast and structure together (the
// structural similarity index), so that two flat blocks of one shade match and a flat block
// over a textured one does not. The constants are the usual ones for 8-bit pictures.
constexpr double FlatFloor = 58.5225;  // (0.03 * 255)^2

// Sums over one block: what the similarity needs of it.
struct BlockSums {
  double n = 0, sum = 0, squares = 0;
  double Mean() const { return sum / n; }
  double Variance() const { return std::max(0.0, squares / n - Mean() * Mean()); }
};

BlockSums SumsOf(const cv::Mat& block) {
  return {static_cast<double>(block.total()), cv::sum(block)[0], block.dot(block)};
}

// The block of `integral` sums (cv::integral's, one row and column larger than the picture)
// over `r`.
double SumOver(const cv::Mat& integral, cv::Rect r) {
  return integral.at<double>(r.y + r.height, r.x + r.width) -
         integral.at<double>(r.y, r.x + r.width) - integral.at<double>(r.y + r.height, r.x) +
         integral.at<double>(r.y, r.x);
}

double BlockSimilarity(const BlockSums& a, const BlockSums& b, double crossSum) {
  constexpr double C1 = 6.5025, C2 = FlatFloor;
  const double ma = a.Mean(), mb = b.Mean();
  const double cov = crossSum / a.n - ma * mb;
  const double l = (2 * ma * mb + C1) / (ma * ma + mb * mb + C1);
  const double cs = (2 * cov + C2) / (a.Variance() + b.Variance() + C2);
  return std::clamp(l * cs, 0.0, 1.0);
}

// The largest change of scale one frame may bring: a person walking towards the camera grows by
// a percent or two a frame; more is the alignment bending to a change of shape.
constexpr double MaxScaleStep = 1.04;

// A candidate found again after a loss must be clearly the best match where it is looked for:
// with two alike, neither is taken.
constexpr double ClearMargin = 0.05;
// ... and look like the target both as first seen and as last seen (normalised correlation of
// the whole box with each); a passer-by in a coat of the same dark can reach 0.8.
constexpr double SameLook = 0.85;

// The share of a clear view the model takes in each frame, block by block, and how well a block
// must match to be learnt: a face changing its expression is learnt, a board sliding over the
// target is not.
constexpr double LearnRate = 0.05;
constexpr double LearnMatch = 0.5;

}  // namespace

struct PointTracker::State {
  TrackerSettings settings;
  cv::Size box;
  cv::Point2d centreInBox;  // the point within the box, pixel-index coordinates
  cv::Mat reference;        // CV_32F: the box in the first frame, the anchor against drift
  cv::Mat model;            // CV_32F: the box as lately seen, at the first frame's scale
  cv::Mat referenceSmooth;  // Smooth() of the two, kept for the confidence
  cv::Mat modelSmooth;
  // Of the first look's blocks: their sums, their weight in the confidence, their detail.
  std::vector<BlockSums> referenceSums;
  std::vector<double> blockWeights;
  std::vector<double> referenceDeviations;
  cv::Point2d pos;  // while lost: the last good place
  double scale = 1;
  cv::Point2d velocity;
  bool lost = false;
  int32_t framesLost = 0;
  double lastSpeed = 0;  // pixels a frame when last seen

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
  // cross-correlation, less a small cost for the distance from `p` (where the motion so far
  // puts the target), so that of two alike the nearer wins; refined by a parabola through the
  // peak's neighbours. `runnerUp` is the best score away from that peak. -1 when the region
  // cannot hold the template.
  double Match(const cv::Mat& region, const cv::Mat& templ, double reach, cv::Point2d& p,
               double& runnerUp) const;
  // Aligns `templ` to `region` starting from (p, s); the correlation, or -1 when it fails.
  double Align(const cv::Mat& region, const cv::Mat& templ, cv::Point2d& p, double& s,
               cv::Matx23f& warp) const;
  // Finds the target near `guess` in `image`: the correlation, the place and scale found, and
  // the best score of anything else there.
  double Locate(const cv::Mat& image, cv::Point2d guess, double reach, cv::Point2d& p, double& s,
                cv::Mat& regionFloat, cv::Rect& roi, cv::Matx23f& warp, double& runnerUp) const;
  // The box's detail: the picture less its blur, to tell a spot with something to follow.
  cv::Mat Detail(const cv::Mat& image) const;
  // Grain and compression noise taken off before the look is compared.
  static cv::Mat Smooth(const cv::Mat& image);
  // The blocks the confidence is judged on, 3x3 or 4x4 over the box.
  std::vector<cv::Rect> Blocks() const;
  // How far each block may sit from where the box puts it and still count as seen: a face or a
  // walking person changes shape a little from frame to frame, a board over it does not match
  // anywhere.
  int Slack() const { return std::clamp(std::min(box.width, box.height) / 24, 1, 2); }
  // The per-block figures of the first look, once.
  void Weigh();
  // How much of the target is seen where the warp puts it: the weighted mean, over the blocks
  // of the box, of each block's similarity to the model or the first look, each block allowed
  // to sit Slack() pixels off. A board over half the box halves it, where the correlation of the
  // whole box would barely drop.
  // `seenWide` is the box with Slack() pixels more on each side; `matches` gets each block's
  // similarity, 0 for a block covered by something flatter.
  double Confidence(const cv::Mat& seenWide, std::vector<double>& matches) const;
  TrackStep Advance(const cv::Mat& image);
  TrackStep Lose(double confidence) {
    lost = true;
    ++framesLost;
    return {pos.x, pos.y, scale, confidence, true};
  }
};

double PointTracker::State::Match(const cv::Mat& region, const cv::Mat& templ, double reach,
                                  cv::Point2d& p, double& runnerUp) const {
  // Large boxes are matched at half resolution: the alignment after it finds the sub-pixel
  // place, this only has to land within a pixel or two of it.
  const int factor = std::min(box.width, box.height) * scale >= 48 ? 2 : 1;
  cv::Mat scaled, small = region;
  cv::resize(templ, scaled, cv::Size(), scale / factor, scale / factor,
             scale / factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  if (factor > 1)
    cv::resize(region, small, cv::Size(region.cols / factor, region.rows / factor), 0, 0,
               cv::INTER_AREA);
  if (scaled.cols < 2 || scaled.rows < 2 || small.cols <= scaled.cols || small.rows <= scaled.rows)
    return -1;
  cv::Mat scores;
  cv::matchTemplate(small, scaled, scores, cv::TM_CCOEFF_NORMED);
  // Flat stretches of the region give no score at all.
  cv::patchNaNs(scores, -1);
  // A reduced pixel i covers the full pixels factor * i to factor * i + factor - 1; a score at
  // (i, j) puts the template's middle at the reduced (i, j) + middle.
  const cv::Point2d middle((scaled.cols - 1) / 2.0, (scaled.rows - 1) / 2.0);
  const double shift = (factor - 1) / 2.0;
  // Where `p` falls on the score map, and the cost of the distance from it.
  const cv::Point2d expected = (p - cv::Point2d(shift, shift)) / factor - middle;
  const double spread = std::max(reach / factor, 2.0);
  cv::Mat weighed(scores.size(), CV_32F);
  for (int y = 0; y < scores.rows; ++y)
    for (int x = 0; x < scores.cols; ++x) {
      const double d2 =
          ((x - expected.x) * (x - expected.x) + (y - expected.y) * (y - expected.y)) /
          (spread * spread);
      weighed.at<float>(y, x) = static_cast<float>(scores.at<float>(y, x) - 0.1 * d2);
    }
  cv::Point at;
  cv::minMaxLoc(weighed, nullptr, nullptr, nullptr, &at);
  const double best = scores.at<float>(at);
  // The best score at least a box's half-size away from the peak.
  cv::Mat others = scores.clone();
  const cv::Rect near(at.x - scaled.cols / 2, at.y - scaled.rows / 2, scaled.cols + 1,
                      scaled.rows + 1);
  others(near & cv::Rect(cv::Point(0, 0), others.size())).setTo(-1);
  cv::minMaxLoc(others, nullptr, &runnerUp);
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
  p = cv::Point2d(factor * (at.x + dx + middle.x) + shift, factor * (at.y + dy + middle.y) + shift);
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
  // An alignment that wandered off (or came back as no number) is no better than none.
  if (!(std::isfinite(rho) && Finite(q) && cv::norm(q - p) <= 2.5 && grown >= s / MaxScaleStep &&
        grown <= s * MaxScaleStep))
    return -1;
  p = q;
  s = grown;
  return rho;
}

double PointTracker::State::Locate(const cv::Mat& image, cv::Point2d guess, double reach,
                                   cv::Point2d& p, double& s, cv::Mat& regionFloat, cv::Rect& roi,
                                   cv::Matx23f& warp, double& runnerUp) const {
  roi = RoiAround(guess, reach, image.size());
  image(roi).convertTo(regionFloat, CV_32F);
  double best = -1;
  runnerUp = -1;
  for (const cv::Mat* templ : {&reference, &model}) {
    cv::Point2d q = guess - cv::Point2d(roi.tl());
    double other = -1;
    const double matched = Match(regionFloat, *templ, reach, q, other);
    if (matched < 0) continue;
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
      runnerUp = other;
      p = q + cv::Point2d(roi.tl());
      s = t;
      warp = w;
    }
    // The first frame's look, when it still holds, keeps the track from drifting.
    if (best > 0.8) break;
  }
  return best;
}

cv::Mat PointTracker::State::Detail(const cv::Mat& image) const {
  const double sigma = std::max(1.5, std::min(box.width, box.height) / 12.0);
  cv::Mat smooth;
  cv::GaussianBlur(image, smooth, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
  return image - smooth;
}

cv::Mat PointTracker::State::Smooth(const cv::Mat& image) {
  cv::Mat smooth;
  cv::GaussianBlur(image, smooth, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
  return smooth;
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

void PointTracker::State::Weigh() {
  const double boxMean = cv::mean(referenceSmooth)[0];
  referenceSums.clear();
  blockWeights.clear();
  referenceDeviations.clear();
  for (const cv::Rect& cell : Blocks()) {
    const BlockSums sums = SumsOf(referenceSmooth(cell));
    // A block counts for what it tells of the first look: its detail and how far its shade is
    // from the box's, so that both the texture and the dark of a coat against the road count,
    // and a flat stretch that any board would match counts little.
    const double offShade = sums.Mean() - boxMean;
    referenceSums.push_back(sums);
    blockWeights.push_back(sums.Variance() + offShade * offShade + FlatFloor);
    referenceDeviations.push_back(std::sqrt(sums.Variance()));
  }
}

double PointTracker::State::Confidence(const cv::Mat& seenWide,
                                       std::vector<double>& matches) const {
  const cv::Mat seen = Smooth(seenWide);
  const int k = Slack();
  // Every shift of every block at once: the products by correlation, the sums from integrals.
  cv::Mat sums, squares, products;
  cv::integral(seen, sums, squares, CV_64F);
  const std::vector<cv::Rect> blocks = Blocks();
  double sum = 0, weights = 0;
  matches.clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const cv::Rect& cell = blocks[i];
    const cv::Mat around = seen(cv::Rect(cell.x, cell.y, cell.width + 2 * k, cell.height + 2 * k));
    double best = 0;
    for (const cv::Mat* look : {&referenceSmooth, &modelSmooth}) {
      const BlockSums lookSums =
          look == &referenceSmooth ? referenceSums[i] : SumsOf((*look)(cell));
      cv::matchTemplate(around, (*look)(cell), products, cv::TM_CCORR);
      for (int dy = 0; dy <= 2 * k; ++dy)
        for (int dx = 0; dx <= 2 * k; ++dx) {
          const cv::Rect window(cell.x + dx, cell.y + dy, cell.width, cell.height);
          const BlockSums here{lookSums.n, SumOver(sums, window), SumOver(squares, window)};
          best = std::max(best, BlockSimilarity(here, lookSums, products.at<float>(dy, dx)));
        }
    }
    sum += blockWeights[i] * best;
    weights += blockWeights[i];
    // What has lost half its detail since the first look is covered, not changed, and is not
    // learnt whatever the similarity says.
    const cv::Rect unshifted(cell.x + k, cell.y + k, cell.width, cell.height);
    const BlockSums here{referenceSums[i].n, SumOver(sums, unshifted), SumOver(squares, unshifted)};
    matches.push_back(std::sqrt(here.Variance()) < 0.5 * referenceDeviations[i] ? 0.0 : best);
  }
  return sum / weights;
}

TrackStep PointTracker::State::Advance(const cv::Mat& image) {
  const double side = std::max(box.width, box.height) * scale;
  cv::Point2d guess = pos + velocity;
  double reach = std::max(8.0, 0.3 * side) + 0.5 * std::hypot(velocity.x, velocity.y);
  if (lost) {
    // Looked for again only near the last good place: around where its motion would have taken
    // it, as far as it could have gone at the speed it had (or a twentieth of its size a frame),
    // which always takes in the last place too, and never further than three of its sizes.
    guess = pos + velocity * framesLost;
    reach = std::min(0.25 * side + 4 + framesLost * std::max(0.05 * side, lastSpeed), 3 * side + 8);
  }
  const cv::Size frameSize = image.size();
  guess.x = std::clamp(guess.x, 0.0, frameSize.width - 1.0);
  guess.y = std::clamp(guess.y, 0.0, frameSize.height - 1.0);
  cv::Point2d p;
  double s = scale, runnerUp = -1;
  cv::Mat region;
  cv::Rect roi;
  cv::Matx23f warp;
  const double rho = Locate(image, guess, reach, p, s, region, roi, warp, runnerUp);
  if (rho < 0 || !Finite(p)) return Lose(0);
  // The box as the warp puts it, with a margin for the confidence's blocks to shift in.
  const int k = Slack();
  cv::Matx23f wide = warp;
  for (int row = 0; row < 2; ++row) wide(row, 2) -= k * (warp(row, 0) + warp(row, 1));
  cv::Mat seenWide;
  cv::warpAffine(region, seenWide, wide, cv::Size(box.width + 2 * k, box.height + 2 * k),
                 cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat seen = seenWide(cv::Rect(k, k, box.width, box.height)).clone();
  std::vector<double> matches;
  const double confidence = Confidence(seenWide, matches);
  // Found again only a little above the loss threshold, so it does not flicker, and only when
  // it is clearly the one: nothing else there as good a match, and the same look as the target
  // had both first and last (the size is the one it had: the scale stays while it is lost).
  bool refused = confidence < settings.lossThreshold;
  if (lost) {
    cv::Mat first, last;
    cv::matchTemplate(seen, reference, first, cv::TM_CCOEFF_NORMED);
    cv::matchTemplate(seen, model, last, cv::TM_CCOEFF_NORMED);
    const double look = std::min(first.at<float>(0, 0), last.at<float>(0, 0));
    refused = confidence < std::min(0.95, settings.lossThreshold + 0.1) ||
              runnerUp > rho - ClearMargin || !(look >= SameLook);
  }
  // A lost frame's confidence stays under the threshold, so the CSV tells it from a found one.
  if (refused) return Lose(std::max(0.0, std::min(confidence, settings.lossThreshold - 0.001)));
  const std::vector<cv::Rect> blocks = Blocks();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (matches[i] < LearnMatch) continue;
    cv::Mat learnt = model(blocks[i]);
    cv::addWeighted(learnt, 1 - LearnRate, seen(blocks[i]), LearnRate, 0, learnt);
  }
  modelSmooth = Smooth(model);
  const cv::Point2d moved = p - pos;
  velocity = lost ? cv::Point2d() : 0.5 * velocity + 0.5 * moved;
  lastSpeed = std::hypot(velocity.x, velocity.y);
  lost = false;
  framesLost = 0;
  pos = p;
  scale = s;
  return {p.x, p.y, s, confidence, false};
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
  s.framesLost = 0;
  s.lastSpeed = 0;
  try {
    // Sub-pixel extraction: the box is centred on the point exactly, wherever it falls.
    cv::getRectSubPix(image, s.box, cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                      s.reference, CV_32F);
    s.model = s.reference.clone();
    s.referenceSmooth = State::Smooth(s.reference);
    s.modelSmooth = s.referenceSmooth.clone();
    s.Weigh();
    const cv::Mat detail = s.Detail(s.reference);
    const std::vector<cv::Rect> blocks = s.Blocks();
    const auto textured = std::count_if(
        blocks.begin(), blocks.end(), [&](const cv::Rect& cell) { return Textured(detail(cell)); });
    // Most of the confidence would be guesswork.
    if (textured * 4 < static_cast<std::ptrdiff_t>(blocks.size()))
      return "the box around the point has too little detail to follow; choose a spot with "
             "texture or a larger box";
  } catch (const cv::Exception& e) {
    return std::string("the box around the point cannot be read: ") + e.err;
  }
  return {};
}

TrackStep PointTracker::Step(const GreyFrame& frame) {
  State& s = *state_;
  try {
    return s.Advance(View(frame));
  } catch (const cv::Exception&) {
    return s.Lose(0);
  }
}

}  // namespace kvhost::track
