// Video through the real ffmpeg: probe, read every frame, write back with rate and audio, the
// argb byte order, and the failures (ffmpeg missing or failing, output abandoned).
#include "kvhost/media/video.h"

#include <cstdlib>

#include "tests/support/scratch_dir.h"

namespace kvhost::media {
namespace {

// The program names outlive a single test, and one test points them at files that do not exist, so
// they are put back both before and after each test.
class Video : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    SetVideoPrograms("ffmpeg", "ffprobe");
  }
  void TearDown() override {
    SetVideoPrograms("ffmpeg", "ffprobe");
    ScratchDir::TearDown();
  }
  // One second of a 64x48 test card at 10 frames per second, with a sine tone.
  std::string MakeClip() {
    const std::string clip = Path("clip.mp4");
    // The command goes through the shell, hence the single quotes around the output path. Without
    // -nostdin ffmpeg could read from the test's own input.
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i "
        "sine=frequency=440 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
        clip + "'";
    // EXPECT and not ASSERT, since GoogleTest's fatal checks can only be used in functions
    // returning void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return clip;
  }
  // Reads until the end or the first error. The frame handed over together with atEnd is not a
  // picture and is left out. The caller has to check error as well, as the count alone cannot tell
  // a short clip from a failed read.
  static std::vector<Image> ReadAll(const std::string& path, std::string& error) {
    std::vector<Image> frames;
    VideoReader reader;
    error = reader.Open(path);
    bool atEnd = false;
    while (error.empty()) {
      Image frame;
      error = reader.ReadFrame(frame, atEnd);
      if (atEnd) break;
      frames.push_back(std::move(frame));
    }
    return frames;
  }
};

TEST_F(Video, ReadsAndWritesBackKeepingFramesRateAndAudio) {
  const std::string clip = MakeClip();
  VideoInfo info;
  ASSERT_EQ(ProbeVideo(clip, info), "");
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  // Cross-multiplied, so that 10/1 and 20/2 both pass as 10 frames per second.
  EXPECT_EQ(info.rateNum * 1, info.rateDen * 10);
  // AAC sound comes in whole packets, so the file need not last exactly one second.
  EXPECT_NEAR(info.durationSeconds, 1.0, 0.05);
  EXPECT_TRUE(info.hasAudio);

  std::string error;
  std::vector<Image> frames = ReadAll(clip, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(frames.size(), 10u);
  // The clip is yuv420p and carries no alpha; the reader has to deliver it as opaque.
  EXPECT_EQ(frames[0].At(0, 0).alpha, 255);

  for (const char* name : {"out.mp4", "out.mov"}) {
    SCOPED_TRACE(name);
    VideoWriter writer;
    // The last argument is the file whose audio goes into the output; the other tests pass an
    // empty string for a silent one. The rate is handed on as the fraction that was probed,
    // without rounding.
    ASSERT_EQ(writer.Open(Path(name), info.width, info.height, info.rateNum, info.rateDen, clip),
              "");
    for (const Image& f : frames) ASSERT_EQ(writer.WriteFrame(f), "");
    // The output can be probed only after Finish.
    ASSERT_EQ(writer.Finish(), "");
    VideoInfo back;
    ASSERT_EQ(ProbeVideo(Path(name), back), "");
    EXPECT_EQ(back.rateNum * 1, back.rateDen * 10);
    EXPECT_TRUE(back.hasAudio);
    EXPECT_EQ(ReadAll(Path(name), error).size(), 10u);
    EXPECT_EQ(error, "");
  }
  // The exact listing also shows that no temporary file stayed behind.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"clip.mp4", "out.mov", "out.mp4"}));
}

TEST_F(Video, BytesTravelAsAlphaRedGreenBlue) {
  // Four quadrants that a swapped byte order would recolour; ProRes 4444 keeps alpha.
  Image card(32, 32);
  // Alpha comes first: opaque red, green and blue, then white at about half alpha.
  const kv::Pixel8 colours[4] = {
      {255, 255, 0, 0}, {255, 0, 255, 0}, {255, 0, 0, 255}, {128, 255, 255, 255}};
  // Each quadrant is 16 pixels wide: at x = 20, y = 5 the index is 0 * 2 + 1, which is green.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) card.At(x, y) = colours[(y / 16) * 2 + x / 16];
  VideoWriter writer;
  ASSERT_EQ(writer.Open(Path("card.mov"), 32, 32, 25, 1, ""), "");
  ASSERT_EQ(writer.WriteFrame(card), "");
  ASSERT_EQ(writer.Finish(), "");
  std::string error;
  std::vector<Image> frames = ReadAll(Path("card.mov"), error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(frames.size(), 1u);
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    // Samples the middle of each quadrant, 8 pixels from its borders, where compression does not
    // mix in the neighbouring colour. Quadrant 2 is read at 8, 24.
    const kv::Pixel8 got = frames[0].At((q % 2) * 16 + 8, (q / 2) * 16 + 8);
    const kv::Pixel8 want = colours[q];
    // 10-bit 4:4:4 through YCbCr: a few steps of error.
    EXPECT_NEAR(got.alpha, want.alpha, 2);
    EXPECT_NEAR(got.red, want.red, 6);
    EXPECT_NEAR(got.green, want.green, 6);
    EXPECT_NEAR(got.blue, want.blue, 6);
  }
}

TEST_F(Video, FailuresAreOneLineAndLeaveNoFile) {
  // Two thousand equal bytes: the file exists, so the error has to come from ffprobe and not from
  // the check for a missing file.
  WriteBytes("garbage.mp4", std::string(2000, '\x42'));
  VideoInfo info;
  std::string e = ProbeVideo(Path("garbage.mp4"), info);
  EXPECT_NE(e.find("ffprobe failed"), std::string::npos) << e;
  EXPECT_NE(e.find("moov atom not found"), std::string::npos) << e;  // ffprobe's first line
  EXPECT_NE(ProbeVideo(Path("none.mp4"), info).find("no such file"), std::string::npos);

  Image frame(16, 16);
  {
    VideoWriter writer;  // abandoned midway: no output, no temporary file
    ASSERT_EQ(writer.Open(Path("abandoned.mp4"), 16, 16, 10, 1, ""), "");
    ASSERT_EQ(writer.WriteFrame(frame), "");
  }
  {
    VideoWriter writer;  // ffmpeg refuses the container: its reason comes back
    // ffmpeg is a process of its own, so its refusal may surface in any of the three calls. Each
    // one runs only if the last succeeded, which keeps the first error.
    std::string error = writer.Open(Path("out.nosuchformat"), 16, 16, 10, 1, "");
    if (error.empty()) error = writer.WriteFrame(frame);
    if (error.empty()) error = writer.Finish();
    EXPECT_NE(error.find("ffmpeg failed"), std::string::npos) << error;
    // ffmpeg's first line, which says why, not its last ("Invalid argument").
    EXPECT_NE(
        error.find("Unable to find a suitable output format for '" + Path("out.nosuchformat")),
        std::string::npos)
        << error;
    // The message must name the path that was asked for, not the temporary one.
    EXPECT_EQ(error.find("kvtmp"), std::string::npos) << error;
  }
  {
    VideoWriter writer;
    EXPECT_NE(writer.Open(Path("nofolder/out.mp4"), 16, 16, 10, 1, "").find("does not exist"),
              std::string::npos);
    // The same writer opens again after a failed Open. Frames must then have the size given here,
    // so the 8x8 one is refused.
    ASSERT_EQ(writer.Open(Path("size.mp4"), 16, 16, 10, 1, ""), "");
    EXPECT_NE(writer.WriteFrame(Image(8, 8)).find("frame is 8x8"), std::string::npos);
  }
  // Checked once the blocks have closed, because the writer of size.mp4 was never finished and
  // drops its output when destroyed.
  EXPECT_EQ(Listing(), std::vector<std::string>{"garbage.mp4"});

  SetVideoPrograms(Path("no-ffmpeg"), Path("no-ffprobe"));
  // The file has to exist, or the probe would stop at "no such file" before trying to run ffprobe.
  WriteBytes("clip.mp4", "x");
  e = ProbeVideo(Path("clip.mp4"), info);
  EXPECT_NE(e.find("cannot run"), std::string::npos) << e;
  VideoWriter writer;
  e = writer.Open(Path("out.mp4"), 16, 16, 10, 1, "");
  EXPECT_NE(e.find("is ffmpeg installed"), std::string::npos) << e;
  // This writer is still in scope, so the failed Open itself must have left nothing behind.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"clip.mp4", "garbage.mp4"}));
}

// The extension decides, whatever its case.
TEST(VideoPath, TellsVideoFromStills) {
  EXPECT_TRUE(IsVideoPath("a/clip.MP4"));
  EXPECT_TRUE(IsVideoPath("clip.mov"));
  EXPECT_FALSE(IsVideoPath("frame.0001.png"));
  EXPECT_FALSE(IsVideoPath("noext"));
}

}  // namespace
}  // namespace kvhost::media
