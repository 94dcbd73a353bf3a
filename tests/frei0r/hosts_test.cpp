// The filter in the real hosts: ffmpeg's frei0r filter, melt (MLT) and gst-launch-1.0 each give
// exactly the minimal host's bytes on the same frames, raw RGBA in and out (PNG in for melt),
// with no YUV step anywhere; bad values are clamped or refused (taking the default, so MLT's
// instances agree), never a crash, each said once; MLT's slices pass through; a preset's keys
// are followed in ffmpeg and GStreamer; an effect that crashes while loading is refused with
// one line. A host that is not installed skips its tests, saying so.
//
// ffmpeg 5.1 hands frei0r filters a frame whose rows are padded to a multiple of 64 bytes as if
// they were packed, so frames that are not a multiple of 16 pixels wide come out sheared (its
// bug, not the filter's, which says so): the other ffmpeg cases use widths that are multiples
// of 16.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "tests/frei0r/support.h"

namespace frei0r_test {
namespace {

constexpr int W = 64;
constexpr int H = 48;

class RealHost : public kvhost::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
#ifdef VIZOREL_FILTER_SANITIZED
    GTEST_SKIP() << "the filter is built with sanitizers, which ffmpeg, melt and GStreamer "
                    "cannot load; the linux preset runs these";
#endif
    for (int i = 0; i < 3; ++i) frames_.push_back(PatternFrame(W, H, i));
  }
  std::string JoinedFrames() const {
    std::string all;
    for (const Rgba& f : frames_) all.append(f.begin(), f.end());
    return all;
  }
  void WriteRawFrames(const std::string& name) const {
    const std::string all = JoinedFrames();
    WriteFile(Path(name), Rgba(all.begin(), all.end()));
  }
  ProgramRun Host(const std::vector<std::string>& argv,
                  std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = HostEnvironment(dir_.string());
    for (const auto& [key, value] : extraEnv) env[key] = value;
    return RunProgram(argv, env, dir_.string());
  }
  // melt on a loaded machine now and then loses its consumer's threads before the first frame:
  // it either ends at once with status 0, having written no frame and called no filter, or
  // waits for them for ever with only its main thread left (seen a few times in a hundred
  // full-suite runs on two cores, never when run alone). Such a run is run again, up to twice,
  // and said so.
  ProgramRun HostMelt(const std::vector<std::string>& argv) {
    ProgramRun r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::filesystem::remove(Path("out.rgba"));
      r = Host(argv);
      const bool nothing = r.status == 0 && ReadFile(Path("out.rgba")).empty();
      const bool stuck = r.status == TimedOutStatus && ReadFile(Path("out.rgba")).empty();
      if (!nothing && !stuck) break;
      std::fprintf(stderr, "melt %s; running it again\n",
                   nothing ? "wrote no frame and exited 0" : "hung before its first frame");
    }
    return r;
  }
  // The frames a host wrote, compared one by one with what the minimal host gives.
  void ExpectFrames(const std::string& name, const std::vector<Rgba>& expected) {
    const std::string bytes = ReadFile(Path(name));
    const size_t frameBytes = size_t{W} * H * 4;
    ASSERT_EQ(bytes.size(), expected.size() * frameBytes) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
      const Rgba got(bytes.begin() + i * frameBytes, bytes.begin() + (i + 1) * frameBytes);
      EXPECT_EQ(Difference(expected[i], got, W), "") << "frame " << i;
    }
  }
  std::vector<Rgba> Expected(const std::vector<Setting>& settings) {
    return RenderInMinimalHost(frames_, W, H, settings);
  }
  // melt's input: the frames as a numbered PNG sequence, and a profile of their size.
  void WriteMeltInput() {
    for (size_t i = 0; i < frames_.size(); ++i) {
      WritePng(Path("frame000" + std::to_string(i) + ".png"), frames_[i], W, H);
    }
    const std::string profile =
        "description=test\nframe_rate_num=25\nframe_rate_den=1\nwidth=" + std::to_string(W) +
        "\nheight=" + std::to_string(H) +
        "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
        "display_aspect_num=4\ndisplay_aspect_den=3\ncolorspace=709\n";
    WriteFile(Path("profile"), Rgba(profile.begin(), profile.end()));
  }
  std::vector<std::string> Melt(const std::string& melt, const std::vector<std::string>& filter,
                                const std::string& realTime = "-1") {
    // pixbuf reads the sequence one image a frame; the avformat consumer writes raw RGBA.
    std::vector<std::string> argv = {
        melt,         "-quiet", "-profile", "profile", "pixbuf:frame%04d.png",
        "begin=1000", "ttl=1",  "out=2",    "-filter", "frei0r.vizorel"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    argv.insert(argv.end(), {"-consumer", "avformat:out.rgba", "f=rawvideo", "pix_fmt=rgba",
                             "real_time=" + realTime});
    return argv;
  }
  std::vector<std::string> Ffmpeg(const std::string& ffmpeg, const std::string& params) {
    return {ffmpeg,     "-v",
            "error",    "-y",
            "-f",       "rawvideo",
            "-pix_fmt", "rgba",
            "-s",       std::to_string(W) + "x" + std::to_string(H),
            "-r",       "25",
            "-i",       "in.rgba",
            "-vf",      "frei0r=vizorel:" + params,
            "-f",       "rawvideo",
            "-pix_fmt", "rgba",
            "out.rgba"};
  }
  std::vector<std::string> Gst(const std::string& gst, const std::vector<std::string>& props) {
    std::vector<std::string> argv = {gst,
                                     "-q",
                                     "filesrc",
                                     "location=in.rgba",
                                     "!",
                                     "rawvideoparse",
                                     "width=" + std::to_string(W),
                                     "height=" + std::to_string(H),
                                     "format=rgba",
                                     "framerate=25/1",
                                     "!",
                                     "frei0r-filter-vizorel"};
    argv.insert(argv.end(), props.begin(), props.end());
    argv.insert(argv.end(), {"!", "filesink", "location=out.rgba"});
    return argv;
  }

  std::vector<Rgba> frames_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

#define NEED(var, program)                                                                \
  const std::string var = FindProgram(program);                                           \
  if (var.empty())                                                                        \
  GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it); the " \
               << "filter is not tried in that host"

const std::vector<Setting> Mixed = {
    Text("shape", "square"),       Number("center-x", 0.3),   Number("center-y", 0.6),
    Number("magnification", 0.25), Number("size-share", 0.2), Number("feather-share", 0.05),
    Number("opacity", 0.9),        Text("scaling", "soft"),   Text("blending-mode", "multiply"),
};

TEST_F(RealHost, FfmpegGivesTheMinimalHostsBytes) {
  NEED(ffmpeg, "ffmpeg");
  WriteRawFrames("in.rgba");
  // Positional, in the filter's parameter order.
  const ProgramRun r = Host(Ffmpeg(ffmpeg, "square|0.3|0.6|0.25|none|0.2|0.05|0.9|soft|multiply"));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectFrames("out.rgba", Expected(Mixed));
}

TEST_F(RealHost, MeltGivesTheMinimalHostsBytesWithAKeyframedValue) {
  NEED(melt, "melt");
  WriteMeltInput();
  const ProgramRun r =
      HostMelt(Melt(melt, {"shape=square", "center-x=0.3", "center-y=0.6",
                           "magnification=0=0.125;2=0.375", "size-share=0.2", "feather-share=0.05",
                           "opacity=0.9", "scaling=soft", "blending-mode=multiply"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Rgba> expected;
  for (int i = 0; i < 3; ++i) {
    std::vector<Setting> s = Mixed;
    s[3] = Number("magnification", 0.125 + 0.125 * i);  // MLT's linear keys
    expected.push_back(RenderInMinimalHost({frames_[i]}, W, H, s)[0]);
  }
  ExpectFrames("out.rgba", expected);
}

// MLT renders with several threads at once, each with an instance of its own (real_time=-4:
// four): the instances share the filter's pool and take turns at the engine, and every frame
// keeps its own values.
TEST_F(RealHost, MeltWithFourRenderingThreadsGivesTheSameBytes) {
  NEED(melt, "melt");
  WriteMeltInput();
  const ProgramRun r =
      HostMelt(Melt(melt, {"magnification=0=0.125;2=0.375", "blending-mode=0=hue;1=darken"}, "-4"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Rgba> expected;
  const char* modes[] = {"hue", "darken", "darken"};
  for (int i = 0; i < 3; ++i) {
    expected.push_back(RenderInMinimalHost(
        {frames_[i]}, W, H,
        {Number("magnification", 0.125 + 0.125 * i), Text("blending-mode", modes[i])})[0]);
  }
  ExpectFrames("out.rgba", expected);
}

TEST_F(RealHost, GstreamerGivesTheMinimalHostsBytes) {
  NEED(gst, "gst-launch-1.0");
  WriteRawFrames("in.rgba");
  // Any warning (a refused property, a negotiation fallback) fails the run.
  const ProgramRun r = Host(Gst(gst, {"shape=square", "center-x=0.3", "center-y=0.6",
                                      "magnification=0.25", "size-share=0.2", "feather-share=0.05",
                                      "opacity=0.9", "scaling=soft", "blending-mode=multiply"}),
                            {{"G_DEBUG", "fatal-warnings"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectFrames("out.rgba", Expected(Mixed));
}

// GStreamer makes and drops a 640x480 instance of the filter to read its defaults before the
// real one: it renders with the effect's defaults all the same.
TEST_F(RealHost, GstreamerDefaultsAreTheEffectsAtAnySize) {
  NEED(gst, "gst-launch-1.0");
  WriteRawFrames("in.rgba");
  const ProgramRun r = Host(Gst(gst, {}), {{"G_DEBUG", "fatal-warnings"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectFrames("out.rgba", Expected({}));
}

// The same values in the minimal host, and the defaults of an instance made at GStreamer's
// throwaway size: no default depends on the frame's size.
TEST(FilterValues, BadValuesAreClampedOrRefusedAndDefaultsIgnoreTheSize) {
  const Rgba frame = PatternFrame(W, H);
  Instance i(Filter(), W, H);
  i.Set(Number("magnification", 7));
  i.Set(Number("size", -3));
  i.Set(Number("center-x", std::numeric_limits<double>::quiet_NaN()));
  i.Set(Number("center-y", std::numeric_limits<double>::infinity()));
  i.Set(Text("blending-mode", "sparkle"));
  i.Set(Text("shape", "(-"));
  i.Set(Text("scaling", "soft"));
  i.Set(Text("scaling", ""));  // an empty field: ffmpeg's way of giving nothing
  EXPECT_EQ(i.GetNumber("magnification"), 1);
  EXPECT_EQ(i.GetNumber("size"), 0);
  EXPECT_EQ(i.GetNumber("center-x"), 0.5);
  EXPECT_EQ(i.GetNumber("center-y"), 1);
  EXPECT_EQ(i.GetText("blending-mode"), "Normal");
  EXPECT_EQ(i.GetText("shape"), "Circle");
  EXPECT_EQ(i.GetText("scaling"), "Soft");
  const std::vector<Setting> same = {Number("magnification", 1), Number("size", 0),
                                     Number("center-y", 1), Text("scaling", "soft")};
  EXPECT_EQ(Difference(RenderInMinimalHost({frame}, W, H, same)[0], i.Update(frame), W), "");

  // A refused value takes the default, not what the instance had: instances on MLT's threads
  // each have a history of their own, and must render one frame alike.
  Instance had(Filter(), W, H);
  had.Set(Number("magnification", 0.5));
  had.Set(Text("blending-mode", "hue"));
  had.Set(Number("magnification", std::numeric_limits<double>::quiet_NaN()));
  had.Set(Text("blending-mode", "sparkle"));
  EXPECT_EQ(had.GetNumber("magnification"), 0.125);
  EXPECT_EQ(had.GetText("blending-mode"), "Normal");

  Instance small(Filter(), W, H), throwaway(Filter(), 640, 480);
  for (const f0r_param_info_t& p : Filter().Params()) {
    if (p.type == F0R_PARAM_DOUBLE) {
      EXPECT_EQ(small.GetNumber(p.name), throwaway.GetNumber(p.name)) << p.name;
    } else {
      EXPECT_EQ(small.GetText(p.name), throwaway.GetText(p.name)) << p.name;
    }
  }
}

// Installed without the effect beside it, the filter refuses to start, with one line naming
// what is missing, rather than failing frame by frame.
using FilterAlone = kvhost::testing::ScratchDir;
TEST_F(FilterAlone, RefusesToStartWithoutTheEffectBesideIt) {
  const std::string alone = Path("vizorel.so");
  std::filesystem::copy_file(VIZOREL_FILTER_PATH, alone);
  ::testing::internal::CaptureStderr();
  std::string error;
  const std::unique_ptr<Plugin> plugin = Plugin::Load(alone, &error);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plugin, nullptr);
  EXPECT_NE(error.find("f0r_init refused"), std::string::npos) << error;
  EXPECT_EQ(said, "vizorel: the effect it runs, Vizorel.kvx, must sit beside the filter: " +
                      Path("Vizorel.kvx") + ": no such file\n");
}

// Out of [0, 1]: clamped. Not a number, or a text that names no choice: refused, the value kept
// and one line on stderr. Each host hands these over its own way.
TEST_F(RealHost, BadValuesAreClampedOrRefusedInEveryHost) {
  const std::vector<Setting> clamped = {Number("magnification", 1), Number("size", 0)};
  if (const std::string ffmpeg = FindProgram("ffmpeg"); !ffmpeg.empty()) {
    WriteRawFrames("in.rgba");
    // ffmpeg passes NaN and numbers out of range on; it refuses "inf" and text itself.
    ProgramRun r = Host(Ffmpeg(ffmpeg, "hexagon|nan|0.5|7|none|-3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"hexagon\" is not one of Circle, Square; took the default, Circle"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("center-x: not a number; took the default, 0.5"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("magnification: 7 is outside 0 to 1; took 1 = 20000 %"), std::string::npos)
        << r.err;
    ExpectFrames("out.rgba", Expected(clamped));
    r = Host(Ffmpeg(ffmpeg, "circle|abc"));
    EXPECT_EQ(r.status, 1) << "ffmpeg's own refusal, not a crash: " << r.err;
  }
  if (const std::string melt = FindProgram("melt"); !melt.empty()) {
    WriteMeltInput();
    // MLT passes anything on, a text where a number belongs as 0.
    const ProgramRun r = HostMelt(
        Melt(melt, {"magnification=7", "size=-3", "center-x=nan", "blending-mode=sparkle"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("blending-mode: \"sparkle\" is not one of"), std::string::npos) << r.err;
    ExpectFrames("out.rgba", Expected(clamped));
  }
  if (const std::string gst = FindProgram("gst-launch-1.0"); !gst.empty()) {
    WriteRawFrames("in.rgba");
    // GStreamer itself refuses numbers out of [0, 1] (a warning, the old value kept, exit 0).
    const ProgramRun r =
        Host(Gst(gst, {"magnification=7", "size=0", "center-x=nan", "blending-mode=sparkle"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("out of range for property 'magnification'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("blending-mode: \"sparkle\" is not one of"), std::string::npos) << r.err;
    ExpectFrames("out.rgba", Expected({Number("size", 0)}));
  }
}

// VIZOREL_THREADS that is not a number of threads is refused with one line, once, and the
// frames render on one thread per core.
TEST_F(RealHost, ABadThreadCountIsRefusedWithOneLine) {
  NEED(ffmpeg, "ffmpeg");
  WriteRawFrames("in.rgba");
  for (const char* threads : {"abc", "0", "100000", "4x"}) {
    SCOPED_TRACE(threads);
    const ProgramRun r = Host(Ffmpeg(ffmpeg, "square|0.3|0.6|0.25|none|0.2|0.05|0.9|soft|multiply"),
                              {{"VIZOREL_THREADS", threads}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              std::string("vizorel: VIZOREL_THREADS=\"") + threads +
                  "\": expected a whole number from 1 to 1024; one thread per core instead\n");
    ExpectFrames("out.rgba", Expected(Mixed));
  }
}

// With the filter's threads property set, MLT builds the instance for a slice of the frame and
// calls it on every slice at once, each with a pointer into the one frame. A lens cannot be
// drawn from one slice, so the filter passes frames through and says why.
TEST_F(RealHost, MeltSlicesPassThroughUnchanged) {
  NEED(melt, "melt");
  WriteMeltInput();
  const ProgramRun r = HostMelt(Melt(melt, {"threads=2", "magnification=0.25"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "slices of a frame"), 1u) << r.err;  // once, for every instance
  const std::string bytes = ReadFile(Path("out.rgba"));
  const size_t frameBytes = size_t{W} * H * 4;
  ASSERT_EQ(bytes.size(), 3 * frameBytes);
  // The first slice of the first frame may finish before its sibling shows the slicing.
  for (size_t i = 1; i < 3; ++i) {
    const Rgba got(bytes.begin() + i * frameBytes, bytes.begin() + (i + 1) * frameBytes);
    EXPECT_EQ(Difference(frames_[i], got, W), "") << "frame " << i;
  }
}

// A value MLT computes as NaN (a keyframe of nan) on frames that several rendering threads share
// out: every instance takes the default, whatever it rendered before, so the frames agree.
TEST_F(RealHost, MeltInstancesAgreeOnARefusedValue) {
  NEED(melt, "melt");
  frames_.clear();
  for (int i = 0; i < 8; ++i) frames_.push_back(PatternFrame(W, H, i));
  WriteMeltInput();
  std::vector<std::string> argv =
      Melt(melt, {"magnification=0=0.375;3=0.375;4=nan", "size-share=0.3"}, "-4");
  argv[7] = "out=7";
  const ProgramRun r = HostMelt(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("magnification: not a number; took the default, 0.125"), std::string::npos)
      << r.err;
  std::vector<Rgba> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back(RenderInMinimalHost(
        {frames_[i]}, W, H,
        {Number("magnification", i < 4 ? 0.375 : 0.125), Number("size-share", 0.3)})[0]);
  }
  ExpectFrames("out.rgba", expected);
}

// ffmpeg 5.1 shears frames whose width is not a multiple of 16: the filter says so, once.
TEST_F(RealHost, FfmpegIsToldOfAWidthItShears) {
  NEED(ffmpeg, "ffmpeg");
  const std::string line = "this 40-pixel-wide frame comes out sheared";
  for (const auto& [width, lines] : std::vector<std::pair<int, size_t>>{{40, 1}, {48, 0}}) {
    WriteFile(Path("in.rgba"), PatternFrame(width, 8));
    std::vector<std::string> argv = Ffmpeg(ffmpeg, "circle");
    argv[9] = std::to_string(width) + "x8";
    const ProgramRun r = Host(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "comes out sheared"), lines) << width << ": " << r.err;
    if (lines) {
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
  }
}

// An effect beside the filter that crashes while it loads: found out in a child process, and
// the host is refused the filter with one line rather than killed.
TEST_F(RealHost, AnEffectThatCrashesWhileLoadingIsRefusedWithOneLine) {
  const std::filesystem::path built = std::filesystem::path(VIZOREL_FILTER_PATH).parent_path();
  std::filesystem::create_directory(Path("corrupt"));
  for (const char* file : {"vizorel.so", "vizorel-probe"}) {
    std::filesystem::copy_file(built / file, Path(std::string("corrupt/") + file));
  }
  Rgba bytes;
  {
    const std::string effect = ReadFile(VIZOREL_PLUGIN_PATH);
    bytes.assign(effect.begin(), effect.end());
  }
  std::mt19937 random(1);
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random());
  WriteFile(Path("corrupt/Vizorel.kvx"), bytes);
  const std::string said = "crashed (SIGSEGV) while loading (tried in a process of its own";

  ::testing::internal::CaptureStderr();
  std::string error;
  EXPECT_EQ(Plugin::Load(Path("corrupt/vizorel.so"), &error), nullptr);
  const std::string minimal = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(minimal, "\n"), 1u) << minimal;
  EXPECT_NE(minimal.find(said), std::string::npos) << minimal;

  if (const std::string ffmpeg = FindProgram("ffmpeg"); !ffmpeg.empty()) {
    WriteRawFrames("in.rgba");
    const ProgramRun r = Host(Ffmpeg(ffmpeg, "circle"), {{"FREI0R_PATH", Path("corrupt")}});
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.status, 128) << "ffmpeg refused the filter rather than dying: " << r.err;
    EXPECT_EQ(Count(r.err, "vizorel:"), 1u) << r.err;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

// A kvhost preset's keys, followed in ffmpeg (milliseconds, 25 frames a second) and GStreamer
// (seconds; keys-rate 50, so its three frames take keys 0, 2 and 4): each frame is kvhost
// render's frame of that number, with the preset and the filter's other values.
TEST_F(RealHost, PresetKeysAreFollowedInFfmpegAndGstreamer) {
  const std::string preset =
      R"({"kvhostPreset": 1, "controls": [
           {"name": "Center", "keys": [{"frame": 0, "value": "10,10"}, {"frame": 4, "value": "50,30"}]},
           {"name": "Magnification", "keys": [{"frame": 0, "value": "200"}, {"frame": 4, "value": "400", "ease": "in"}]}]})";
  WriteBytes("keys.json", preset);
  const Rgba still = frames_[0];
  frames_ = {still, still, still};
  WritePng(Path("still.png"), still, W, H);
  const ProgramRun k =
      RunProgram({KVHOST_PATH, "render", VIZOREL_PLUGIN_PATH, "-i", "still.png", "-o", "k.%04d.png",
                  "--frames", "0-4", "--preset", "keys.json", "--set", "Size=12.8", "--quiet"},
                 {}, dir_.string());
  ASSERT_EQ(k.status, 0) << k.err;
  auto kvhostFrames = [&](std::vector<int> numbers) {
    std::vector<Rgba> out;
    for (int n : numbers) out.push_back(ReadPng(Path("k.000" + std::to_string(n) + ".png")));
    return out;
  };
  if (const std::string ffmpeg = FindProgram("ffmpeg"); !ffmpeg.empty()) {
    WriteRawFrames("in.rgba");
    // Positional: keys is the eleventh parameter (ffmpeg makes an empty number 0).
    const ProgramRun r = Host(
        Ffmpeg(ffmpeg, "circle|0.5|0.5|0.125|none|0.2|0|1|standard|normal|" + Path("keys.json")));
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectFrames("out.rgba", kvhostFrames({0, 1, 2}));
  }
  if (const std::string gst = FindProgram("gst-launch-1.0"); !gst.empty()) {
    WriteRawFrames("in.rgba");
    const ProgramRun r =
        Host(Gst(gst, {"size-share=0.2", "keys=" + Path("keys.json"), "keys-rate=50"}),
             {{"G_DEBUG", "fatal-warnings"}});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectFrames("out.rgba", kvhostFrames({0, 2, 4}));
  }
}

// A preset that cannot be read is one line, once; the frames render with the parameters.
TEST(FilterValues, ABadPresetIsOneLineAndTheLensIsNotKeyed) {
  const Rgba frame = PatternFrame(W, H);
  const std::string missing = std::filesystem::temp_directory_path() / "no-such-keys.json";
  Instance i(Filter(), W, H);
  i.Set(Number("magnification", 0.25));
  ::testing::internal::CaptureStderr();
  i.Set(Text("keys", missing));
  const Rgba first = i.Update(frame, 0), second = i.Update(frame, 0.04);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(said, "\n"), 1u) << said;
  EXPECT_NE(said.find("vizorel: keys: " + missing), std::string::npos) << said;
  const Rgba unkeyed = RenderInMinimalHost({frame}, W, H, {Number("magnification", 0.25)})[0];
  EXPECT_EQ(Difference(unkeyed, first, W), "");
  EXPECT_EQ(Difference(unkeyed, second, W), "");
}

}  // namespace
}  // namespace frei0r_test
