// One clip opened once and its views: what OpenClip finds of each kind (and refuses), and that
// the job's source, the random-access reader and the grey frames count a video's frames alike,
// as the frames a reading from the start gives, also where the container states no count.
#include "kvhost/media/clip.h"

#include <cstdlib>

#include "kvhost/media/clip_reader.h"
#include "kvhost/media/frame_files.h"
#include "kvhost/media/image_io.h"
#include "kvhost/track/grey_frames.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::media {
namespace {

class ClipTest : public testing::ScratchDir {
 protected:
  void Picture(const std::string& name, int32_t width, int32_t height) {
    EXPECT_EQ(WriteImage(Path(name), Image(width, height)), "") << name;
  }
  std::string Video(const std::string& name, const std::string& options) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=48x32:rate=10 " + options +
        " '" + Path(name) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return Path(name);
  }
};

TEST_F(ClipTest, EachKindIsFoundOnceAndBadOnesAreRefusedInOneLine) {
  Picture("still.png", 6, 4);
  for (const char* n : {"s.03.png", "s.04.png", "s.07.png"}) Picture(n, 8, 5);
  Video("clip.mp4", "-frames:v 9 -c:v libx264 -bf 2");
  struct Case {
    std::string path;
    std::vector<int64_t> frames;
    std::string error;  // a part of the line; empty: opens
    MediaKind kind;
    int32_t width, height;
    std::vector<int64_t> numbers;
    int64_t count;
  } cases[] = {
      {"still.png", {}, "", MediaKind::Still, 6, 4, {0}, 1},
      {"s.%02d.png", {}, "", MediaKind::Sequence, 8, 5, {3, 4, 7}, 3},
      {"s.%02d.png", {4, 7}, "", MediaKind::Sequence, 8, 5, {4, 7}, 2},
      {"s.%02d.png", {3, 5}, "missing input frame 5", MediaKind::Sequence, 0, 0, {}, 0},
      {"none.%02d.png", {}, "no frames found", MediaKind::Sequence, 0, 0, {}, 0},
      {"clip.mp4", {}, "", MediaKind::Video, 48, 32, {}, 9},
      {"gone.mp4", {}, "gone.mp4: no such file", MediaKind::Video, 0, 0, {}, 0},
      {"gone.png", {}, "gone.png", MediaKind::Still, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Clip clip;
    const std::string e = OpenClip(Path(c.path), clip, c.frames);
    if (!c.error.empty()) {
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
      EXPECT_EQ(e.find('\n'), std::string::npos) << e;
      continue;
    }
    ASSERT_EQ(e, "");
    EXPECT_EQ(clip.kind, c.kind);
    EXPECT_EQ(clip.width, c.width);
    EXPECT_EQ(clip.height, c.height);
    if (c.kind != MediaKind::Video) {
      EXPECT_EQ(clip.numbers, c.numbers);
    }
    EXPECT_EQ(clip.Count(), c.count);
  }
}

// Tracking from frame 2 on never opens frame 1, broken or not; from frame 1 on it names it.
TEST_F(ClipTest, GreyFramesOfASequenceOpenNothingBeforeTheirRange) {
  WriteBytes("s.01.png", "broken");
  for (const char* n : {"s.02.png", "s.03.png", "s.04.png"}) Picture(n, 8, 5);
  track::GreyFrameSource grey;
  ASSERT_EQ(grey.Open(Path("s.%02d.png"), 2, -1), "");
  EXPECT_EQ(grey.Count(), 3);
  EXPECT_EQ(grey.Width(), 8);
  track::GreyFrameSource all;
  EXPECT_NE(all.Open(Path("s.%02d.png"), 1, -1).find("s.01.png"), std::string::npos);
}

TEST_F(ClipTest, EveryViewCountsAVideosFramesAsAReadingFromTheStartDoes) {
  const std::string cases[] = {
      Video("steady.mp4", "-frames:v 12 -c:v libx264 -bf 2 -g 5"),
      // A variable rate in a container that states no frame count.
      Video("uneven.mkv",
            "-frames:v 12 -vf \"setpts='N/10/TB+if(gte(N,6),0.35/TB,0)'\" -fps_mode vfr "
            "-c:v libx264"),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    int64_t read = 0;
    VideoReader reader;
    ASSERT_EQ(reader.Open(path), "");
    engine::Frame frame;
    for (bool atEnd = false;;) {
      ASSERT_EQ(reader.ReadFrame(frame, atEnd), "");
      if (atEnd) break;
      ++read;
    }
    ASSERT_EQ(read, 12);

    Clip clip;
    ASSERT_EQ(OpenClip(path, clip), "");
    EXPECT_EQ(clip.Count(), read);
    VideoSource source;
    ASSERT_EQ(source.Open(clip.video), "");
    EXPECT_EQ(source.Count(), read);
    ClipReader random;
    ASSERT_EQ(random.Open(clip), "");
    EXPECT_EQ(random.Count(), read);
    track::GreyFrameSource grey;
    ASSERT_EQ(grey.Open(clip, 3, -1), "");
    EXPECT_EQ(grey.Count(), read - 3);
    int64_t handed = 0;
    track::GreyFrame g;
    for (bool atEnd = false;;) {
      ASSERT_EQ(grey.Next(g, atEnd), "");
      if (atEnd) break;
      ++handed;
    }
    EXPECT_EQ(handed, read - 3);
  }
}

}  // namespace
}  // namespace kvhost::media
