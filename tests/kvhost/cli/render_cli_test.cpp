// kvhost render end to end: the built tool on the built plug-in, run as a user runs it, on
// stills, sequences and a generated video; keyed values landing where they were keyed; presets;
// downsampling; and every bad input ending in one line, a non-zero exit and no partial file.
#include "tests/kvhost/cli/render_cli.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "kvhost/media/video.h"
#include "tests/support/test_images.h"

namespace kvhost::media {
namespace {

// Where the lens is in a "None" render: the alpha-weighted centroid, and the covered area.
struct Spot {
  // Zeroed because FindLens adds into them. x and y are in pixel indices, so a lens centred
  // between columns 31 and 32 reads 31.5; area is in pixels, with a half-transparent edge pixel
  // counting as about a half.
  double x = 0, y = 0, area = 0;
};
// One pass sums each pixel's index weighted by its alpha, then divides by the total weight. Colour
// plays no part, so the result means something only where the layer around the lens is
// transparent; on an opaque image it is just the middle of the picture.
Spot FindLens(const Image& image) {
  Spot s;
  for (int32_t y = 0; y < image.Height(); ++y)
    for (int32_t x = 0; x < image.Width(); ++x) {
      const double a = image.At(x, y).alpha / 255.0;
      s.x += a * x;
      s.y += a * y;
      s.area += a;
    }
  // A fully transparent image has no weight to divide by. It keeps 0, 0 with area 0, which a
  // caller sees as a wrong area and not as a NaN.
  if (s.area > 0) {
    s.x /= s.area;
    s.y /= s.area;
  }
  return s;
}

TEST_F(RenderCli, StillIsMagnifiedInsideTheLensAndUntouchedOutside) {
  const std::string in = Layer("in.png");
  const ToolRun r = Render({"-i", in, "-o", Path("out.tif"), "--set", "Center=32,24", "--set",
                            "Size=8", "--set", "Magnification=400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Image src = Read("in.png"), out = Read("out.tif");
  ASSERT_EQ(out.Width(), 64);
  ASSERT_EQ(out.Height(), 48);
  // Far from the lens the layer is as it was; near its edge it shows pixels from its middle.
  EXPECT_EQ(out.At(2, 2).red, src.At(2, 2).red);
  EXPECT_EQ(out.At(60, 45).blue, src.At(60, 45).blue);
  // Column 37 is 5 pixels right of the centre at 32. At 400% it shows the source about 5 / 4
  // pixels from the centre, near column 33. Layer makes red x * 4, so the source has 148 at column
  // 37 and 132 at column 33; the tolerance of 4 allows for one column of interpolation.
  EXPECT_NE(out.At(37, 24).red, src.At(37, 24).red);
  EXPECT_NEAR(out.At(37, 24).red, src.At(33, 24).red, 4);
}

TEST_F(RenderCli, SequenceFramesKeepTheirNumbers) {
  for (const char* n : {"f.0001.png", "f.0002.png", "f.0003.png"}) Layer(n);
  // The tool refuses an output folder that does not exist, as the bad input test checks, so the
  // test makes it first.
  std::filesystem::create_directories(Path("out"));
  // No --frames here: the frame numbers have to come from the files that match the input pattern.
  // Input and output use the two pattern spellings, %04d and ####, both four digits wide.
  const ToolRun r = Render(
      {"-i", Path("f.%04d.png"), "-o", Path("out/r.####.png"), "--set", "Blending Mode=None"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* n : {"out/r.0001.png", "out/r.0002.png", "out/r.0003.png"})
    EXPECT_EQ(Read(n).Width(), 64) << n;
}

TEST_F(RenderCli, VideoKeepsFrameCountRateAndAudio) {
  // Both generated sources would run on without end, so -t 1 is what stops them; one second at 10
  // frames a second gives the 10 frames counted below.
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i "
      "sine=frequency=440 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
      ShellQuote(Path("clip.mp4"));
  ASSERT_EQ(std::system(make.c_str()), 0);
  const ToolRun r = Render(
      {"-i", Path("clip.mp4"), "-o", Path("out.mp4"), "--set", "Center=32,24", "--set", "Size=12"});
  ASSERT_EQ(r.status, 0) << r.err;
  VideoInfo info;
  ASSERT_EQ(ProbeVideo(Path("out.mp4"), info), "");
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  // Compared as a quotient, since the same rate may be stored as 10/1 or 100/10; both divide to
  // exactly 10.
  EXPECT_EQ(double(info.rateNum) / info.rateDen, 10.0);
  EXPECT_TRUE(info.hasAudio);
  VideoReader reader;
  ASSERT_EQ(reader.Open(Path("out.mp4")), "");
  int frames = 0;
  // ReadFrame sets atEnd when there are no more frames, and that call's image is not counted. A
  // read error leaves the test through the ASSERT, so the loop cannot spin on a broken file.
  for (bool atEnd = false;;) {
    Image f;
    ASSERT_EQ(reader.ReadFrame(f, atEnd), "");
    if (atEnd) break;
    ++frames;
  }
  EXPECT_EQ(frames, 10);
}

// A job probes its video once, whatever it needs of it: --resume (the frames, the sizes to
// check the written ones against, the source) runs ffprobe no more often than a plain render.
TEST_F(RenderCli, AResumedVideoJobProbesItsInputOnce) {
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "testsrc=size=64x48:rate=10 -frames:v 12 -c:v libx264 -pix_fmt yuv420p " +
                         ShellQuote(Path("clip.mp4")))
                            .c_str()),
            0);
  std::filesystem::create_directories(Path("bin"));
  std::filesystem::create_directories(Path("out"));
  WriteBytes("bin/ffprobe",
             "#!/bin/sh\necho run >> \"$PROBE_LOG\"\nPATH=$REAL_PATH exec ffprobe \"$@\"\n");
  // Without the execute bit the search through PATH would pass over the script, and no run would
  // be counted.
  ASSERT_EQ(::chmod(Path("bin/ffprobe").c_str(), 0755), 0);
  // getenv gives null when PATH is unset, and a std::string must not be built from null, hence the
  // fallbacks to an empty string below.
  const char* path = std::getenv("PATH");
  const RunOptions counted = RunOptions().Set({{"PATH", Path("bin") + ":" + (path ? path : "")},
                                               {"REAL_PATH", path ? path : ""},
                                               {"PROBE_LOG", Path("probes.txt")}});
  // Renders the clip to numbered stills with the extra options and returns how many times ffprobe
  // was started. The script appends to its log, so the log of the previous call is removed first;
  // the stills stay, because --resume depends on them.
  auto probes = [&](std::vector<std::string> extra) {
    std::filesystem::remove(Path("probes.txt"));
    std::vector<std::string> args = {"-i", Path("clip.mp4"), "-o", Path("out/f.%02d.png")};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = Render(args, counted);
    EXPECT_EQ(r.status, 0) << r.err;
    // If ffprobe never ran there is no log; the stream then fails to open, the first getline fails
    // and the count is 0.
    std::ifstream log(Path("probes.txt"));
    int runs = 0;
    for (std::string line; std::getline(log, line);) ++runs;
    return runs;
  };
  // The baseline for the comparisons below. It must be above 0, or a script that was never reached
  // would let them all pass as 0 equal to 0.
  const int plain = probes({});
  EXPECT_GT(plain, 0);
  // The plain render wrote all 12 stills, so taking one away leaves exactly one for the first
  // resumed run.
  std::filesystem::remove(Path("out/f.05.png"));
  EXPECT_EQ(probes({"--resume"}), plain);  // one frame left to render
  EXPECT_EQ(probes({"--resume"}), plain);  // nothing left
  std::filesystem::remove_all(Path("out"));
  std::filesystem::create_directories(Path("out"));
  EXPECT_EQ(probes({"--resume"}), plain);  // nothing written yet
}

TEST_F(RenderCli, KeyedCentreMovesTheLensFrameByFrame) {
  const std::string in = Layer("in.png");
  const ToolRun r =
      Render({"-i", in, "-o", Path("a.%d.png"), "--frames", "0-4", "--set", "Blending Mode=None",
              "--set", "Size=5", "--set", "Center@0=10,10", "--set", "Center@4=50,30", "--set",
              "Shape@0=Circle", "--set", "Shape@2=Square"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int f = 0; f <= 4; ++f) {
    SCOPED_TRACE(f);
    // Between its keys Center moves 10 across and 5 down a frame, so frame 2 has it at 30, 20 and
    // the centroid is expected at 29.5, 19.5. The circle covers about 78.5 pixels and the square
    // 100; the tolerances of 6 and 8 keep the two ranges apart, so a shape that switches a frame
    // early or late fails.
    const Spot s = FindLens(Read("a." + std::to_string(f) + ".png"));
    // The lens centre sits half a pixel up and left of the control's position.
    EXPECT_NEAR(s.x, 10 + 10 * f - 0.5, 0.25);
    EXPECT_NEAR(s.y, 10 + 5 * f - 0.5, 0.25);
    // The popup holds: a circle of radius 5 before frame 2, a square of half side 5 from it.
    EXPECT_NEAR(s.area, f < 2 ? 3.14159 * 25 : 100, f < 2 ? 6 : 8);
  }
}

TEST_F(RenderCli, SavedPresetRendersLikeTheSameSettings) {
  const std::string in = Layer("in.png");
  const std::vector<std::string> sets = {
      "--set", "Shape=Square",      "--set", "Center@0=20,20", "--set",    "Center@2~inout=40,30",
      "--set", "Blending Mode=Hue", "--set", "Size=5",         "--frames", "0-2"};
  // With no -i or -o the tool only writes the preset, which the listing below confirms: no image
  // appears beside it.
  std::vector<std::string> save = {"--save-preset", Path("p.json")};
  save.insert(save.end(), sets.begin(), sets.end());
  ASSERT_EQ(Render(save).status, 0);
  ASSERT_EQ(Listing(), (std::vector<std::string>{"in.png", "p.json"}));

  std::vector<std::string> direct = {"-i", in, "-o", Path("d.%d.png")};
  direct.insert(direct.end(), sets.begin(), sets.end());
  ASSERT_EQ(Render(direct).status, 0);
  // Neither --set nor --frames is given, so both the settings and the three frames p.0 to p.2 have
  // to come from the preset.
  const ToolRun fromPreset = Render({"-i", in, "-o", Path("p.%d.png"), "--preset", Path("p.json")});
  ASSERT_EQ(fromPreset.status, 0) << fromPreset.err;
  for (int f = 0; f <= 2; ++f) {
    const std::string n = std::to_string(f) + ".png";
    EXPECT_TRUE(engine::SamePixels(Read("d." + n), Read("p." + n))) << f;
  }
  // The command line wins over the preset.
  ASSERT_EQ(Render({"-i", in, "-o", Path("o.png"), "--preset", Path("p.json"), "--frames", "1",
                    "--set", "Blending Mode=None"})
                .status,
            0);
  // The preset's Hue would leave this corner opaque like the input. With None it is transparent,
  // as the lens of size 5 is between 20,20 and 40,30 at frame 1. Overriding the range with one
  // frame is also what allows an output name without a pattern.
  EXPECT_EQ(Read("o.png").At(0, 0).alpha, 0);
}

TEST_F(RenderCli, DownsampleRendersTheSameFramingAtReducedSize) {
  const std::string in = Layer("in.png");
  const std::vector<std::string> sets = {
      "--set", "Blending Mode=None", "--set", "Center=32,24", "--set", "Size=10"};
  std::vector<std::string> full = {"-i", in, "-o", Path("full.png")};
  full.insert(full.end(), sets.begin(), sets.end());
  // The first ratio is horizontal and the second vertical: 64x48 becomes 32x12, and the centre
  // 32,24 becomes 16,6.
  std::vector<std::string> half = {"-i", in, "-o", Path("half.png"), "--downsample", "1/2x1/4"};
  half.insert(half.end(), sets.begin(), sets.end());
  ASSERT_EQ(Render(full).status, 0);
  const ToolRun r = Render(half);
  ASSERT_EQ(r.status, 0) << r.err;
  const Image reduced = Read("half.png");
  ASSERT_EQ(reduced.Width(), 32);
  ASSERT_EQ(reduced.Height(), 12);
  const Spot a = FindLens(Read("full.png")), b = FindLens(reduced);
  // The centre is divided per axis; the effect scales the size by the horizontal ratio alone,
  // so the lens stays round with half the radius.
  EXPECT_NEAR(b.x, 16 - 0.5, 0.25);
  EXPECT_NEAR(b.y, 6 - 0.5, 0.25);
  // Radius 10 becomes 5, so the area falls to 25/100. Had the vertical ratio shrunk the lens too,
  // it would be an ellipse with an eighth of the area.
  EXPECT_NEAR(b.area / a.area, 0.25, 0.03);
}

TEST_F(RenderCli, HelpListsEveryOptionAndThePluginsControls) {
  const ToolRun r = Kvhost({"help", "render", VIZOREL_PLUGIN_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  // Read as one paragraph: where a line breaks is not the point.
  std::string help;
  // Each run of whitespace becomes one space and leading whitespace is dropped, so a phrase is
  // found even where the help wraps it. The casts matter because isspace is undefined for a
  // negative char, which a byte outside ASCII can be.
  for (char c : r.out)
    if (!std::isspace(static_cast<unsigned char>(c)) || (!help.empty() && help.back() != ' '))
      help += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  for (const char* text :
       {"--input", "--output", "--set", "--frames", "--downsample", "--threads", "--preset",
        "--save-preset", "--quiet", "Blending Mode", "Luminosity",
        "Size & Feather To Magnification", "Resize Layer", "lengths follow the horizontal",
        "symbolic link", "130 or 143", "--quiet leaves it out",
        // What the controls mean, and why Link greys Resize Layer.
        "Size its radius", "in pixels of the full-resolution layer", "widens the lens outward",
        "Magnification is a percentage", "None shows the lens alone on a transparent layer",
        "the unmagnified layer shows through the lens's transparent parts",
        "acts only while Link is None", "greys Resize Layer",
        // Reproducible renders, precision and orientation.
        "--pixel-order", "raster order on one thread", "frames rendered before it",
        "computed in 8 bits", "keeps the input's own samples exactly", "EXIF Orientation",
        // Video: time, rotation, audio, one layer, a cut-off input, the encoders.
        "keeps its presentation time", "turned upright", "Opus for .webm", "union of those layers",
        "input ended at frame N of M", ".avi MPEG-4 part 2", ".mov ProRes 4444", "--codec", "--crf",
        "its first line says why"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

TEST_F(RenderCli, BadInputGetsOneLineAndLeavesNoFile) {
  const std::string in = Layer("in.png");
  // The signature is a real PNG one, so looking at the first bytes is not enough to refuse this
  // file.
  WriteBytes("corrupt.png", "\x89PNG\r\n\x1a\nthis is not the rest of a picture");
  WriteBytes("corrupt.mp4", "not a video at all");
  {
    Image wide(30000, 1);
    ASSERT_EQ(WriteImage(Path("wide.png"), wide), "");
  }
  // Frame 2 is left out on purpose, for the case that asks for frames 1-3.
  Layer("s.1.png");
  Layer("s.3.png");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
    // Defaulted so that just the cases needing another PATH or a time limit have to give it.
    RunOptions run = {};
  };
  const std::vector<Case> cases = {
      {"unreadable input", {"-i", Path("corrupt.png"), "-o", Path("o.png")}, "corrupt.png"},
      {"missing input", {"-i", Path("none.png"), "-o", Path("o.png")}, "no such file"},
      {"over the size limit", {"-i", Path("wide.png"), "-o", Path("o.png")}, "30000"},
      {"unwritable format", {"-i", in, "-o", Path("o.nosuchformat")}, "o.nosuchformat"},
      {"output folder missing", {"-i", in, "-o", Path("no/o.png")}, "does not exist"},
      {"missing frame",
       {"-i", Path("s.%d.png"), "-o", Path("o.%d.png"), "--frames", "1-3"},
       "missing input frame 2"},
      {"ffmpeg missing",
       {"-i", Path("corrupt.mp4"), "-o", Path("o.mp4")},
       "ffmpeg",
       RunOptions().Set("PATH", "/nonexistent")},
      {"ffmpeg failing", {"-i", Path("corrupt.mp4"), "-o", Path("o.mp4")}, "corrupt.mp4"},
      {"unknown control", {"-i", in, "-o", Path("o.png"), "--set", "Zoom=2"}, "Zoom"},
      {"bad value", {"-i", in, "-o", Path("o.png"), "--set", "Size=99999"}, "between 1 and 4000"},
      {"bad key frame", {"-i", in, "-o", Path("o.png"), "--set", "Size@-1=5"}, "Size@-1"},
      {"bad ease", {"-i", in, "-o", Path("o.png"), "--set", "Size@1~wobble=5"}, "ease"},
      {"keyed number given a word", {"-i", in, "-o", Path("o.png"), "--set", "Size@1=big"}, "big"},
      {"many frames to one image", {"-i", in, "-o", Path("o.png"), "--frames", "1-2"}, "one image"},
      {"bad downsample", {"-i", in, "-o", Path("o.png"), "--downsample", "2"}, "downsample"},
      {"missing preset",
       {"-i", in, "-o", Path("o.png"), "--preset", Path("none.json")},
       "none.json"},
      // FIFOs are refused, never waited on (`timeout`: a run that waits fails here).
      {"a FIFO as the video",
       {"-i", Path("fifo.mp4"), "-o", Path("o.mp4")},
       "fifo.mp4: is a FIFO (named pipe), not a video file",
       RunOptions().Timeout(20)},
      {"a FIFO as the image",
       {"-i", Path("fifo.png"), "-o", Path("o.png")},
       "fifo.png: is a FIFO (named pipe), not a regular file",
       RunOptions().Timeout(20)},
      {"a FIFO as the preset",
       {"-i", in, "-o", Path("o.png"), "--preset", Path("fifo.json")},
       "fifo.json: is a FIFO (named pipe), not a preset",
       RunOptions().Timeout(20)},
  };
  // Opening a FIFO to read blocks until something opens it to write, and nothing here does. They
  // are made before the listing is taken, so they count as files that were already there.
  for (const char* fifo : {"fifo.mp4", "fifo.png", "fifo.json"})
    ASSERT_EQ(::mkfifo(Path(fifo).c_str(), 0600), 0);
  const std::vector<std::string> before = Listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = Render(c.args, c.run);
    EXPECT_NE(r.status, 0);
    // One newline means one finished line: an empty message, a second line or a missing line end
    // would all fail.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Checked after each case, so a partial output or temporary file is blamed on the case that
    // left it.
    EXPECT_EQ(Listing(), before) << r.err;
  }
}

TEST_F(RenderCli, FramesWrittenBeforeAFailureStayIntact) {
  Layer("s.1.png");
  Layer("s.2.png");
  WriteBytes("s.3.png", "broken");
  const ToolRun r = Render({"-i", Path("s.%d.png"), "-o", Path("o.%d.png")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("s.3.png"), std::string::npos) << r.err;
  EXPECT_EQ(Read("o.1.png").Width(), 64);
  EXPECT_EQ(Read("o.2.png").Width(), 64);
  EXPECT_FALSE(std::filesystem::exists(Path("o.3.png")));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RenderCli, FlowingRenderGivesTheBytesOfOneFrameAtATime) {
  // Every frame differs: the lens travels across the layer, or magnifies more. Scatter's noise
  // follows the order in which frames and pixels are rendered, so its cases run the pixel
  // passes on one thread.
  for (int i = 1; i <= 24; ++i) Layer("s." + std::to_string(i) + ".png");
  const std::vector<std::string> travel = {"--set",           "Center@1=8,8", "--set",
                                           "Center@24=56,40", "--set",        "Size=14"};
  // One thread fixes the order of the pixels, so the noise can be compared byte for byte.
  std::vector<std::string> scatter = {
      "--set", "Scaling=Scatter", "--set", "Magnification=300", "--threads", "1"};
  scatter.insert(scatter.end(), travel.begin(), travel.end());
  std::vector<std::string> allThreads = {"--threads", "0"};
  allThreads.insert(allThreads.end(), travel.begin(), travel.end());
  // The lens overhangs the layer, which grows, and fades: an output rendered into again is
  // written whole.
  const std::vector<std::string> resized = {
      "--set", "Resize Layer=on", "--set", "Blending Mode=None", "--set", "Center=4,24",
      "--set", "Size=30",         "--set", "Opacity@1=100",      "--set", "Opacity@23=30"};
  // The 24 stills become the clip that the last two cases read.
  ASSERT_EQ(
      Render({"-i", Path("s.%d.png"), "-o", Path("clip.mp4"), "--frames-in-flight", "2"}).status,
      0);
  struct Case {
    const char* what;
    std::string input;
    std::string output;  // "%d" for a sequence
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"sequence to sequence, Scatter", Path("s.%d.png"), "o.%d.png", scatter},
      {"sequence to sequence, all threads", Path("s.%d.png"), "o.%d.png", allThreads},
      {"sequence to video, Scatter", Path("s.%d.png"), "o.mp4", scatter},
      {"video to video, layer resized", Path("clip.mp4"), "o.mp4", resized},
      {"video to sequence, Scatter", Path("clip.mp4"), "o.%d.png", scatter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files;
    for (const char* how : {"plain", "flowing"}) {
      std::filesystem::create_directories(Path(how));
      std::vector<std::string> args = {"-i", c.input, "-o", Path(how) + "/" + c.output};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      // The two runs differ in their folder and in this option alone: plain is given 2, flowing
      // keeps the tool's default.
      if (std::string(how) == "plain") args.insert(args.end(), {"--frames-in-flight", "2"});
      const ToolRun r = Render(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    size_t compared = 0;
    for (const auto& e : std::filesystem::directory_iterator(Path("plain"))) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(ReadBytes("plain/" + name), ReadBytes("flowing/" + name)) << name;
      ++compared;
    }
    // Guards against an empty comparison: with nothing in the plain folder the loop above would
    // check nothing and pass.
    EXPECT_EQ(compared, c.output.find("%d") != std::string::npos ? 24u : 1u);
    // The cases share these folders and the names in them. Stills left from one case would be
    // counted in the next, giving 25 files where a video case expects 1.
    std::filesystem::remove_all(Path("plain"));
    std::filesystem::remove_all(Path("flowing"));
  }
}

TEST_F(RenderCli, ALongSequenceStopsAtItsFirstBrokenFrame) {
  for (int i = 1; i <= 30; ++i) Layer("s." + std::to_string(i) + ".png");
  // Two broken frames, so that with 8 threads the later one may be met first; the error still has
  // to name frame 12.
  WriteBytes("s.12.png", "broken");
  WriteBytes("s.20.png", "broken too");
  const ToolRun r = Render({"-i", Path("s.%d.png"), "-o", Path("o.%d.png"), "--threads", "8"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("s.12.png"), std::string::npos) << r.err;
  // Frames 1 to 11 must be there and 12 to 30 must not, even the good ones after the break that
  // could have been rendered ahead.
  for (int i = 1; i <= 30; ++i)
    EXPECT_EQ(std::filesystem::exists(Path("o." + std::to_string(i) + ".png")), i < 12) << i;
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace kvhost::media
