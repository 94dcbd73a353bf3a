// The golden cases end to end: kvhost render on each case's input.png with its args.txt must
// give expected.png exactly (no tolerance: the effect is deterministic and both builds compute
// bit-identical pixels). Also holds the library-free files the Windows suite reads to their PNGs.
#include "kvhost/engine/downsample.h"
#include "kvhost/media/image_io.h"
#include "tests/golden/golden_cases.h"
#include "tests/golden/golden_raw.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_images.h"

namespace kvhost::media {
namespace {

GoldenPixels Pixels(const engine::Frame& image) {
  GoldenPixels g;
  g.width = image.Width();
  g.height = image.Height();
  g.pixels.assign(image.Data(), image.Data() + size_t(g.width) * g.height);
  return g;
}

class GoldenCli : public testing::ScratchDir, public ::testing::WithParamInterface<std::string> {};

TEST_P(GoldenCli, RenderGivesExactlyTheExpectedImage) {
  const std::string dir = GoldenRoot() + "/" + GetParam();
  std::vector<std::string> args = {
      "render", VIZOREL_PLUGIN_PATH, "--quiet", "-i", dir + "/input.png", "-o", Path("out.png")};
  for (const std::string& a : ReadGoldenArgs(dir + "/args.txt")) args.push_back(a);
  const testing::ProgramRun r = testing::RunKvhost(args);
  ASSERT_EQ(r.status, 0) << r.err;

  Image out, expected;
  ASSERT_EQ(ReadImage(Path("out.png"), out), "");
  ASSERT_EQ(ReadImage(dir + "/expected.png", expected), "");
  ASSERT_EQ(out.Width(), expected.Width());
  ASSERT_EQ(out.Height(), expected.Height());
  int64_t differing = 0;
  std::string first;
  for (int32_t y = 0; y < out.Height(); ++y)
    for (int32_t x = 0; x < out.Width(); ++x) {
      const kv::Pixel8 a = out.At(x, y), b = expected.At(x, y);
      if (a == b) continue;
      if (differing++ == 0) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    }
  EXPECT_EQ(differing, 0) << "pixels differ, the first at " << first
                          << "; regenerate with scripts/regenerate-goldens only if meant";

  // The Windows suite's files say the same as the PNGs.
  std::ifstream summary(dir + "/expected.txt");
  std::string line;
  std::getline(summary, line);
  EXPECT_EQ(line, GoldenSummary(Pixels(expected)));
  engine::Downsample downsample;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--downsample") {
      ASSERT_EQ(engine::ParseDownsample(args[i + 1], downsample), "");
    }
  Image input;
  ASSERT_EQ(ReadImage(dir + "/input.png", input), "");
  GoldenPixels raw;
  ASSERT_TRUE(ReadGoldenRaw(dir + "/input.argb", raw));
  EXPECT_EQ(GoldenSummary(raw), GoldenSummary(Pixels(engine::ReduceFrame(input, downsample))));
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenCli, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return GoldenTestName(info.param); });

}  // namespace
}  // namespace kvhost::media
