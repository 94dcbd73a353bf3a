// Rendering of the moving-patch clips with OpenCV: the patch is a band-limited texture warped
// bilinearly to its sub-pixel place and scale, so the centre written as truth is exact.
#include "tests/track/moving_patch.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kvhost/tool/image_io.h"
#include "kvhost/tool/video.h"

namespace kvhost::track::testing {

namespace {

// Renders a clip of one textured square moving over a still background and records, frame by
// frame, its centre, scale and visible share. Position and scale are pure functions of the frame
// number, and the same functions feed both the drawing and the recorded truth. A frame starts as a
// copy of the background, takes the warped patch, then a board that may hide it, then grain or a
// change of light, and is turned into bytes for the writer last.
constexpr double TwoPi = 2 * std::numbers::pi;

// Cloud-like colour texture with detail at every scale, values about 40..215.
cv::Mat FractalTexture(cv::Size size, cv::RNG& rng, double contrast) {
  cv::Mat sum(size, CV_32FC3, cv::Scalar::all(0));
  double weight = 1, total = 0;
  for (int cell = 64; cell >= 2; cell /= 2) {
    // At least 2 cells a side, so small textures still vary: 103 pixels at cell 64 would give 1.
    cv::Mat coarse(std::max(2, size.height / cell), std::max(2, size.width / cell), CV_32FC3);
    rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(-1), cv::Scalar::all(1));
    cv::Mat fine;
    cv::resize(coarse, fine, size, 0, 0, cv::INTER_CUBIC);
    sum += fine * weight;
    total += weight;
    weight *= 0.75;
  }
  // Band-limit what the cubic steps left, so bilinear warping stays faithful.
  cv::GaussianBlur(sum, sum, cv::Size(0, 0), 0.8);
  // The six weights add up to about 3.29; dividing by them makes contrast the rough amplitude
  // around 128, however many layers there are.
  return sum * (contrast / total) + cv::Scalar::all(128);
}

void CentreAt(const ClipRecipe& recipe, double frame, double& x, double& y) {
  // The blur clip moves faster, so that a whole-frame shutter smears tens of pixels at 1080p.
  const double px = recipe.trouble == Trouble::Blur ? 200 : 300;
  const double py = recipe.trouble == Trouble::Blur ? 100 : 150;
  // The centre keeps within 18% to 82% of the width, 345.6 to 1574.4 at 1920, and within 22% to
  // 78% of the height. frame may be fractional, which the shutter samples rely on.
  x = recipe.width / 2.0 + 0.32 * recipe.width * std::sin(TwoPi * frame / px + 0.3);
  y = recipe.height / 2.0 + 0.28 * recipe.height * std::sin(TwoPi * frame / py);
}

double ScaleAt(const ClipRecipe& recipe, double frame) {
  // Swings between 0.8 and 1.2; frame 50 gives 1.2. The margin for the drawn region below counts
  // on this limit.
  return recipe.trouble == Trouble::Scale ? 1 + 0.2 * std::sin(TwoPi * frame / 200) : 1.0;
}

}  // namespace

const char* TroubleName(Trouble trouble) {
  switch (trouble) {
    case Trouble::None: return "clean";
    case Trouble::Noise: return "noise";
    case Trouble::Scale: return "scale";
    case Trouble::Blur: return "blur";
    case Trouble::PartialOcclusion: return "partial-occlusion";
    case Trouble::FullOcclusion: return "full-occlusion";
    case Trouble::BriefOcclusion: return "brief-occlusion";
    case Trouble::Light: return "light";
  }
  // Reached by a value that no case names; with no default, compilers can warn about an enumerator
  // left out above.
  return "?";
}

// Returns an error text, empty on success. A refused recipe or a failed Open leaves clip as it
// was; a later write error leaves its truth filled just up to that frame.
std::string WriteMovingPatchClip(const std::string& path, const ClipRecipe& recipe, Clip& clip) {
  if (recipe.width < 64 || recipe.height < 64 || recipe.frames < 2)
    return "moving patch: the clip needs at least 64x64 pixels and 2 frames";
  // One generator serves the background, the patch and then the grain, so an added or moved draw
  // changes what follows it for the same seed.
  cv::RNG rng(recipe.seed);
  const cv::Size frameSize(recipe.width, recipe.height);
  // 9% of the height, but at least 32: 97 at 1080 and 32 at 240.
  const int side = std::max(32, static_cast<int>(std::lround(recipe.height * 0.09)));
  const int pad = 3;
  const int padded = side + 2 * pad;

  cv::Mat background = FractalTexture(frameSize, rng, 70);
  // A busier, warmer texture than the background, with a dark ring to hold on to.
  cv::Mat patch = FractalTexture(cv::Size(padded, padded), rng, 150);
  patch += cv::Scalar(-20, 10, 40);
  cv::circle(patch, cv::Point(padded / 2, padded / 2), side / 4, cv::Scalar(30, 30, 60), 3,
             cv::LINE_AA);
  cv::GaussianBlur(patch, patch, cv::Size(0, 0), 0.7);
  cv::Mat patchMask(padded, padded, CV_32FC1, cv::Scalar(0));
  patchMask(cv::Rect(pad, pad, side, side)).setTo(1);
  // Pixel centres lie on whole numbers, so a side of 97 after the pad of 3 has its centre at 3 +
  // 96 / 2 = 51.
  const double centreInPatch = pad + (side - 1) / 2.0;

  // Boards in front of the patch: a plain one over part of it for 5 frames, a large one it
  // passes behind, or one over all of it for 6 frames.
  const int middle = recipe.frames / 2;
  cv::Rect fixedBoard;
  // For FullOcclusion this sets just how much of the path the board spans, as it stands there in
  // every frame; for BriefOcclusion it is also how long the board shows.
  const int boardFrames = recipe.trouble == Trouble::BriefOcclusion ? 6 : 20;
  if (recipe.trouble == Trouble::FullOcclusion || recipe.trouble == Trouble::BriefOcclusion) {
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    for (int f = middle; f < std::min(recipe.frames, middle + boardFrames); ++f) {
      double x, y;
      CentreAt(recipe, f, x, y);
      left = std::min(left, x - side / 2.0 - 3);
      right = std::max(right, x + side / 2.0 + 3);
      top = std::min(top, y - side / 2.0 - 3);
      bottom = std::max(bottom, y + side / 2.0 + 3);
    }
    fixedBoard =
        cv::Rect(
            cv::Point(static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top))),
            cv::Point(static_cast<int>(std::ceil(right)), static_cast<int>(std::ceil(bottom)))) &
        cv::Rect(cv::Point(0, 0), frameSize);
  }
  const cv::Scalar boardColour(90, 110, 100);

  std::vector<std::string> codec = recipe.codecArgs;
  if (codec.empty()) codec = {"-c:v", "libx264", "-qp", "0", "-preset", "veryfast"};
  tool::VideoWriter writer;
  if (std::string e = writer.Open(path, recipe.width, recipe.height, 30, 1, "", codec); !e.empty())
    return e;

  const int shutterSamples = recipe.trouble == Trouble::Blur ? 16 : 1;
  clip.truth.assign(static_cast<size_t>(recipe.frames), PatchTruth{});
  clip.patchSide = side;
  tool::Image argb(recipe.width, recipe.height);
  // A header over argb's own memory, so the channels mixed in below land in the image handed to
  // the writer.
  cv::Mat argbMat(frameSize, CV_8UC4, argb.Data());
  argbMat.setTo(cv::Scalar::all(255));
  for (int f = 0; f < recipe.frames; ++f) {
    PatchTruth& truth = clip.truth[static_cast<size_t>(f)];
    CentreAt(recipe, f, truth.x, truth.y);
    truth.scale = ScaleAt(recipe, f);

    // The region every shutter sample can touch.
    double reach = side * 0.75 * 1.3 + 4;
    if (shutterSamples > 1) {
      double x0, y0, x1, y1;
      CentreAt(recipe, f - 0.5, x0, y0);
      CentreAt(recipe, f + 0.5, x1, y1);
      reach += std::hypot(x1 - x0, y1 - y0);
    }
    // 0.75 of the side exceeds the half diagonal, 0.707, and 1.3 exceeds the largest scale. A side
    // of 97 without blur gives a reach of 98.575 and a square of 199 pixels.
    cv::Rect roi(static_cast<int>(std::floor(truth.x - reach)),
                 static_cast<int>(std::floor(truth.y - reach)), static_cast<int>(2 * reach) + 2,
                 static_cast<int>(2 * reach) + 2);
    roi &= cv::Rect(cv::Point(0, 0), frameSize);

    cv::Mat frame = background.clone();
    cv::Mat region = frame(roi);
    cv::Mat accumulated(roi.size(), CV_32FC3, cv::Scalar::all(0));
    cv::Mat coverage;
    for (int s = 0; s < shutterSamples; ++s) {
      // Samples lie evenly around f, from f - 0.46875 to f + 0.46875 with 16 of them, so the
      // recorded centre is the middle of the exposure.
      const double t = shutterSamples == 1 ? f : f - 0.5 + (s + 0.5) / shutterSamples;
      double cx, cy;
      CentreAt(recipe, t, cx, cy);
      const double scale = ScaleAt(recipe, t);
      // Patch coordinates to region coordinates: scale about the patch centre, then move.
      cv::Matx23d toRegion(scale, 0, cx - roi.x - scale * centreInPatch, 0, scale,
                           cy - roi.y - scale * centreInPatch);
      cv::Mat texture, mask;
      // The matrix leads from patch to region and OpenCV inverts it. Replicated texture keeps
      // black out of the soft edge, while the mask drops to 0 outside the patch.
      cv::warpAffine(patch, texture, toRegion, roi.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      cv::warpAffine(patchMask, mask, toRegion, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                     cv::Scalar(0));
      cv::Mat mask3;
      cv::merge(std::vector<cv::Mat>{mask, mask, mask}, mask3);
      cv::Mat inverse = cv::Scalar::all(1.0) - mask3;
      // region must still hold bare background here; writing the blend back before the loop ends
      // would stack one sample on another.
      accumulated += region.mul(inverse) + texture.mul(mask3);
      // Shares the mask's data, which stays intact because mask is a new matrix in each pass.
      if (s == shutterSamples / 2) coverage = mask;
    }
    // Size and type match, so this writes through region into frame instead of allocating a new
    // matrix.
    accumulated.convertTo(region, CV_32FC3, 1.0 / shutterSamples);

    cv::Rect board;
    // With a side of 97 the board is 48 wide and starts about 4 left of the patch, hiding roughly
    // 45% of it.
    if (recipe.trouble == Trouble::PartialOcclusion && f >= middle && f < middle + 5) {
      board = cv::Rect(static_cast<int>(std::floor(truth.x - side / 2.0 - 4)),
                       static_cast<int>(std::floor(truth.y - side / 2.0 - 4)),
                       static_cast<int>(std::lround(side * 0.45)) + 4, side + 8) &
              cv::Rect(cv::Point(0, 0), frameSize);
    }
    if (recipe.trouble == Trouble::FullOcclusion) board = fixedBoard;
    if (recipe.trouble == Trouble::BriefOcclusion && f >= middle && f < middle + boardFrames)
      board = fixedBoard;
    if (!board.empty()) {
      frame(board).setTo(boardColour);
      cv::Mat hidden(roi.size(), CV_32FC1, cv::Scalar(0));
      // The board is moved into region coordinates and clipped, since it may reach past the
      // region.
      const cv::Rect local = (board - roi.tl()) & cv::Rect(cv::Point(0, 0), roi.size());
      if (!local.empty()) hidden(local).setTo(1);
      const double all = cv::sum(coverage)[0];
      // Weighted by the soft mask, so edge pixels count in part; a mask that sums to 0 gives 0
      // rather than a division by zero.
      truth.visible = all > 0 ? 1.0 - cv::sum(coverage.mul(hidden))[0] / all : 0.0;
    }

    if (recipe.trouble == Trouble::Noise) {
      cv::Mat grain(frameSize, CV_32FC3);
      rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(10));
      frame += grain;
    }
    if (recipe.trouble == Trouble::Light) {
      const double gain = 1 + 0.3 * std::sin(TwoPi * f / 100);
      frame = frame * gain + cv::Scalar::all(-12 * std::sin(TwoPi * f / 70));
    }
    cv::Mat bgr;
    // Rounds and clips to 0..255, which grain and gain can exceed.
    frame.convertTo(bgr, CV_8UC3);
    // Pixel8 order is alpha, red, green, blue; the alpha bytes stay 255.
    const int fromTo[] = {0, 3, 1, 2, 2, 1};
    cv::mixChannels(&bgr, 1, &argbMat, 1, fromTo, 3);
    if (std::string e = writer.WriteFrame(argb); !e.empty()) return e;
  }
  return writer.Finish();
}

}  // namespace kvhost::track::testing
