// Random access into clips through the real ffmpeg: every frame asked for in any order, at any
// scale, is the one reading the file in order gives (its reduction exactly ReduceFrame's), the
// cache keeps to its budget, and the background fills it without pushing out what was asked.
#include "kvhost/media/clip_reader.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "kvhost/engine/downsample.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::media {
namespace {

using FramePtr = std::shared_ptr<const engine::Frame>;

// Checks ClipReader against references that do not come from it, and FrameCache on its own. Videos
// are encoded by ffmpeg in the scratch folder and decoded front to back with VideoReader; the
// resulting list is the truth that out-of-order requests are compared with. Sequences are written
// from computed cards, which can be drawn again for the comparison. The video tests need an ffmpeg
// that the shell can find, with the encoders they name.
class ClipReaderTest : public testing::ScratchDir {
 protected:
  // A moving test card with B-frames and a keyframe every `gop` frames.
  std::string MakeVideo(const std::string& name, const std::string& codec, int frames, int gop) {
    const std::string path = Path(name);
    // The test source has no end of its own, so -frames:v bounds it. The codec text is pasted in
    // as options, while the quotes keep the path one shell word.
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v " +
        std::to_string(frames) + " " + codec + " -g " + std::to_string(gop) + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  static std::vector<engine::Frame> ReadInOrder(const std::string& path) {
    std::vector<engine::Frame> frames;
    VideoReader reader;
    EXPECT_EQ(reader.Open(path), "");
    for (;;) {
      engine::Frame frame;
      bool atEnd = false;
      EXPECT_EQ(reader.ReadFrame(frame, atEnd), "");
      // Tested before the push, so the call that reports the end adds no frame.
      if (atEnd) break;
      frames.push_back(std::move(frame));
    }
    return frames;
  }
  // Every channel depends on the seed, so cards of different numbers differ. With seed 3 the pixel
  // at (2, 1) is red 21, green 16, blue 3, alpha 255.
  static engine::Frame Card(int32_t width, int32_t height, int seed) {
    engine::Frame f(width, height);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        f.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x * 9 + seed),
                                static_cast<uint8_t>(y * 7 + seed * 3), static_cast<uint8_t>(seed)};
    return f;
  }
};

TEST_F(ClipReaderTest, VideoFramesInAnyOrderAreTheFramesReadInOrder) {
  struct Case {
    const char* name;
    const char* codec;
  };
  // The cases vary container, codec, chroma sampling and the number of B-frames, all of which
  // affect how a decoder reaches a given frame.
  const Case cases[] = {
      {"h264.mp4", "-c:v libx264 -bf 3 -pix_fmt yuv420p"},
      {"h264.mkv", "-c:v libx264 -bf 2 -pix_fmt yuv444p"},
      {"vp9.webm", "-c:v libvpx-vp9 -deadline realtime -pix_fmt yuv420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a keyframe at least every 10 frames, a request such as 17 falls between keyframes and
    // cannot be decoded from its own packet alone.
    const std::string path = MakeVideo(c.name, c.codec, 48, 10);
    const std::vector<engine::Frame> truth = ReadInOrder(path);
    ASSERT_EQ(truth.size(), 48u);

    ClipReader clip;
    ASSERT_EQ(clip.Open(path), "");
    EXPECT_EQ(clip.Info().kind, MediaKind::Video);
    EXPECT_EQ(clip.Info().width, 96);
    // Compared as a ratio, so 25/1 and 25000/1000 both pass.
    EXPECT_EQ(clip.Info().rateNum, 25 * clip.Info().rateDen);
    ASSERT_EQ(clip.Count(), 48);
    // Jumps both ways, into the middle of a group of pictures, steps, repeats, the last frame.
    const int64_t order[] = {17, 3, 47, 0, 1, 30, 29, 10, 11};
    for (int64_t n : order) {
      // Each frame is asked for in full and then reduced, so a cache that confused the two scales
      // would return the wrong size. The height of 64 does not divide by 3, which brings in an
      // uneven edge.
      for (int32_t scale : {1, 3}) {
        FramePtr frame;
        ASSERT_EQ(clip.Get(n, scale, frame), "") << n;
        const engine::Frame& full = truth[static_cast<size_t>(n)];
        const engine::Frame expected =
            scale == 1 ? full : engine::ReduceFrame(full, engine::Downsample{scale, scale});
        EXPECT_TRUE(engine::SamePixels(*frame, expected)) << "frame " << n << " at 1/" << scale;
      }
    }
    FramePtr none;
    // Frame numbers start at 0, so 48 is the first one past the end.
    EXPECT_EQ(clip.Get(48, 1, none), "frame 48 is not in the clip (frames 0 to 47)");
  }
}

TEST_F(ClipReaderTest, SequenceFramesByNumberAndTheirErrors) {
  // The numbers leave gaps at 6 and 8, so a reader that took a number for a position in the list
  // would return the wrong card.
  for (int n : {3, 4, 5, 7}) {
    const Image frame(Card(20, 10, n));
    char name[32];
    std::snprintf(name, sizeof name, "shot.%03d.png", n);
    ASSERT_EQ(WriteImage(Path(name), frame), "");
  }
  // One pixel wider than the others. Open still succeeds and lists it; the mismatch is reported
  // when frame 9 itself is asked for.
  ASSERT_EQ(WriteImage(Path("shot.009.png"), Image(Card(21, 10, 9))), "");
  ClipReader clip;
  ASSERT_EQ(clip.Open(Path("shot.%03d.png")), "");
  EXPECT_EQ(clip.Info().kind, MediaKind::Sequence);
  EXPECT_EQ(clip.Info().numbers, (std::vector<int64_t>{3, 4, 5, 7, 9}));
  EXPECT_EQ(clip.Info().rateNum, 24);
  for (int n : {7, 3, 5}) {
    FramePtr frame;
    ASSERT_EQ(clip.Get(n, 1, frame), "");
    EXPECT_TRUE(engine::SamePixels(*frame, Card(20, 10, n))) << n;
  }
  FramePtr frame;
  // Frame 6 lies inside the stated range but has no file, so the range gives the first and last
  // numbers and does not promise every one between.
  EXPECT_EQ(clip.Get(6, 1, frame), "frame 6 is not in the clip (frames 3 to 9)");
  EXPECT_NE(clip.Get(9, 1, frame).find("shot.009.png is 21x10, the sequence's first frame 20x10"),
            std::string::npos);

  ClipReader missing;
  EXPECT_NE(missing.Open(Path("none.%03d.png")), "");
}

TEST_F(ClipReaderTest, TheCacheKeepsToItsBudgetAndTheBackgroundFillsOnlyFreeRoom) {
  const std::string path = MakeVideo("fill.mp4", "-c:v libx264 -pix_fmt yuv420p", 60, 12);
  const std::vector<engine::Frame> truth = ReadInOrder(path);
  // Bytes of one frame at scale 4: 96x64 becomes 24x16 at 4 bytes a pixel, 1536 in all. The budget
  // below is then 184320 bytes, and a full frame takes 24576.
  const size_t quarter = 24 * 16 * 4;
  // Half for the reductions of the whole clip, half for under four full frames.
  const size_t budget = 2 * 60 * quarter;
  ClipReader clip(budget);
  ASSERT_EQ(clip.Open(path), "");
  clip.SetFillScale(4);
  // A fixed seed gives the same requests in each run.
  std::mt19937 random(7);
  for (int i = 0; i < 12; ++i) {
    const int64_t n = static_cast<int64_t>(random() % 60);
    FramePtr frame;
    ASSERT_EQ(clip.Get(n, 1, frame), "");
    EXPECT_TRUE(engine::SamePixels(*frame, truth[static_cast<size_t>(n)])) << n;
    // Checked after each request, since twelve different full frames would need 294912 bytes and
    // older ones have to go.
    EXPECT_LE(clip.CachedBytes(), budget);
  }
  // Asked for last, so hot: the filling that follows never pushes it out.
  FramePtr last;
  ASSERT_EQ(clip.Get(33, 1, last), "");
  // The filling goes on in the background, so the test polls for it. The deadline turns a stalled
  // fill into a failed count below instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clip.CachedNumbers(4).size() < 60 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(clip.CachedBytes(), budget);
  EXPECT_EQ(clip.CachedNumbers(4).size(), 60u);
  const std::vector<int64_t> fullKept = clip.CachedNumbers(1);
  // All 60 reductions are in by now, so frame 33 has survived the whole fill at full size.
  EXPECT_NE(std::find(fullKept.begin(), fullKept.end(), 33), fullKept.end());
  for (int64_t n : clip.CachedNumbers(4)) {
    FramePtr reduced;
    ASSERT_EQ(clip.Get(n, 4, reduced), "");
    EXPECT_TRUE(engine::SamePixels(
        *reduced, engine::ReduceFrame(truth[static_cast<size_t>(n)], engine::Downsample{4, 4})))
        << n;
  }
}

// Drives the cache directly with keys of frame number and scale. The order of the calls matters,
// as each insertion depends on what the earlier ones left and on which entry was used last.
TEST(FrameCache, AheadTakesOnlyFreeRoomAndGoesFirst) {
  const auto frame = [](int32_t side) {
    return std::make_shared<const engine::Frame>(engine::Frame(side, side));
  };
  FrameCache cache(3 * 400);  // three 10x10 frames
  EXPECT_TRUE(cache.Insert({1, 1}, frame(10), FrameCache::Use::Asked));
  EXPECT_TRUE(cache.Insert({2, 1}, frame(10), FrameCache::Use::Ahead));
  EXPECT_TRUE(cache.Insert({3, 1}, frame(10), FrameCache::Use::Asked));
  EXPECT_FALSE(cache.Insert({4, 1}, frame(10), FrameCache::Use::Ahead));  // no free room
  // Frame 1 is older, but 2 goes first because it was stored ahead of need and not asked for.
  EXPECT_TRUE(cache.Insert({5, 1}, frame(10), FrameCache::Use::Asked));   // pushes out 2
  EXPECT_EQ(cache.Numbers(1), (std::vector<int64_t>{1, 3, 5}));
  ASSERT_TRUE(cache.Find({1, 1}));                                       // 1 is now the newest
  // The budget is shared between scales: a frame stored at scale 2 displaces one at scale 1.
  // Without the Find above, 1 would have been the oldest.
  EXPECT_TRUE(cache.Insert({6, 2}, frame(10), FrameCache::Use::Asked));  // pushes out 3
  EXPECT_EQ(cache.Numbers(1), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(cache.Numbers(2), (std::vector<int64_t>{6}));
  // A 20x20 frame takes 1600 bytes against a budget of 1200. It is refused outright, and the
  // unchanged byte count below shows that nothing was dropped to make room for it.
  EXPECT_FALSE(cache.Insert({7, 1}, frame(20), FrameCache::Use::Asked));  // above the budget
  EXPECT_EQ(cache.Bytes(), 3u * 400);
}

}  // namespace
}  // namespace kvhost::media
