// The tracking job as the preview will drive it: progress that rises to the frames tracked, and
// a cancel that ends the job with no track.
#include "kvhost/track/track_job.h"

#include <cstdlib>
#include <stdexcept>

#include "tests/scratch_dir.h"
#include "tests/track/moving_patch.h"

namespace kvhost::track {
namespace {

// Runs RunTrack in-process on a generated clip and watches it through its two hooks, one told of
// progress and one asked whether to stop. Request() has to come first in each test: it renders the
// clip and fills clip_, whose truth gives both the starting point and the expected frame count.
class TrackJob : public kvhost::testing::ScratchDir {
 protected:
  TrackRequest Request() {
    testing::ClipRecipe recipe;
    EXPECT_EQ(testing::WriteMovingPatchClip(Path("clip.mp4"), recipe, clip_), "");
    TrackRequest r;
    r.input = Path("clip.mp4");
    r.at = 20;  // both directions
    r.x = clip_.truth[20].x + 0.5;
    r.y = clip_.truth[20].y + 0.5;
    r.boxWidth = r.boxHeight = clip_.patchSide;
    return r;
  }
  testing::Clip clip_;
};

TEST_F(TrackJob, ProgressRisesToEveryFrameTracked) {
  const TrackRequest request = Request();
  std::vector<int64_t> seen;
  int64_t total = 0;
  TrackHooks hooks;
  hooks.progress = [&](int64_t done, int64_t all) {
    seen.push_back(done);
    total = all;
  };
  TrackResult result;
  ASSERT_EQ(RunTrack(request, hooks, result), "");
  ASSERT_EQ(result.frames.size(), clip_.truth.size());
  ASSERT_FALSE(seen.empty());
  // Equal neighbours pass too: progress may repeat a number but not fall back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), static_cast<int64_t>(clip_.truth.size()));
  EXPECT_EQ(total, static_cast<int64_t>(clip_.truth.size()));
}

TEST_F(TrackJob, CancelEndsTheJobWithoutATrack) {
  const TrackRequest request = Request();
  int asked = 0;
  TrackHooks hooks;
  // Says no 30 times and yes from the 31st on, so the cancel comes after the job has begun asking.
  hooks.cancelled = [&] { return ++asked > 30; };
  TrackResult result;
  EXPECT_EQ(RunTrack(request, hooks, result), "tracking cancelled");
  EXPECT_TRUE(result.frames.empty());
  // Fewer frames read than the clip has shows that the job stopped early.
  EXPECT_LT(result.framesRead, static_cast<int64_t>(clip_.truth.size()));
}

// Whatever is thrown inside the job (a library's exception from the tracker, the reader or a
// hook) ends it with one line and no track; the threads are joined and the process goes on.
TEST_F(TrackJob, AnythingThrownEndsTheJobWithOneLine) {
  const TrackRequest request = Request();
  const struct {
    const char* where;
    int progressCall;  // the hook throws on this call (the backward pass runs from the first)
    bool typed;        // a std::exception, else an int
  } cases[] = {
      {"at the first progress report", 1, true},
      {"while the backward pass runs", 5, true},
      {"an exception of no known type", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    int calls = 0;
    TrackHooks hooks;
    hooks.progress = [&](int64_t, int64_t) {
      if (++calls != c.progressCall) return;
      if (c.typed) throw std::runtime_error("OpenCV(4.6.0) imgwarp.cpp: error\nin warpAffine");
      throw 42;
    };
    TrackResult result;
    const std::string e = RunTrack(request, hooks, result);
    EXPECT_EQ(
        e, c.typed ? "the tracker failed: OpenCV(4.6.0) imgwarp.cpp: error" : "the tracker failed");
    EXPECT_TRUE(result.frames.empty());
  }
}

// A small box on a synthetic pattern, where the tracker once threw from inside OpenCV: the job
// ends with a track or with one line, never with the process.
TEST_F(TrackJob, ABoxAtTheSmallestSizeEndsTheJobEitherWay) {
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "testsrc=size=320x240:rate=25 -frames:v 30 -pix_fmt yuv420p '" +
                         Path("testsrc.mp4") + "'")
                            .c_str()),
            0);
  for (int64_t at : {0, 15}) {
    SCOPED_TRACE(at);
    TrackRequest r;
    r.input = Path("testsrc.mp4");
    r.at = at;
    r.x = 160;
    r.y = 120;
    r.boxWidth = r.boxHeight = 8;
    r.hold = true;
    TrackResult result;
    const std::string e = RunTrack(r, {}, result);
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    EXPECT_EQ(e.empty(), !result.frames.empty()) << e;
  }
}

}  // namespace
}  // namespace kvhost::track
