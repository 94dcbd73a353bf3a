// The golden cases in-process, in both builds: the layer exactly as the effect receives it
// (input.argb), the arguments applied as kvhost render applies them, one frame through the
// host, and the output's checksum compared with the one recorded from expected.png. This is
// how the Windows build is held to the same pixels without an image library.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "tests/golden/golden_cases.h"
#include "tests/golden/golden_raw.h"
#include "tests/support/plugin_fixture.h"

namespace {

// "1/N" or "1/Nx1/M"; 0 when malformed.
int32_t Factor(const std::string& ratio) {
  if (ratio.rfind("1/", 0) != 0) return 0;
  int32_t n = 0;
  auto [end, ec] = std::from_chars(ratio.data() + 2, ratio.data() + ratio.size(), n);
  return ec == std::errc() && n > 0 ? n : 0;
}

class GoldenEffect : public PluginTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(GoldenEffect, MatchesTheRecordedPixels) {
  const std::string dir = GoldenRoot() + "/" + GetParam();
  GoldenPixels input;
  ASSERT_TRUE(ReadGoldenRaw(dir + "/input.argb", input)) << dir;
  std::ifstream summaryFile(dir + "/expected.txt");
  std::string expected;
  std::getline(summaryFile, expected);
  ASSERT_FALSE(expected.empty());

  ASSERT_EQ(host.Startup(), kv::ErrNone);
  ASSERT_EQ(host.DefineParams(), kv::ErrNone);
  const std::vector<std::string> args = ReadGoldenArgs(dir + "/args.txt");
  int32_t fx = 1, fy = 1;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--set") {
      const size_t eq = args[i + 1].find('=');
      ASSERT_NE(eq, std::string::npos) << args[i + 1];
      ASSERT_EQ(host.SetControl(args[i + 1].substr(0, eq), args[i + 1].substr(eq + 1)), "");
    } else if (args[i] == "--downsample") {
      const std::string& r = args[i + 1];
      const size_t x = r.find('x');
      fx = Factor(r.substr(0, x));
      fy = x == std::string::npos ? fx : Factor(r.substr(x + 1));
      ASSERT_GT(fx * fy, 0) << r;
    } else if (args[i] == "--threads") {
      host.SetThreads(std::stoi(args[i + 1]));
    } else {
      FAIL() << "argument this suite does not apply: " << args[i];
    }
  }
  // As kvhost render hands points over at reduced resolution.
  host.SetDownsample(1, uint32_t(fx), 1, uint32_t(fy));
  kvhost::Control* center = host.Controls().Find("Center");
  ASSERT_NE(center, nullptr);
  center->current.u.point.x = int32_t(std::round(center->current.u.point.x / double(fx)));
  center->current.u.point.y = int32_t(std::round(center->current.u.point.y / double(fy)));

  kv::ImageBuffer in{};
  in.data = reinterpret_cast<uint8_t*>(input.pixels.data());
  in.rowBytes = 4 * input.width;
  in.width = input.width;
  in.height = input.height;
  kvhost::FrameLayout layout;
  ASSERT_EQ(host.PrepareFrame(in, &layout), kv::ErrNone);
  GoldenPixels output;
  output.width = layout.width;
  output.height = layout.height;
  output.pixels.assign(size_t(layout.width) * layout.height, kv::Pixel8{0, 0, 0, 0});
  kv::ImageBuffer out{};
  out.data = reinterpret_cast<uint8_t*>(output.pixels.data());
  out.rowBytes = 4 * output.width;
  out.width = output.width;
  out.height = output.height;
  ASSERT_EQ(host.Render(in, out), kv::ErrNone);
  EXPECT_EQ(GoldenSummary(output), expected)
      << "regenerate with scripts/regenerate-goldens only if the change is meant";
  host.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenEffect, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return GoldenTestName(info.param); });

}  // namespace
