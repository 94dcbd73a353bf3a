// The farm's assembly without a cluster: frames a render left as a sequence put together into a
// video give what a render straight to that video gives — every frame, its timestamp and the
// sound — whether ffmpeg reads the files itself (numbers one after another) or kvhost pipes
// them in (any other list).
#include "kvhost/farm/assemble.h"

#include <cstdlib>

#include "tests/kvhost/cli/render_cli.h"

namespace kvhost::farm {
namespace {

class Assembling : public media::RenderCli {
 protected:
  // Each frame's or packet's timestamps and checksum, past ffmpeg's header lines.
  std::string Checksums(const std::string& file, const char* streams) {
    const std::string list = Path("sums.txt");
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i " + media::ShellQuote(file) +
                                " -map " + streams + " -c:a copy -f framemd5 " +
                                media::ShellQuote(list);
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string kept, all = ReadBytes("sums.txt");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      if (all[at] != '#') kept += all.substr(at, end - at + 1);
      at = end + 1;
    }
    return kept;
  }
};

TEST_F(Assembling, FramesAssembledAreTheFramesOfARenderInOneProcess) {
  const std::string clip = Path("clip.mp4");
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
      "sine=frequency=440:d=2.4 -t 2.4 -c:v libx264 -g 20 -pix_fmt yuv420p -c:a aac " +
      media::ShellQuote(clip);
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::filesystem::create_directories(Path("frames"));
  const std::vector<std::string> setup = {"--set",        "Size=10", "--set",
                                          "Center@0=5,5", "--set",   "Center@59=60,40"};
  auto render = [&](const std::string& output, const std::string& frames,
                    const media::EncodeOptions& encode = {}) {
    std::vector<std::string> args = {"-i", clip, "-o", Path(output)};
    if (!frames.empty()) args.insert(args.end(), {"--frames", frames});
    if (!encode.codec.empty())
      args.insert(args.end(), {"--codec", encode.codec, "--crf", std::to_string(encode.crf)});
    args.insert(args.end(), setup.begin(), setup.end());
    const media::ToolRun r = Render(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  render("frames/f.%06d.tif", "");
  media::VideoClip probed;
  ASSERT_EQ(media::OpenVideoClip(clip, probed), "");
  const media::VideoInfo& info = probed.info;

  struct Case {
    const char* what;
    std::string frames;  // --frames of the render in one process; empty: all of it
    std::vector<int64_t> numbers;
    bool sound;
    media::EncodeOptions encode;
  } cases[] = {
      {"one after another: ffmpeg reads the files", "", {}, true, {}},
      {"a stretch from the middle, its sound cut to it", "10-29", {}, true, {}},
      {"every other frame: piped in, and no sound", "0-58x2", {}, false, {}},
      {"the encoder asked for, as render takes it", "", {}, true, {"libx264", 34}},
  };
  for (int64_t f = 0; f < 60; ++f) cases[0].numbers.push_back(f);
  cases[3].numbers = cases[0].numbers;
  for (int64_t f = 10; f < 30; ++f) cases[1].numbers.push_back(f);
  for (int64_t f = 0; f < 60; f += 2) cases[2].numbers.push_back(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    render("single.mp4", c.frames, c.encode);
    farm::Assembly a;
    ASSERT_EQ(a.frames.Parse(Path("frames/f.%06d.tif")), "");
    a.ffmpegFrames = Path("frames/f.%06d.tif");
    a.numbers = c.numbers;
    a.width = 64;
    a.height = 48;
    a.output = Path("assembled.mp4");
    a.rateNum = info.rateNum;
    a.rateDen = info.rateDen;
    a.encode = c.encode;
    if (c.sound) {
      a.audioFrom = clip;
      ASSERT_TRUE(media::SoundUnderFrames(probed, c.numbers, a.audioSpan));
    }
    ASSERT_EQ(Assemble(a), "");
    EXPECT_EQ(Checksums(Path("assembled.mp4"), "0:v"), Checksums(Path("single.mp4"), "0:v"));
    if (c.sound) {
      EXPECT_EQ(Checksums(Path("assembled.mp4"), "0:a"), Checksums(Path("single.mp4"), "0:a"));
    }
  }

  // A frame that does not decode stops the assembly, and no output is left.
  std::filesystem::resize_file(Path("frames/f.000030.tif"), 300);
  farm::Assembly broken;
  ASSERT_EQ(broken.frames.Parse(Path("frames/f.%06d.tif")), "");
  broken.ffmpegFrames = Path("frames/f.%06d.tif");
  broken.numbers = cases[0].numbers;
  broken.width = 64;
  broken.height = 48;
  broken.output = Path("broken.mp4");
  broken.rateNum = 25;
  EXPECT_NE(Assemble(broken), "");
  EXPECT_FALSE(std::filesystem::exists(Path("broken.mp4")));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace kvhost::farm
