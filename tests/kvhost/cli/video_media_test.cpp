// kvhost render on video as users bring it, the clips made by ffmpeg in the test: frames that
// keep their presentation times across gaps, audio the output's container can hold, phone
// clips turned upright, odd sizes, one layer for a lens that resizes it from frame to frame, a
// cut-off input, and the encoder each extension gets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "kvhost/media/video.h"
#include "tests/kvhost/cli/render_cli.h"

namespace kvhost::media {
namespace {

class VideoMedia : public RenderCli {
 protected:
  void Ffmpeg(const std::string& arguments) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // What a command prints on stdout.
  static std::string Output(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
      ::pclose(p);
    }
    // Empty trailing fields (a container's tags) and line ends go.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ','))
      text.pop_back();
    return text;
  }
  // ffprobe's entries of the file, as "a,b,c" lines.
  std::string Probe(const std::string& name, const std::string& entries,
                    const std::string& streams = "") {
    return Output("ffprobe -v error " + (streams.empty() ? "" : "-select_streams " + streams) +
                  " -show_entries " + entries + " -of csv=p=0 " + ShellQuote(Path(name)));
  }
  // One checksum a frame as ffmpeg decodes it, in the order shown.
  std::vector<std::string> FrameSums(const std::string& name) {
    std::vector<std::string> sums;
    const std::string text = Output("ffmpeg -nostdin -loglevel error -i " + ShellQuote(Path(name)) +
                                    " -map 0:v -fps_mode passthrough -pix_fmt rgb24 -f framemd5 -");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 2));
    }
    return sums;
  }
  std::vector<Image> Frames(const std::string& name) {
    std::vector<Image> frames;
    VideoReader reader;
    EXPECT_EQ(reader.Open(Path(name)), "");
    for (bool atEnd = false;;) {
      Image f;
      if (!reader.ReadFrame(f, atEnd).empty() || atEnd) break;
      frames.push_back(std::move(f));
    }
    return frames;
  }
};

// Three seconds at 10 frames a second, frames 5 to 14 missing: the frame before the gap is shown
// until the frame after it, each at its own time, and sound and picture last as long as before.
TEST_F(VideoMedia, FramesKeepTheirTimesAcrossGaps) {
  Ffmpeg(
      "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=48000 -t 3 "
      "-vf \"select='not(between(n\\,5\\,14))'\" -fps_mode passthrough -c:v ffv1 -c:a flac " +
      ShellQuote(Path("gappy.mkv")));
  const ToolRun r = Render({"-i", Path("gappy.mkv"), "-o", Path("out.mkv"), "--codec", "ffv1",
                            "--set", "Magnification=100"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> in = FrameSums("gappy.mkv"), out = FrameSums("out.mkv");
  ASSERT_EQ(in.size(), 20u);
  ASSERT_EQ(out.size(), 30u);
  for (size_t k = 0; k < out.size(); ++k)
    EXPECT_EQ(out[k], in[k < 5 ? k : k < 15 ? 4 : k - 10]) << "frame at " << k / 10.0 << " s";
  for (const char* stream : {"v", "a"}) {
    const std::string duration = Probe("out.mkv", "stream_tags=DURATION", stream);
    EXPECT_EQ(duration.substr(0, 10), "00:00:03.0") << stream << " lasts " << duration;
  }

  // A range across the gap holds each frame as the whole render does, and is no cut-off input.
  const ToolRun part = Render({"-i", Path("gappy.mkv"), "-o", Path("part.mkv"), "--codec", "ffv1",
                               "--frames", "3-6", "--set", "Magnification=100"});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(part.err.find("input ended"), std::string::npos) << part.err;
  const std::vector<std::string> held = FrameSums("part.mkv");
  ASSERT_EQ(held.size(), 14u);
  for (size_t k = 0; k < held.size(); ++k)
    EXPECT_EQ(held[k], out[k + 3]) << "frame at " << k / 10.0 << " s of the range";
}

// Audio the container holds is copied; other audio is encoded in the container's own codec;
// where ffmpeg still fails, its first line says why, and the output is blamed, not a frame.
TEST_F(VideoMedia, AudioTheOutputCanHoldAndFfmpegsReasonWhenItFails) {
  for (const char* codec : {"aac", "ac3"})
    Ffmpeg(
        "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine -t 1 -c:v libx264 "
        "-pix_fmt yuv420p -c:a " +
        std::string(codec) + " " + ShellQuote(Path(std::string(codec) + ".mp4")));
  struct Case {
    const char* input;
    const char* output;
    const char* audio;
  } const cases[] = {
      {"aac.mp4", "out.webm", "opus"},
      {"ac3.mp4", "out.webm", "opus"},
      {"ac3.mp4", "out.mp4", "ac3"},
      {"ac3.mp4", "out.avi", "ac3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
    const ToolRun r = Render({"-i", Path(c.input), "-o", Path(c.output), "--set", "Size=10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(c.output, "stream=codec_name", "a"), c.audio);
    const double seconds = std::atof(Probe(c.output, "format=duration").c_str());
    EXPECT_NEAR(seconds, 1.0, 0.1);
  }
  const ToolRun r = Render({"-i", Path("aac.mp4"), "-o", Path("bad.webm"), "--codec", "mpeg4"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "kvhost: " + Path("bad.webm") +
                       ": ffmpeg failed (exit code 1): Only VP8 or VP9 or AV1 video and Vorbis or "
                       "Opus audio and WebVTT subtitles are supported for WebM.\n");
  EXPECT_TRUE(Leftovers().empty());
}

// A phone's clip stored sideways with a display matrix comes out upright, with no turn left to
// apply, and Center is where the user sees it.
TEST_F(VideoMedia, PhoneClipsAreTurnedUpright) {
  Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 0.5 -c:v libx264 -pix_fmt yuv420p " +
         ShellQuote(Path("stored.mp4")));
  Ffmpeg("-i " + ShellQuote(Path("stored.mp4")) + " -c copy -metadata:s:v:0 rotate=90 " +
         ShellQuote(Path("phone.mp4")));
  ASSERT_EQ(Probe("phone.mp4", "stream_side_data=rotation", "v"), "90");
  const ToolRun r = Render({"-i", Path("phone.mp4"), "-o", Path("out.mov"), "--set",
                            "Blending Mode=None", "--set", "Size=3", "--set", "Center=4,4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Probe("out.mov", "stream=width,height", "v"), "48,64");
  EXPECT_EQ(Probe("out.mov", "stream_side_data=rotation", "v"), "");
  const std::vector<Image> frames = Frames("out.mov");
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_GT(frames[0].At(4, 4).alpha, 200);
  for (auto [x, y] : {std::pair{0, 0}, {10, 4}, {4, 10}}) EXPECT_LT(frames[0].At(x, y).alpha, 10);
}

// H.264 gets 4:2:0, which every player plays, its odd sides padded with a note; the codecs that
// take any size keep it.
TEST_F(VideoMedia, OddSizesPlayEverywhere) {
  Ffmpeg("-f lavfi -i testsrc=size=65x49:rate=10 -t 0.3 -c:v ffv1 " + ShellQuote(Path("odd.mkv")));
  struct Case {
    const char* output;
    const char* stream;  // width,height,pixel format
    bool note;
  } const cases[] = {
      {"out.mp4", "66,50,yuv420p", true},
      {"out.webm", "65,49,yuv420p", false},
      {"out.avi", "65,49,yuv420p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const ToolRun r = Kvhost({"render", VIZOREL_PLUGIN_PATH, "-i", Path("odd.mkv"), "-o",
                              Path(c.output), "--set", "Size=5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(c.output, "stream=width,height,pix_fmt", "v"), c.stream);
    EXPECT_EQ(
        r.err.find("needs even sides: the 65x49 frames are written as 66x50") != std::string::npos,
        c.note)
        << r.err;
  }
}

// A lens that travels past both edges while Resize Layer grows the layer: a sequence keeps each
// frame's own size, a video gets their union with the input at one place in every frame.
TEST_F(VideoMedia, ALayerResizedFrameByFrameMakesOneVideoLayer) {
  const std::string layer = Layer("layer.png");
  const std::vector<std::string> setup = {"--frames", "0-9",           "--set", "Resize Layer=on",
                                          "--set",    "Size=10",       "--set", "Center@0=0,24",
                                          "--set",    "Center@9=64,24"};
  std::vector<std::string> args = {"-i", layer, "-o", Path("f.%d.png")};
  args.insert(args.end(), setup.begin(), setup.end());
  ASSERT_EQ(Render(args).status, 0);
  args[3] = Path("out.mkv");
  args.insert(args.end(), {"--codec", "ffv1"});
  const ToolRun r = Kvhost([&] {
    std::vector<std::string> a = {"render", VIZOREL_PLUGIN_PATH};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  ASSERT_EQ(r.status, 0) << r.err;
  // The union of the frames' layers, from the sequence's sizes and where each grew.
  int32_t left = 0, right = 64, width = 0;
  std::set<int32_t> widths;
  for (int i = 0; i <= 9; ++i) {
    const Image f = Read("f." + std::to_string(i) + ".png");
    widths.insert(f.Width());
    // The layer's own pixel at its top left tells where the input lies in the frame.
    int32_t origin = 0;
    while (origin < f.Width() && f.At(origin, 47).alpha == 0) ++origin;
    left = std::min(left, -origin);
    right = std::max(right, f.Width() - origin);
  }
  EXPECT_GT(widths.size(), 1u) << "the frames' layers differ";
  width = right - left;
  const std::vector<Image> frames = Frames("out.mkv");
  ASSERT_EQ(frames.size(), 10u);
  const Image source = Read("layer.png");
  for (const Image& f : frames) {
    ASSERT_EQ(f.Width(), width);
    ASSERT_EQ(f.Height(), 48);
    for (int32_t x : {0, 31, 63}) {
      const kv::Pixel8 a = f.At(x - left, 47), b = source.At(x, 47);
      EXPECT_EQ((std::vector<int>{a.alpha, a.red, a.green, a.blue}),
                (std::vector<int>{b.alpha, b.red, b.green, b.blue}))
          << "the input at one place, column " << x;
    }
  }
  EXPECT_NE(r.err.find("layer resized to " + std::to_string(width) + "x48, input at (" +
                       std::to_string(-left) + ",0)"),
            std::string::npos)
      << r.err;
}

// What decodes is rendered; a cut-off file says where it ended.
TEST_F(VideoMedia, ACutOffInputSaysWhereItEnded) {
  struct Case {
    const char* clip;
    const char* options;
  } const cases[] = {
      {"start.mp4", "-movflags +faststart"},  // the index up front lists all 30
      {"stream.mkv", ""},                     // the duration in the header says 3 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 3 -c:v libx264 -pix_fmt yuv420p -g 5 " +
           std::string(c.options) + " " + ShellQuote(Path(c.clip)));
    const std::string whole = ReadBytes(c.clip);
    WriteBytes(c.clip, whole.substr(0, whole.size() * 6 / 10));
    const ToolRun r = Render({"-i", Path(c.clip), "-o", Path("out.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find("kvhost: warning: " + Path(c.clip) + ": input ended at frame ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of 30\n", at), std::string::npos) << r.err;
  }
}

// The encoder per extension, one asked for by name, and the quality; bad ones are one line.
TEST_F(VideoMedia, EachExtensionItsEncoderOrTheOneAskedFor) {
  const std::string layer = Layer("layer.png");
  struct Case {
    const char* output;
    std::vector<std::string> options;
    const char* codec;
  } const cases[] = {
      {"a.mp4", {}, "h264"},
      {"a.mkv", {}, "h264"},
      {"a.mov", {}, "prores"},
      {"a.webm", {}, "vp9"},
      {"a.avi", {}, "mpeg4"},
      {"b.mp4", {"--codec", "libx265", "--crf", "30"}, "hevc"},
      {"b.mkv", {"--codec", "ffv1"}, "ffv1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"-i", layer, "-o", Path(c.output), "--frames", "0-2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = Render(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(c.output, "stream=codec_name", "v"), c.codec);
  }
  struct Refusal {
    std::vector<std::string> options;
    const char* says;
  } const refusals[] = {
      {{"--codec", "-y"}, "--codec -y: expected an ffmpeg encoder's name"},
      {{"--codec", "ffv1", "--crf", "10"}, "--crf: ffv1 takes no constant-rate quality"},
      {{"--crf", "99"}, "--crf"},
      {{"--codec", "nosuchencoder"}, "Unknown encoder 'nosuchencoder'"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {"-i", layer, "-o", Path("c.mp4"), "--frames", "0-2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = Render(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace kvhost::media
