// The point tracker's quality and speed on clips whose truth is known
// (tests/kvhost/track/moving_patch): a textured patch on a curve over a textured background, clean
// and with each kind of trouble, at 720p and 1080p. Part one runs every candidate tracker on the
// decoded frames in memory (error against the truth, tracking frames per second); part two runs the
// real `kvhost track` on each clip (decoding included, all cores) and checks its keys against the
// truth. Usage: vizorel_track_bench [--sizes 720,1080] [--frames N] [--clips DIR] [--only NAME,...]
//        [--candidates NAME,...] [--runs N] [--no-tool | --tool-only] [--kvhost PATH]
// The clips are made once into DIR (default ./track-clips) and kept for later runs.
//
// With --real, real footage instead: the sample clips of Debian's opencv-doc (--footage DIR)
// with the targets annotated by hand in bench/track_truth (--truth DIR), `kvhost track --hold`
// against the contrib module's CSRT, KCF and MIL on each (see RealFootage below).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef VIZOREL_HAVE_CONTRIB_TRACKERS
#include <opencv2/tracking.hpp>
#include <opencv2/tracking/tracking_legacy.hpp>
#endif

#include "kvhost/core/text.h"
#include "kvhost/media/video.h"
#include "kvhost/track/grey_frames.h"
#include "kvhost/track/point_tracker.h"
#include "tests/kvhost/track/moving_patch.h"

namespace {

using kvhost::track::GreyFrame;
using kvhost::track::testing::Clip;
using kvhost::track::testing::ClipRecipe;
using kvhost::track::testing::PatchTruth;
using kvhost::track::testing::Trouble;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wraps the frame's pixels without copying, so the Mat is valid only while the GreyFrame lives and
// its rows must be packed with no padding. The const_cast is there because cv::Mat takes a mutable
// pointer; the callers here just read, and code that writes through a View would change the
// decoded clip for the candidates that follow.
cv::Mat View(const GreyFrame& f) {
  return cv::Mat(f.height, f.width, CV_8UC1, const_cast<uint8_t*>(f.pixels.data()));
}

// ---- candidates -----------------------------------------------------------------------------

struct Estimate {
  double x = 0, y = 0;  // pixel-index coordinates
  bool lost = false;
  double confidence = -1;  // -1: the candidate gives none
};

// The contract main relies on: Start once with the first frame and the box centred on (x, y), then
// Step once for each later frame in order. Step is timed and Start is not, so work moved from Step
// into Start disappears from the reported speed.
class Candidate {
 public:
  // Candidates are owned through unique_ptr<Candidate>, so destroying one through the base needs
  // the virtual destructor.
  virtual ~Candidate() = default;
  virtual void Start(const GreyFrame& frame, double x, double y, cv::Size box) = 0;
  virtual Estimate Step(const GreyFrame& frame) = 0;
};

// Adapter to the library's own tracker: settings are fixed by the box at Start, which builds a new
// PointTracker, and its step result is passed on with its confidence, which the other candidates
// leave at -1.
class Ours : public Candidate {
 public:
  void Start(const GreyFrame& frame, double x, double y, cv::Size box) override {
    kvhost::track::TrackerSettings s;
    s.boxWidth = box.width;
    s.boxHeight = box.height;
    tracker_ = std::make_unique<kvhost::track::PointTracker>(s);
    tracker_->Start(frame, x, y);
  }
  Estimate Step(const GreyFrame& frame) override {
    const kvhost::track::TrackStep s = tracker_->Step(frame);
    return {s.x, s.y, s.lost, s.confidence};
  }

 private:
  std::unique_ptr<kvhost::track::PointTracker> tracker_;
};

// Frame-to-frame median flow of a grid of points, forward-backward checked; no template.
class MedianFlowLk : public Candidate {
 public:
  // The frame is copied because the View does not own its pixels and Step needs the previous
  // picture after the caller has moved on.
  void Start(const GreyFrame& frame, double x, double y, cv::Size box) override {
    View(frame).copyTo(previous_);
    pos_ = {x, y};
    box_ = box;
  }
  Estimate Step(const GreyFrame& frame) override {
    const cv::Mat current = View(frame);
    // A 10 x 10 grid over the middle 80 % of the box, laid out afresh around the current place on
    // each step. For a box 100 wide the columns run from 80 * (0.05 - 0.5) = -36 to +36 pixels
    // about the centre, which keeps the points off the box's edge, where background may show.
    std::vector<cv::Point2f> from, to, back;
    for (int j = 0; j < 10; ++j)
      for (int i = 0; i < 10; ++i)
        from.emplace_back(static_cast<float>(pos_.x + 0.8 * box_.width * ((i + 0.5) / 10 - 0.5)),
                          static_cast<float>(pos_.y + 0.8 * box_.height * ((j + 0.5) / 10 - 0.5)));
    std::vector<uchar> ok1, ok2;
    std::vector<float> err;
    // Flow forwards, then from the points found back to the previous frame. A point tracked well
    // returns near its start, so the distance between back and from measures how far to trust it.
    cv::calcOpticalFlowPyrLK(previous_, current, from, to, ok1, err, cv::Size(15, 15), 3);
    cv::calcOpticalFlowPyrLK(current, previous_, to, back, ok2, err, cv::Size(15, 15), 3);
    std::vector<double> fb, dx, dy;
    // fb gets an entry only for points found in both directions, so its indices do not match those
    // of from; the loop below recovers the pairing with its own counter.
    for (size_t k = 0; k < from.size(); ++k)
      if (ok1[k] && ok2[k]) fb.push_back(cv::norm(back[k] - from[k]));
    // With fewer than four usable points the step is reported lost and the place stays put, but
    // the current frame still becomes the previous one, so the next step measures a single frame's
    // motion.
    if (fb.size() < 4) {
      current.copyTo(previous_);
      return {pos_.x, pos_.y, true};
    }
    // nth_element reorders its input, so it works on a copy; fb itself has to stay in point order
    // for the second pass.
    std::vector<double> sorted = fb;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double limit = sorted[sorted.size() / 2];
    // g counts the points that passed both checks, k counts the grid, and g must advance exactly
    // where fb was filled. The <= keeps the median point itself, so at least half the usable
    // points remain and dx and dy cannot be empty.
    for (size_t k = 0, g = 0; k < from.size(); ++k) {
      if (!(ok1[k] && ok2[k])) continue;
      if (fb[g++] <= limit) {
        dx.push_back(to[k].x - from[k].x);
        dy.push_back(to[k].y - from[k].y);
      }
    }
    // Takes the upper middle element for an even count, and needs a non-empty vector, which the
    // four-point minimum above ensures. The vector is reordered in place, which is harmless
    // because dx and dy are not used again.
    auto median = [](std::vector<double>& v) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    pos_ += cv::Point2d(median(dx), median(dy));
    current.copyTo(previous_);
    return {pos_.x, pos_.y, false};
  }

 private:
  cv::Mat previous_;
  cv::Point2d pos_;
  cv::Size box_;
};

// Normalised cross-correlation of the first frame's box in a window around the last place,
// the peak refined by a parabola through its neighbours.
class FirstFrameNcc : public Candidate {
 public:
  void Start(const GreyFrame& frame, double x, double y, cv::Size box) override {
    // Cuts the box at a sub-pixel centre, interpolating between pixels, so the template is centred
    // on the target exactly. It is kept as float and not updated afterwards: errors do not build
    // up from frame to frame, but a change in the target's look lowers the score.
    cv::getRectSubPix(View(frame), box, cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                      templ_, CV_32F);
    pos_ = {x, y};
  }
  Estimate Step(const GreyFrame& frame) override {
    const cv::Mat image = View(frame);
    // The search is centred on a constant-velocity prediction: the last place plus the last
    // accepted movement. The target may therefore move by more than the reach per frame as long as
    // its speed changes slowly.
    const cv::Point2d guess = pos_ + velocity_;
    const int reach = 24;
    // The top left corner of the search window. With a template 61 wide and a guess at x = 100 it
    // is 100 - 30 - 24 = 46, the window is 61 + 48 = 109 wide and the score map 49 wide; a peak in
    // its middle, at 24, maps back to 46 + 24 + 30 = 100.
    cv::Rect roi(static_cast<int>(std::lround(guess.x - (templ_.cols - 1) / 2.0)) - reach,
                 static_cast<int>(std::lround(guess.y - (templ_.rows - 1) / 2.0)) - reach,
                 templ_.cols + 2 * reach, templ_.rows + 2 * reach);
    roi &= cv::Rect(cv::Point(0, 0), image.size());
    // After clipping to the picture the window must still be larger than the template in both
    // directions, since matchTemplate cannot slide a template over a smaller image. A target too
    // near the edge is reported lost.
    if (roi.width <= templ_.cols || roi.height <= templ_.rows) return {pos_.x, pos_.y, true};
    cv::Mat region, scores;
    image(roi).convertTo(region, CV_32F);
    // This score subtracts the means and divides by the contrast, so an even change of brightness
    // or gain between the frames does not move it; 1 is a perfect match.
    cv::matchTemplate(region, templ_, scores, cv::TM_CCOEFF_NORMED);
    double best;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    // The vertex of the parabola through three neighbouring scores, as an offset from the middle
    // one. For 0.80, 0.90, 0.86 the curvature d is -0.14 and the offset 0.5 * -0.06 / -0.14 = 0.21
    // towards the higher neighbour. At a maximum it stays within half a pixel, and a flat triple
    // gives 0 instead of a division by zero.
    auto offset = [](float a, float b, float c) {
      const float d = a - 2 * b + c;
      return d < 0 ? 0.5 * (a - c) / d : 0.0;
    };
    double sx = 0, sy = 0;
    // The refinement needs a neighbour on both sides, so a peak on the border of the score map
    // keeps its whole-pixel position in that direction.
    if (at.x > 0 && at.x < scores.cols - 1)
      sx = offset(scores.at<float>(at.y, at.x - 1), scores.at<float>(at.y, at.x),
                  scores.at<float>(at.y, at.x + 1));
    if (at.y > 0 && at.y < scores.rows - 1)
      sy = offset(scores.at<float>(at.y - 1, at.x), scores.at<float>(at.y, at.x),
                  scores.at<float>(at.y + 1, at.x));
    const cv::Point2d found(roi.x + at.x + sx + (templ_.cols - 1) / 2.0,
                            roi.y + at.y + sy + (templ_.rows - 1) / 2.0);
    // A weak peak counts as lost and leaves the place and the velocity untouched, so the next step
    // searches around the same prediction.
    if (best < 0.5) return {pos_.x, pos_.y, true};
    // The velocity has to be taken before the place is overwritten, or it would come out as zero.
    velocity_ = found - pos_;
    pos_ = found;
    return {pos_.x, pos_.y, false};
  }

 private:
  cv::Mat templ_;
  cv::Point2d pos_, velocity_;
};

#ifdef VIZOREL_HAVE_CONTRIB_TRACKERS
// The contrib module's trackers through their sub-pixel (legacy, Rect2d) interface, on colour
// frames as most of them expect.
class Contrib : public Candidate {
 public:
  // Holds a factory and not a tracker, so that Start gets a newly created tracker with nothing
  // learnt from an earlier target.
  explicit Contrib(std::function<cv::Ptr<cv::legacy::Tracker>()> make) : make_(std::move(make)) {}
  void Start(const GreyFrame& frame, double x, double y, cv::Size box) override {
    tracker_ = make_();
    cv::cvtColor(View(frame), colour_, cv::COLOR_GRAY2BGR);
    // From a centre in pixel-index coordinates to a corner: a box 61 wide centred on x = 100
    // starts at 100 - 30 = 70. Step undoes it with the same half of (width - 1), and uses the
    // box's current size because a tracker may rescale it.
    box_ = cv::Rect2d(x - (box.width - 1) / 2.0, y - (box.height - 1) / 2.0, box.width, box.height);
    tracker_->init(colour_, box_);
  }
  Estimate Step(const GreyFrame& frame) override {
    cv::cvtColor(View(frame), colour_, cv::COLOR_GRAY2BGR);
    // update writes the new box into box_, which is also the state carried to the next frame. No
    // confidence is set, so it stays at -1 and Judge leaves it out.
    const bool ok = tracker_->update(colour_, box_);
    return {box_.x + (box_.width - 1) / 2.0, box_.y + (box_.height - 1) / 2.0, !ok};
  }

 private:
  std::function<cv::Ptr<cv::legacy::Tracker>()> make_;
  cv::Ptr<cv::legacy::Tracker> tracker_;
  cv::Mat colour_;
  cv::Rect2d box_;
};
#endif

// name is what --candidates matches and the key of the result tables, what is the line printed
// under them, and make builds a new candidate for each clip so that no state crosses from one clip
// to the next.
struct CandidateKind {
  std::string name;
  std::string what;
  std::function<std::unique_ptr<Candidate>()> make;
};

// The single list of candidates: main goes through it for the runs, the table rows and the
// descriptions, so the order here is the order printed and a new entry needs no other change.
std::vector<CandidateKind> Candidates() {
  std::vector<CandidateKind> all = {
      {"kvhost",
       "the one kvhost track uses: NCC near the predicted place, then ECC affine alignment to "
       "the first look or a learning model; confidence from blockwise detail (imgproc, video)",
       [] { return std::make_unique<Ours>(); }},
      {"lk-median", "LK grid, forward-backward checked median flow (video module)",
       [] { return std::make_unique<MedianFlowLk>(); }},
      {"ncc-first", "NCC of the first frame's box, parabola peak (imgproc)",
       [] { return std::make_unique<FirstFrameNcc>(); }},
  };
#ifdef VIZOREL_HAVE_CONTRIB_TRACKERS
  using namespace cv::legacy;
  // The inner lambda captures make by value, because the parameter is gone once add returns while
  // the stored factory is called much later.
  auto add = [&](const char* name, const char* what,
                 std::function<cv::Ptr<cv::legacy::Tracker>()> make) {
    all.push_back({name, what, [make] { return std::make_unique<Contrib>(make); }});
  };
  add("kcf", "contrib KCF", [] { return TrackerKCF::create(); });
  add("csrt", "contrib CSRT", [] { return TrackerCSRT::create(); });
  add("mosse", "contrib MOSSE", [] { return TrackerMOSSE::create(); });
  add("medianflow", "contrib MedianFlow", [] { return TrackerMedianFlow::create(); });
  add("mil", "contrib MIL", [] { return TrackerMIL::create(); });
  add("boosting", "contrib Boosting", [] { return TrackerBoosting::create(); });
  add("tld", "contrib TLD", [] { return TrackerTLD::create(); });
#endif
  return all;
}

// ---- clips ----------------------------------------------------------------------------------

struct ClipCase {
  Trouble trouble;
  std::string name;
  std::vector<std::string> codec;
};

// The names end up in the clips' file names, in --only and in the table headings, and main
// compares "full-occlusion" literally, so renaming that one changes how its column is printed.
// "clean" and "h264" share the same trouble-free picture and differ in how it is encoded:
// quantiser 0, which is lossless in x264, against a rather coarse CRF 28.
std::vector<ClipCase> ClipCases() {
  const std::vector<std::string> light = {"-c:v",    "libx264",  "-crf",     "18",
                                          "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  return {
      {Trouble::None, "clean", {"-c:v", "libx264", "-qp", "0", "-preset", "veryfast"}},
      {Trouble::None,
       "h264",
       {"-c:v", "libx264", "-crf", "28", "-preset", "medium", "-pix_fmt", "yuv420p"}},
      {Trouble::Noise, "noise", light},
      {Trouble::Scale, "scale", light},
      {Trouble::Blur, "blur", light},
      {Trouble::PartialOcclusion, "partial-occlusion", light},
      {Trouble::Light, "light", light},
      {Trouble::FullOcclusion, "full-occlusion", light},
  };
}

std::string TruthPath(const std::string& clip) { return clip + ".truth.csv"; }

// Reads what SaveTruth wrote: the patch side, then x, y, scale and visible share for each frame. A
// number of frames other than the one asked for counts as a failure, which makes MakeClip produce
// the clip again, so a truncated file is not taken for the truth.
bool LoadTruth(const std::string& path, Clip& clip, int frames) {
  std::ifstream in(path);
  if (!in) return false;
  in >> clip.patchSide;
  PatchTruth t;
  clip.truth.clear();
  while (in >> t.x >> t.y >> t.scale >> t.visible) clip.truth.push_back(t);
  return static_cast<int>(clip.truth.size()) == frames;
}

void SaveTruth(const std::string& path, const Clip& clip) {
  std::ofstream out(path);
  // Ten significant digits, well beyond the stream's default of six, so that a truth read back on
  // a later run gives the same errors as the one just generated.
  out.precision(10);
  out << clip.patchSide << "\n";
  for (const PatchTruth& t : clip.truth)
    out << t.x << " " << t.y << " " << t.scale << " " << t.visible << "\n";
}

// Reuses a clip only if both the video and a matching truth file are there. The file name holds
// the case, the height and the frame count but not the seed, the codec arguments or the recipe's
// other settings, so after changing those the kept clips have to be deleted to take effect.
// Returns an empty string on success.
std::string MakeClip(const std::string& dir, const ClipCase& c, int height, int frames, Clip& clip,
                     std::string& path) {
  path = dir + "/" + c.name + "-" + std::to_string(height) + "p-" + std::to_string(frames) + ".mkv";
  if (std::filesystem::exists(path) && LoadTruth(TruthPath(path), clip, frames)) return {};
  ClipRecipe recipe;
  recipe.height = height;
  // Multiplied before the integer division, so 720 gives 1280 and 1080 gives 1920.
  recipe.width = height * 16 / 9;
  recipe.frames = frames;
  recipe.trouble = c.trouble;
  recipe.seed = 7;
  recipe.codecArgs = c.codec;
  std::fprintf(stderr, "making %s\n", path.c_str());
  if (std::string e = kvhost::track::testing::WriteMovingPatchClip(path, recipe, clip); !e.empty())
    return e;
  // Written only after the video succeeded, since the truth file is half of what marks a clip as
  // reusable.
  SaveTruth(TruthPath(path), clip);
  return {};
}

// Keeps the whole clip in memory so that decoding stays out of the candidates' timing. At one byte
// per pixel, 300 frames of 1080p take about 622 MB.
std::string Decode(const std::string& path, std::vector<GreyFrame>& frames, double& seconds) {
  const auto start = Clock::now();
  kvhost::track::GreyFrameSource source;
  if (std::string e = source.Open(path, 0, -1); !e.empty()) return e;
  frames.clear();
  for (;;) {
    // A new frame on each turn, because the last one was moved into the vector.
    GreyFrame f;
    bool atEnd = false;
    if (std::string e = source.Next(f, atEnd); !e.empty()) return e;
    if (atEnd) break;
    frames.push_back(std::move(f));
  }
  seconds = Seconds(Clock::now() - start);
  return {};
}

// Reading the clip's grey frames alone, no tracking: what the decoder and the pipe allow.
std::string ReadingSeconds(const std::string& path, double& seconds) {
  const auto start = Clock::now();
  kvhost::track::GreyFrameSource source;
  if (std::string e = source.Open(path, 0, -1); !e.empty()) return e;
  GreyFrame f;
  // Next sets atEnd in the body and the loop condition reads it afterwards; the one frame is
  // reused, so nothing is kept and memory stays flat.
  for (bool atEnd = false; !atEnd;)
    if (std::string e = source.Next(f, atEnd); !e.empty()) return e;
  seconds = Seconds(Clock::now() - start);
  return {};
}

// ---- scoring --------------------------------------------------------------------------------

struct Score {
  // Distances in pixels over the scored frames; both stay 0 when nothing was scored, so read them
  // together with scored.
  double mean = 0, max = 0;
  int scored = 0;
  int lostAt = -1;     // the first frame reported lost
  int foundAt = -1;    // the first good frame after it (kvhost track --hold)
  double lowest = -1;  // the lowest confidence over the scored frames
  // Frames per second of Step alone for the candidates in memory, and of the command's own
  // reported time for the tool.
  double fps = 0;
  // This and readingFps are filled by RunTool only: the whole command with its start-up, and plain
  // reading of the same clip.
  double wallFps = 0;
  double readingFps = 0;
};

// Frames where the patch is fully in view (and, in the partial-occlusion clip, the covered ones
// too) are scored; a candidate is scored until its first loss, the tool with --hold also after
// it finds the target again.
Score Judge(const Clip& clip, const std::vector<Estimate>& est, bool scoreCovered, bool afterLoss) {
  // est and the truth are matched by index, so est must start at frame 0 and be no longer than the
  // truth. If frames 5 to 7 are lost and 8 is good, a candidate is scored on frames 0 to 4, while
  // with afterLoss the score has lostAt 5, foundAt 8 and goes on from 8.
  Score s;
  double sum = 0;
  for (size_t f = 0; f < est.size(); ++f) {
    if (est[f].lost) {
      if (s.lostAt < 0) s.lostAt = static_cast<int>(f);
      if (!afterLoss) break;
      continue;
    }
    // Set once, for the first recovery, and before the visibility test below, so the frame where
    // the target is found again is recorded even if the patch is still partly covered and the
    // frame is not scored.
    if (s.lostAt >= 0 && s.foundAt < 0) s.foundAt = static_cast<int>(f);
    const PatchTruth& t = clip.truth[f];
    // A little under 1, so that rounding in the visible share does not exclude a patch that is in
    // full view.
    if (t.visible < 0.999 && !scoreCovered) continue;
    const double e = std::hypot(est[f].x - t.x, est[f].y - t.y);
    sum += e;
    s.max = std::max(s.max, e);
    // A negative confidence means none was given; skipping it keeps lowest at -1 instead of
    // reporting that marker as a real value.
    if (est[f].confidence >= 0 && (s.lowest < 0 || est[f].confidence < s.lowest))
      s.lowest = est[f].confidence;
    ++s.scored;
  }
  s.mean = s.scored ? sum / s.scored : 0;
  return s;
}

// The first frame whose visible share is strictly under the given one, or -1 if the patch never
// gets that far covered.
int FirstVisibleBelow(const Clip& clip, double share) {
  for (size_t f = 0; f < clip.truth.size(); ++f)
    if (clip.truth[f].visible < share) return static_cast<int>(f);
  return -1;
}

// Looks first for the frame where the patch is practically gone, then for the first one after it
// with at least half in view. Gives -1 if it is never hidden or never returns; the max keeps a -1
// from becoming a huge index before the loop condition rejects it.
int FirstVisibleAgain(const Clip& clip) {
  const int hidden = FirstVisibleBelow(clip, 0.001);
  for (size_t f = static_cast<size_t>(std::max(hidden, 0)); hidden >= 0 && f < clip.truth.size();
       ++f)
    if (clip.truth[f].visible >= 0.5) return static_cast<int>(f);
  return -1;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Empty items are dropped, so "720,,1080" gives two entries. CsvFields further down keeps them,
// because there the position of a field matters.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// An empty filter lets everything through; otherwise the name must match exactly.
bool Wanted(const std::vector<std::string>& only, const std::string& name) {
  return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values, and an
// empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The real tool on the clip from a third of the way in, both directions, --hold so the whole clip
// is keyed: wall time of the command and its own time from opening the input to the last key (the
// medians of `runs`), and the keys from its CSV against the truth.
std::string RunTool(const std::string& kvhost, const std::string& clipPath, const Clip& clip,
                    bool scoreCovered, int runs, Score& score) {
  const size_t at = clip.truth.size() / 3;  // clear of the boards, which come at the middle
  const std::string csv = clipPath + ".track.csv", json = clipPath + ".track.json";
  const std::string log = clipPath + ".track.log";
  char point[64];
  // The truth counts pixel centres as whole numbers, while the tool takes layer pixels, where
  // pixel i spans i to i + 1. A patch at 320.0 is therefore passed as 320.5, and the keys are
  // shifted back by the same half below; dropping one of the two would add a constant error of
  // about 0.7 pixels.
  std::snprintf(point, sizeof point, "%.4f,%.4f", clip.truth[at].x + 0.5, clip.truth[at].y + 0.5);
  const std::string side = std::to_string(clip.patchSide);
  // The output and the error stream both go to the log, which is searched for the command's own
  // time below and quoted when it fails.
  const std::string command = kvhost::ShellQuoted(kvhost) + " track " +
                              kvhost::ShellQuoted(clipPath) + " --at " + std::to_string(at) +
                              " --point " + point + " --box " + side + "x" + side + " --hold -o " +
                              kvhost::ShellQuoted(json) + " --csv " + kvhost::ShellQuoted(csv) +
                              " >" + kvhost::ShellQuoted(log) + " 2>&1";
  std::vector<double> wall, job, reading;
  // Plain reading is timed in the same loop as the command, so both medians come from the same
  // number of runs taken side by side, and their ratio shows how close tracking comes to the speed
  // of reading.
  for (int r = 0; r < runs; ++r) {
    double alone = 0;
    if (std::string e = ReadingSeconds(clipPath, alone); !e.empty()) return e;
    reading.push_back(alone);
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    wall.push_back(Seconds(Clock::now() - start));
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (status != 0) return "kvhost track failed: " + text;
    // The command's own time is taken from its output: 8 is the length of "read in ", so for "read
    // in 1.52" the number parsed starts at the 1. A change of that wording in the tool ends the
    // benchmark with an error here.
    const size_t readIn = text.find("read in ");
    if (readIn == std::string::npos) return "kvhost track said: " + text;
    job.push_back(std::stod(text.substr(readIn + 8)));
  }
  // Each run writes the same CSV, so the errors come from the last run while the speeds are
  // medians over the runs. The first line is the header.
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  std::vector<Estimate> est(clip.truth.size());
  for (size_t f = 0; f < est.size() && std::getline(in, line); ++f) {
    double x = 0, y = 0, c = 0;
    long long frame = 0;
    // Keys are expected for consecutive frames from 0, which is what lets Judge match them to the
    // truth by index; a gap or a malformed line ends with an error instead of shifting the
    // comparison.
    if (std::sscanf(line.c_str(), "%lld,%lf,%lf,%lf", &frame, &x, &y, &c) != 4 ||
        frame != static_cast<long long>(f))
      return csv + ": unexpected line " + line;
    // Back to pixel-index coordinates. A confidence under 0.4 marks the key as lost, the same
    // limit RunToolOnTarget uses, so the two have to change together.
    est[f] = {x - 0.5, y - 0.5, c < 0.4, c};
  }
  score = Judge(clip, est, scoreCovered, true);
  score.fps = static_cast<double>(clip.truth.size()) / Median(job);
  score.wallFps = static_cast<double>(clip.truth.size()) / Median(wall);
  score.readingFps = static_cast<double>(clip.truth.size()) / Median(reading);
  return {};
}

// ---- real footage ----------------------------------------------------------------------------

// A target annotated by hand every 5 frames (bench/track_truth/README.md): its place on each
// annotated frame, or none where it is not in the picture (another shot, out of frame).
struct Annotated {
  int64_t frame = 0;
  bool present = false;
  bool seen = false;    // in plain view; else hidden behind something, the place a guess
  double x = 0, y = 0;  // layer pixels, as Center takes them
};

// One row of targets.csv with its annotations. The box size is given to the trackers and also sets
// how far off still counts as on target; first is the frame tracking starts on and needs an
// annotation, and last is included.
struct Target {
  std::string name, clip;
  int width = 0, height = 0;
  int64_t first = 0, last = 0;
  std::vector<Annotated> truth;
};

// Keeps empty fields, since an empty place means the target is not in the picture. getline yields
// nothing after a trailing comma, so that last field is added by hand: "120,,," gives four fields,
// the number and three empty ones.
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

// Reads the index, then one CSV per target named after it, with frame, x, y and the plain-view
// flag. Rows with too few fields are skipped, whereas a missing file or an unreadable box size
// stops the load. line is reused for the inner file, which works because the index row's fields
// were already copied into f.
std::string LoadTargets(const std::string& dir, std::vector<Target>& targets) {
  std::ifstream index(dir + "/targets.csv");
  if (!index) return dir + "/targets.csv: cannot be read";
  std::string line;
  std::getline(index, line);
  while (std::getline(index, line)) {
    const std::vector<std::string> f = CsvFields(line);
    if (f.size() < 5) continue;
    Target t;
    t.name = f[0];
    t.clip = f[1];
    if (std::sscanf(f[2].c_str(), "%dx%d", &t.width, &t.height) != 2) return line + ": box?";
    t.first = std::stoll(f[3]);
    t.last = std::stoll(f[4]);
    std::ifstream in(dir + "/" + t.name + ".csv");
    if (!in) return dir + "/" + t.name + ".csv: cannot be read";
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::vector<std::string> a = CsvFields(line);
      if (a.size() < 4) continue;
      Annotated n;
      n.frame = std::stoll(a[0]);
      // An empty x marks a frame without the target; its place and seen flag then stay at their
      // defaults and JudgeReal does not read them.
      n.present = !a[1].empty();
      if (n.present) {
        n.x = std::stod(a[1]);
        n.y = std::stod(a[2]);
        n.seen = a[3] == "1";
      }
      t.truth.push_back(n);
    }
    targets.push_back(std::move(t));
  }
  return {};
}

// A clip of the footage folder, unpacked beside the generated clips when it comes gzipped.
std::string FootageClip(const std::string& footage, const std::string& dir, const std::string& name,
                        std::string& path) {
  // Looks in the footage folder, then for a copy unpacked earlier, and only then unpacks. The
  // result goes into the clips folder, so the footage folder can be read-only.
  path = footage + "/" + name;
  if (std::filesystem::exists(path)) return {};
  path = dir + "/" + name;
  if (std::filesystem::exists(path)) return {};
  const std::string packed = footage + "/" + name + ".gz";
  if (!std::filesystem::exists(packed)) return footage + ": no " + name + " (install opencv-doc)";
  if (std::system(("gzip -dc " + kvhost::ShellQuoted(packed) + " > " + kvhost::ShellQuoted(path))
                      .c_str()) != 0)
    return packed + ": cannot be unpacked";
  return {};
}

// The clip's frames in order from the start, as BGR for the contrib trackers (their own input).
std::string DecodeColour(const std::string& path, int64_t last, std::vector<cv::Mat>& frames) {
  kvhost::media::VideoReader reader;
  kvhost::media::VideoReadOptions options;
  options.lastFrame = last;
  if (std::string e = reader.Open(path, options); !e.empty()) return e;
  frames.clear();
  kvhost::engine::Frame frame;
  for (;;) {
    bool atEnd = false;
    if (std::string e = reader.ReadFrame(frame, atEnd); !e.empty()) return e;
    if (atEnd) break;
    // Pixel8 is alpha, red, green, blue.
    const cv::Mat argb(frame.Height(), frame.Width(), CV_8UC4, frame.Data());
    // Allocated inside the loop on purpose: copies of a Mat share their pixels, so a single bgr
    // reused for the whole clip would leave each stored frame showing the last picture. argb is
    // only a view of frame, which the next read overwrites.
    cv::Mat bgr(argb.size(), CV_8UC3);
    // Pairs of source and destination channel: blue 3 to 0, green 2 to 1, red 1 to 2. Alpha,
    // channel 0, is dropped.
    const int fromTo[] = {3, 0, 2, 1, 1, 2};
    cv::mixChannels(&argb, 1, &bgr, 1, fromTo, 3);
    frames.push_back(bgr);
  }
  return {};
}

// Where a tracker put the target on each frame after the first; none where it said it lost it.
using Placed = std::map<int64_t, std::optional<cv::Point2d>>;

struct RealScore {
  std::string followed;  // frames from the start to the last annotated one before the first miss
  std::string lostAt = "-";      // the first annotated frame in plain view missed
  double mean = 0;               // error over the frames followed, pixels
  int onTarget = 0, inView = 0;  // annotated frames in plain view on the target, of
  int elsewhere = 0;             // annotated frames placed off the target or where it is not
};

// On target: within half the box's larger side of the annotated place. Frames where the target
// is hidden are judged only if the tracker places it where the target is not in the picture.
RealScore JudgeReal(const Target& t, const Placed& placed) {
  // With annotations at 5, 10 and 15 after a start at 0 and a miss at 15, lostAt is 15, followed
  // is 10 and the mean covers frames 5 and 10. onTarget and inView go on counting after the miss,
  // so a tracker that recovers still gets credit there.
  RealScore s;
  // A box of 60 x 40 allows 30 pixels in any direction.
  const double reach = 0.5 * std::max(t.width, t.height);
  double sum = 0;
  int counted = 0;
  bool missed = false;
  int64_t lastFollowed = t.first;
  for (const Annotated& a : t.truth) {
    // The first frame's place was handed to the tracker, so judging it would count a hit that was
    // not earned.
    if (a.frame <= t.first || a.frame > t.last) continue;
    const auto it = placed.find(a.frame);
    // A frame the tracker gave no entry for is treated like one it declared lost.
    const std::optional<cv::Point2d> p = it == placed.end() ? std::nullopt : it->second;
    // Where the target is out of the picture, saying nothing is right and placing it is a false
    // find. Neither ends the followed stretch.
    if (!a.present) {
      s.elsewhere += p ? 1 : 0;
      continue;
    }
    // The -1 is a placeholder for no placement; it does not reach the mean, because on requires a
    // place and only frames on target are added to the sum.
    const double e = p ? std::hypot(p->x - a.x, p->y - a.y) : -1;
    if (!a.seen) {
      continue;
    }
    ++s.inView;
    const bool on = p && e <= reach;
    s.onTarget += on ? 1 : 0;
    s.elsewhere += p && !on ? 1 : 0;
    if (!on && !missed) {
      missed = true;
      s.lostAt = std::to_string(a.frame);
      s.followed = std::to_string(lastFollowed - t.first);
    }
    if (!missed) {
      sum += e;
      ++counted;
      lastFollowed = a.frame;
    }
  }
  if (!missed) s.followed = std::to_string(lastFollowed - t.first) + " (all)";
  s.mean = counted ? sum / counted : 0;
  return s;
}

// `kvhost track --hold` from the target's first frame, read from frame 0 (so that no seek is
// involved), its keys from the CSV; a frame under the loss threshold is a lost one.
std::string RunToolOnTarget(const std::string& kvhost, const std::string& clip, const Target& t,
                            const std::string& scratch, bool hold, Placed& placed,
                            std::string& said) {
  const Annotated* start = nullptr;
  for (const Annotated& a : t.truth)
    if (a.frame == t.first) start = &a;
  if (!start) return t.name + ": no annotation on its first frame";
  const std::string csv = scratch + "/" + t.name + ".csv", log = scratch + "/" + t.name + ".log";
  char point[64], box[32];
  // No half-pixel shift here, unlike in RunTool: the annotations are already in layer pixels, and
  // so are the keys read back below.
  std::snprintf(point, sizeof point, "%g,%g", start->x, start->y);
  std::snprintf(box, sizeof box, "%dx%d", t.width, t.height);
  const std::string command = kvhost::ShellQuoted(kvhost) + " track " + kvhost::ShellQuoted(clip) +
                              " --at " + std::to_string(t.first) + " --point " + point + " --box " +
                              box + " --frames 0-" + std::to_string(t.last) +
                              (hold ? " --hold" : "") + " -q -o " +
                              kvhost::ShellQuoted(scratch + "/" + t.name + ".json") + " --csv " +
                              kvhost::ShellQuoted(csv) + " >" + kvhost::ShellQuoted(log) + " 2>&1";
  std::system(command.c_str());
  std::ifstream why(log);
  said.assign(std::istreambuf_iterator<char>(why), {});
  std::ifstream in(csv);
  if (!in) return "kvhost track wrote no CSV: " + said;
  std::string line;
  std::getline(in, line);
  placed.clear();
  while (std::getline(in, line)) {
    long long frame = 0;
    double x = 0, y = 0, c = 0;
    if (std::sscanf(line.c_str(), "%lld,%lf,%lf,%lf", &frame, &x, &y, &c) != 4) continue;
    // Keys before and on the start frame are ignored, as the other trackers have none there. A low
    // confidence is stored as an explicit loss.
    if (frame > t.first)
      placed[frame] = c < 0.4 ? std::nullopt : std::optional<cv::Point2d>(cv::Point2d(x, y));
  }
  return {};
}

// Runs the tool on each target with and without --hold, then the contrib trackers where they are
// built in, and prints one table at the end; progress goes to stderr so that the table can be
// redirected alone. The first error ends the run with 1 and no table.
int RealFootage(const std::string& truthDir, const std::string& footage, const std::string& dir,
                const std::string& kvhost) {
  std::vector<Target> targets;
  if (std::string e = LoadTargets(truthDir, targets); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  struct Row {
    std::string target, tracker;
    RealScore score;
  };
  std::vector<Row> rows;
  // Decoded clips are kept by name, so several targets in one clip cost one decoding, at the price
  // of holding the colour frames of the clips used so far in memory.
  std::map<std::string, std::vector<cv::Mat>> decoded;
  for (const Target& t : targets) {
    std::string clip;
    if (std::string e = FootageClip(footage, dir, t.clip, clip); !e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      return 1;
    }
    for (bool hold : {true, false}) {
      Placed placed;
      std::string said;
      if (std::string e = RunToolOnTarget(kvhost, clip, t, dir, hold, placed, said); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
      }
      rows.push_back({t.name, hold ? "kvhost --hold" : "kvhost", JudgeReal(t, placed)});
      std::fprintf(stderr, "%s %s: %s", t.name.c_str(), rows.back().tracker.c_str(),
                   said.empty() ? "\n" : said.c_str());
    }
#ifdef VIZOREL_HAVE_CONTRIB_TRACKERS
    // A reference into the cache: indexing creates an empty entry the first time, and emptiness is
    // what triggers the decoding.
    std::vector<cv::Mat>& frames = decoded[t.clip];
    if (frames.empty())
      if (std::string e = DecodeColour(clip, -1, frames); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
      }
    // Cannot stay null in the code below: RunToolOnTarget has already returned an error for a
    // target without an annotation on its first frame.
    const Annotated* start = nullptr;
    for (const Annotated& a : t.truth)
      if (a.frame == t.first) start = &a;
    using namespace cv::legacy;
    const std::pair<const char*, std::function<cv::Ptr<cv::legacy::Tracker>()>> peers[] = {
        {"csrt", [] { return TrackerCSRT::create(); }},
        {"kcf", [] { return TrackerKCF::create(); }},
        {"mil", [] { return TrackerMIL::create(); }}};
    for (const auto& [name, make] : peers) {
      cv::Ptr<cv::legacy::Tracker> tracker = make();
      // The box centred on the annotated place (layer pixels: pixel i spans i to i + 1).
      cv::Rect2d box(start->x - t.width / 2.0, start->y - t.height / 2.0, t.width, t.height);
      tracker->init(frames[static_cast<size_t>(t.first)], box);
      Placed placed;
      // Stops at the end of the decoded frames too, in case last lies beyond them; JudgeReal
      // counts the frames left out as lost.
      for (int64_t f = t.first + 1; f <= t.last && f < static_cast<int64_t>(frames.size()); ++f) {
        const bool ok = tracker->update(frames[static_cast<size_t>(f)], box);
        // The centre is the corner plus half the full width, with no - 1 as in Contrib, because
        // the annotations are in layer pixels.
        placed[f] = ok ? std::optional<cv::Point2d>(
                             cv::Point2d(box.x + box.width / 2, box.y + box.height / 2))
                       : std::nullopt;
      }
      rows.push_back({t.name, name, JudgeReal(t, placed)});
      std::fprintf(stderr, "%s %s done\n", t.name.c_str(), name);
    }
#endif
  }
  std::printf(
      "| target | tracker | followed (frames) | lost at | mean error px | on target | placed "
      "elsewhere |\n|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows)
    std::printf("| %s | %s | %s | %s | %s | %d of %d | %d |\n", r.target.c_str(), r.tracker.c_str(),
                r.score.followed.c_str(), r.score.lostAt.c_str(), Fixed(r.score.mean, 1).c_str(),
                r.score.onTarget, r.score.inView, r.score.elsewhere);
  return 0;
}

}  // namespace

// Makes the clips that are wanted, then scores the candidates in memory, then the real command.
// Returns 2 for wrong arguments and 1 when a clip or a run fails.
int main(int argc, char** argv) {
  std::vector<int> sizes = {720, 1080};
  int frames = 300, runs = 3;
  std::string dir = "track-clips", kvhost = KVHOST_PATH;
  std::vector<std::string> only, candidates;
  bool tool = true, inMemory = true, real = false;
  std::string truthDir = VIZOREL_TRACK_TRUTH, footage = "/usr/share/doc/opencv-doc/examples/data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so it may be called only
    // once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--sizes") {
      sizes.clear();
      for (const std::string& s : Split(value())) sizes.push_back(std::stoi(s));
    } else if (a == "--frames") {
      frames = std::stoi(value());
    } else if (a == "--runs") {
      // At least one run, because the speeds divide by a median that is 0 for an empty list.
      runs = std::max(1, std::stoi(value()));
    } else if (a == "--clips") {
      dir = value();
    } else if (a == "--only") {
      only = Split(value());
    } else if (a == "--candidates") {
      candidates = Split(value());
    } else if (a == "--kvhost") {
      kvhost = value();
    } else if (a == "--no-tool") {
      tool = false;
    } else if (a == "--tool-only") {
      // Given together with --no-tool this leaves nothing to measure, and the program just makes
      // the clips.
      inMemory = false;
    } else if (a == "--real") {
      real = true;
    } else if (a == "--truth") {
      truthDir = value();
    } else if (a == "--footage") {
      footage = value();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Done before either mode starts, as both write into this folder: generated clips and tool
  // output in one, unpacked footage and tool output in the other.
  std::filesystem::create_directories(dir);
  // The options for generated clips, such as --sizes, --only, --candidates and --runs, have no
  // effect in this mode.
  if (real) return RealFootage(truthDir, footage, dir, kvhost);

  struct Made {
    ClipCase c;
    int height;
    std::string path;
    Clip clip;
  };
  // The clips are finished before the first measurement, so no encoding is mixed with the timing
  // below.
  std::vector<Made> made;
  for (int height : sizes)
    for (const ClipCase& c : ClipCases()) {
      if (!Wanted(only, c.name)) continue;
      Made m{c, height, {}, {}};
      if (std::string e = MakeClip(dir, c, height, frames, m.clip, m.path); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
      }
      made.push_back(std::move(m));
    }

  if (inMemory) {
    // Every row goes to stderr as it comes; the tables at the end hold them by size.
    std::map<int, std::map<std::string, std::map<std::string, Score>>> scores;
    std::map<int, std::map<std::string, std::vector<double>>> rates;
    for (const Made& m : made) {
      // Scoped to one clip, so its frames are freed before the next clip is decoded.
      std::vector<GreyFrame> grey;
      double decodeSeconds = 0;
      if (std::string e = Decode(m.path, grey, decodeSeconds); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
      }
      const int side = m.clip.patchSide;
      for (const CandidateKind& kind : Candidates()) {
        if (!Wanted(candidates, kind.name)) continue;
        auto tracker = kind.make();
        std::vector<Estimate> est(grey.size());
        // The starting place is given, so frame 0 enters the score with an error of 0 and
        // confidence 1.
        est[0] = {m.clip.truth[0].x, m.clip.truth[0].y, false, 1};
        tracker->Start(grey[0], m.clip.truth[0].x, m.clip.truth[0].y, cv::Size(side, side));
        Clock::duration spent{};
        for (size_t f = 1; f < grey.size(); ++f) {
          // Only Step is on the clock, leaving out decoding, Start and scoring. 299 steps in 2.99
          // s are 100 frames per second, hence the size - 1 below.
          const auto start = Clock::now();
          est[f] = tracker->Step(grey[f]);
          spent += Clock::now() - start;
        }
        // Covered frames are scored only for the partial occlusion, where holding on to a partly
        // hidden patch is the point; elsewhere they are left out. Scoring ends at the first loss.
        Score s = Judge(m.clip, est, m.c.trouble == Trouble::PartialOcclusion, false);
        s.fps = static_cast<double>(grey.size() - 1) / Seconds(spent);
        std::fprintf(stderr, "%s %s %dp: mean %.2f max %.2f lost %d, %.0f frames/s\n",
                     kind.name.c_str(), m.c.name.c_str(), m.height, s.mean, s.max, s.lostAt, s.fps);
        scores[m.height][kind.name][m.c.name] = s;
        rates[m.height][kind.name].push_back(s.fps);
      }
    }
    // Stays at -1, and is printed so, when --only leaves out the full-occlusion clip.
    int halfHidden = -1;
    for (const Made& m : made)
      if (m.c.trouble == Trouble::FullOcclusion) halfHidden = FirstVisibleBelow(m.clip, 0.5);
    std::printf(
        "Candidates on the decoded frames, from frame 0 forwards: mean / worst error in "
        "pixels until the first loss; for the full occlusion, the frame of the first "
        "loss (the patch is half hidden on frame %d); frames per second of tracking "
        "alone, the median over the clips.\n",
        halfHidden);
    for (const auto& [height, byCandidate] : scores) {
      std::printf("\n%dp\n\n| candidate |", height);
      // Columns follow the order of ClipCases, while the inner map is sorted by name, so the cells
      // are looked up by name to stay under their heading.
      std::vector<std::string> clipNames;
      for (const ClipCase& c : ClipCases())
        if (Wanted(only, c.name)) clipNames.push_back(c.name);
      for (const std::string& n : clipNames) std::printf(" %s |", n.c_str());
      std::printf(" frames/s |\n|---|");
      // One rule more than there are clips, for the frames/s column; the candidate column's own
      // was printed with the heading.
      for (size_t i = 0; i <= clipNames.size(); ++i) std::printf("---|");
      std::printf("\n");
      for (const CandidateKind& kind : Candidates()) {
        if (!byCandidate.count(kind.name)) continue;
        std::printf("| %s |", kind.name.c_str());
        for (const std::string& n : clipNames) {
          // at cannot miss here: each candidate that has a row ran on every wanted clip of this
          // height.
          const Score& s = byCandidate.at(kind.name).at(n);
          if (n == "full-occlusion")
            std::printf(" %s |", s.lostAt < 0 ? "never" : std::to_string(s.lostAt).c_str());
          else
            std::printf(" %s / %s%s |", Fixed(s.mean, 2).c_str(), Fixed(s.max, 2).c_str(),
                        s.lostAt < 0 ? "" : (" (lost " + std::to_string(s.lostAt) + ")").c_str());
        }
        std::printf(" %s |\n", Fixed(Median(rates[height][kind.name]), 0).c_str());
      }
    }
    std::printf("\n");
    for (const CandidateKind& kind : Candidates())
      if (Wanted(candidates, kind.name))
        std::printf("- %s: %s\n", kind.name.c_str(), kind.what.c_str());
    // The command's runs take a while, and without the flush a redirected output could hold these
    // tables back until later.
    std::fflush(stdout);
  }

  if (tool) {
    // Start-up alone: loading the libraries and parsing, before any frame.
    std::vector<double> idle;
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      // Also an early check of the path: if the command cannot even print its help, the program
      // ends before any clip is tried.
      if (std::system((kvhost::ShellQuoted(kvhost) + " help track >/dev/null").c_str()) != 0)
        return 1;
      idle.push_back(Seconds(Clock::now() - start));
    }
    std::printf(
        "\n`kvhost track` from a third of the way in, both ways, --hold (median of %d runs; "
        "the start-up alone takes %s s):\n\n",
        runs, Fixed(Median(idle), 2).c_str());
    std::printf(
        "| clip | size | mean px | max px | lowest confidence | lost at | found again at "
        "| frames/s: job | whole command | reading alone | job / reading |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Made& m : made) {
      Score s;
      if (std::string e =
              RunTool(kvhost, m.path, m.clip, m.c.trouble == Trouble::PartialOcclusion, runs, s);
          !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
      }
      std::string lost = s.lostAt < 0 ? "-" : std::to_string(s.lostAt);
      std::string found = s.foundAt < 0 ? "-" : std::to_string(s.foundAt);
      // For the full occlusion the truth's own frames are printed beside the tool's, so a loss can
      // be compared with when the patch was half covered and a recovery with when it was half
      // back.
      if (m.c.trouble == Trouble::FullOcclusion) {
        lost += " (half hidden " + std::to_string(FirstVisibleBelow(m.clip, 0.5)) + ")";
        found += " (half seen " + std::to_string(FirstVisibleAgain(m.clip)) + ")";
      }
      // The last column is a ratio of speeds: 200 frames/s for the job against 400 for reading
      // alone gives 0.50, and a value near 1 means that tracking adds little to the reading.
      std::printf("| %s | %dp | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", m.c.name.c_str(),
                  m.height, Fixed(s.mean, 2).c_str(), Fixed(s.max, 2).c_str(),
                  Fixed(s.lowest, 2).c_str(), lost.c_str(), found.c_str(), Fixed(s.fps, 0).c_str(),
                  Fixed(s.wallFps, 0).c_str(), Fixed(s.readingFps, 0).c_str(),
                  Fixed(s.fps / s.readingFps, 2).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
