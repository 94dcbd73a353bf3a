// A render in pieces: a video read from any frame on gives the pixels a reading from the start
// gives, whatever the container (frame count stated, packets only, rough seeks, a variable
// rate); `render --frames A-B` of a video to a video keeps the sound under those frames; and
// `--resume` renders again exactly the frames an earlier run did not leave complete.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "kvhost/media/video.h"
#include "tests/kvhost/cli/render_cli.h"

namespace kvhost::media {
namespace {

namespace fs = std::filesystem;

// 90 frames at 30000/1001 per second with a key frame every 40 and B-frames, so pieces start
// on key frames and between them; silent for 1.5 s, then a tone.
constexpr int64_t ClipFrames = 90;

class Chunks : public RenderCli {
 protected:
  // As Render, with the closing line of what was written.
  ToolRun RenderSaying(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"render", VIZOREL_PLUGIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return Kvhost(all);
  }
  static std::string FrameName(int64_t f) {
    char text[32];
    std::snprintf(text, sizeof text, "out/f.%04lld.png", static_cast<long long>(f));
    return text;
  }
  std::string MakeClip(const std::string& name = "clip.mp4") {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=30000/1001 -f "
        "lavfi -i \"aevalsrc=if(gte(t\\,1.5)\\,0.5*sin(2*PI*440*t)\\,0):s=48000:d=3.003\" "
        "-t 3.003 -c:v libx264 -g 40 -bf 3 -pix_fmt yuv420p -c:a aac " +
        ShellQuote(Path(name));
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Path(name);
  }
  std::string Remux(const std::string& from, const std::string& name) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i " + ShellQuote(from) +
                                " -c copy " + ShellQuote(Path(name));
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Path(name);
  }
  // 60 frames at 30 per second with half a second missing after frame 29.
  std::string MakeVariableRateClip() {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=30 -vf "
        "\"setpts='if(lt(N,30),N,N+15)/30/TB'\" -fps_mode passthrough -frames:v 60 -c:v libx264 "
        "-g 20 -pix_fmt yuv420p " +
        ShellQuote(Path("vfr.mp4"));
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Path("vfr.mp4");
  }
  static std::vector<engine::Frame> ReadFrom(const std::string& path, int64_t first, size_t most,
                                             std::string& error, bool* seeked = nullptr) {
    std::vector<engine::Frame> frames;
    VideoReader reader;
    VideoReadOptions options;
    options.firstFrame = first;
    error = reader.Open(path, options);
    if (seeked != nullptr) *seeked = reader.Seeked();
    while (error.empty() && frames.size() < most) {
      engine::Frame f;
      bool atEnd = false;
      error = reader.ReadFrame(f, atEnd);
      if (atEnd) break;
      frames.push_back(std::move(f));
    }
    return frames;
  }
  // Mono 8 kHz samples of a file's sound.
  std::vector<int16_t> Sound(const std::string& path) {
    const std::string raw = Path("sound.raw");
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i " + ShellQuote(path) +
                                " -map 0:a -ac 1 -ar 8000 -f s16le " + ShellQuote(raw);
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = ReadBytes("sound.raw");
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  static double Loudness(const std::vector<int16_t>& s, double from, double to) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = static_cast<size_t>(from * 8000); i < s.size() && i < to * 8000; ++i, ++n)
      sum += double(s[i]) * s[i];
    return n == 0 ? 0 : std::sqrt(sum / n) / 32768;
  }
  // A file's identity and time: a frame that was kept is never written again.
  std::pair<ino_t, int64_t> Stamp(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
};

TEST_F(Chunks, VideoReadFromAnyFrameGivesTheFramesOfAWholeReading) {
  const std::string mp4 = MakeClip(), vfr = MakeVariableRateClip();
  std::string error;
  // The remuxed files hold the same coded frames, so one whole reading serves all three.
  const std::vector<engine::Frame> clip = ReadFrom(mp4, 0, SIZE_MAX, error);
  ASSERT_EQ(error, "");
  const std::vector<engine::Frame> varying = ReadFrom(vfr, 0, SIZE_MAX, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(static_cast<int64_t>(clip.size()), ClipFrames);
  ASSERT_EQ(varying.size(), 60u);
  struct Case {
    const char* what;
    std::string path;
    const std::vector<engine::Frame>& whole;
    bool seeks;  // the reader must get there by seeking, not by decoding from the start
  } cases[] = {
      {"mp4: a frame count the constant rate accounts for", mp4, clip, true},
      {"Matroska: no frame count, the packets' times", Remux(mp4, "clip.mkv"), clip, true},
      {"MPEG-TS: seeks land on a later key frame", Remux(mp4, "clip.ts"), clip, false},
      {"a variable rate", vfr, varying, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto frames = static_cast<int64_t>(c.whole.size());
    // Between key frames, after B-frames; and the last.
    for (int64_t first : {int64_t{31}, frames - 1}) {
      SCOPED_TRACE("from frame " + std::to_string(first));
      bool seeked = false;
      const std::vector<engine::Frame> part = ReadFrom(c.path, first, 3, error, &seeked);
      ASSERT_EQ(error, "");
      ASSERT_EQ(part.size(), std::min<size_t>(3, static_cast<size_t>(frames - first)));
      for (size_t k = 0; k < part.size(); ++k)
        EXPECT_TRUE(engine::SamePixels(part[k], c.whole[static_cast<size_t>(first) + k]))
            << "frame " << first + static_cast<int64_t>(k);
      // Frame 31 comes before the first key frame after frame 0: read from the start.
      if (first > 40) {
        EXPECT_TRUE(seeked || !c.seeks);
      }
    }
    ReadFrom(c.path, frames, 1, error);
    EXPECT_NE(error.find("no frame " + std::to_string(frames) + "; the video holds " +
                         std::to_string(frames) + " (0 to " + std::to_string(frames - 1) + ")"),
              std::string::npos)
        << error;
  }
}

TEST_F(Chunks, VideoRangeToAVideoKeepsTheSoundUnderIt) {
  const std::string clip = MakeClip();
  // Frames 30-59 run from 1.001 s to 2.002 s: silent up to the source's 1.5 s, then the tone.
  ToolRun r = Render({"-i", clip, "-o", Path("part.mp4"), "--frames", "30-59"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  VideoClip part;
  ASSERT_EQ(OpenVideoClip(Path("part.mp4"), part), "");
  VideoInfo info = part.info;
  EXPECT_EQ(part.Count(), 30);
  EXPECT_EQ(int64_t{info.rateNum} * 1001, int64_t{info.rateDen} * 30000);
  ASSERT_TRUE(info.hasAudio);
  const std::vector<int16_t> sound = Sound(Path("part.mp4"));
  EXPECT_NEAR(sound.size() / 8000.0, 1.001, 0.03);
  EXPECT_LT(Loudness(sound, 0.0, 0.45), 0.01);
  EXPECT_GT(Loudness(sound, 0.55, 0.95), 0.2);

  // Frames that are not one stretch have no sound to go with them.
  r = Render({"-i", clip, "-o", Path("steps.mp4"), "--frames", "0-20x2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("not one range of frames, so " + Path("steps.mp4") + " is written without sound"),
      std::string::npos)
      << r.err;
  ASSERT_EQ(ProbeVideo(Path("steps.mp4"), info), "");
  EXPECT_FALSE(info.hasAudio);
}

TEST_F(Chunks, VideoFramesOutOfOrderOrPastTheEndAreRefused) {
  const std::string clip = MakeClip();
  fs::create_directories(Path("out"));
  ToolRun r = Render({"-i", clip, "-o", Path("out/f.%04d.png"), "--frames", "20,10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a video's frames are read in order; list them ascending"),
            std::string::npos)
      << r.err;
  r = Render({"-i", clip, "-o", Path("out/f.%04d.png"), "--frames", "95-99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no frame 95; the video holds 90 (0 to 89)"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(Path("out")));
}

TEST_F(Chunks, ResumeRendersAgainOnlyWhatIsNotCompleteAndValid) {
  const std::string clip = MakeClip();
  fs::create_directories(Path("out"));
  const std::vector<std::string> job = {"-i",       clip,   "-o",    Path("out/f.%04d.png"),
                                        "--frames", "0-29", "--set", "Size=12"};
  ToolRun r = Render(job);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<int64_t, std::string> rendered;
  for (int64_t f = 0; f < 30; ++f) rendered[f] = ReadBytes(FrameName(f));
  struct Damage {
    int64_t frame;
    const char* what;
    std::function<void(const std::string&)> apply;
  } damages[] = {
      {3, "missing", [](const std::string& p) { fs::remove(p); }},
      {7, "cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {11, "not an image", [](const std::string& p) { std::ofstream(p) << "not a PNG"; }},
      {20, "another size",
       [&](const std::string& p) {
         fs::copy_file(Layer("small.png", 10, 10), p, fs::copy_options::overwrite_existing);
       }},
  };
  for (const Damage& d : damages) d.apply(Path(FrameName(d.frame)));
  std::map<int64_t, std::pair<ino_t, int64_t>> before;
  for (int64_t f = 0; f < 30; ++f)
    if (f != 3 && f != 7 && f != 11 && f != 20) before[f] = Stamp(Path(FrameName(f)));

  std::vector<std::string> resumed = job;
  resumed.push_back("--resume");
  r = RenderSaying(resumed);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 frames (3 to 20)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("26 frames were already complete"), std::string::npos) << r.err;
  for (const Damage& d : damages)
    EXPECT_EQ(ReadBytes(FrameName(d.frame)), rendered[d.frame]) << d.what;
  for (const auto& [f, stamp] : before)
    EXPECT_EQ(Stamp(Path(FrameName(f))), stamp) << "frame " << f;

  r = Render(resumed);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(Chunks, ResumeHoldsFramesToTheSizeThePluginStates) {
  // A resized layer: the kept frames are 84x84, not the 96x64 of their input.
  for (int f = 1; f <= 4; ++f) Layer("in." + std::to_string(f) + ".png", 96, 64);
  fs::create_directories(Path("out"));
  const std::vector<std::string> job = {
      "-i",    Path("in.%d.png"), "-o",    Path("out/f.%d.png"), "--set",   "Resize Layer=on",
      "--set", "Size=40",         "--set", "Blending Mode=None", "--resume"};
  ToolRun r = Render(job);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Read("out/f.2.png").Width(), 84);
  fs::copy_file(Path("in.2.png"), Path("out/f.2.png"), fs::copy_options::overwrite_existing);
  r = RenderSaying(job);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("wrote " + Path("out/f.%d.png") + ": 1 frame, 84x84"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("3 frames were already complete"), std::string::npos) << r.err;

  // A video output is kept or rendered whole.
  const std::string clip = MakeClip();
  const std::vector<std::string> video = {"-i",       clip,  "-o",      Path("out.mp4"),
                                          "--frames", "0-9", "--resume"};
  ASSERT_EQ(Render(video).status, 0);
  const auto stamp = Stamp(Path("out.mp4"));
  r = RenderSaying(video);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("nothing to do, all 10 frames are already complete"), std::string::npos)
      << r.err;
  EXPECT_EQ(Stamp(Path("out.mp4")), stamp);
  fs::resize_file(Path("out.mp4"), fs::file_size(Path("out.mp4")) / 2);
  ASSERT_EQ(Render(video).status, 0);
  VideoClip out;
  ASSERT_EQ(OpenVideoClip(Path("out.mp4"), out), "");
  EXPECT_EQ(out.Count(), 10);
}

}  // namespace
}  // namespace kvhost::media
