// The preview and kvhost render are one frame flow: the same settings, set through the preview's
// API and given to the real tool as the command line the preview prints, give the same bytes at
// full resolution and reduced, and meet the same output limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kvhost/core/text.h"
#include "kvhost/media/image_io.h"
#include "kvhost/serve/image_codec.h"
#include "kvhost/serve/preview.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::serve {
namespace {

using ToolRun = kvhost::testing::ProgramRun;

class RenderMatchesPreview : public kvhost::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
  }
  // Odd sizes, so the reduced blocks at the edges are partial; alpha varies, so the reduction's
  // weighting shows.
  void UseLayer(int32_t width, int32_t height) {
    media::Image layer(width, height);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        layer.At(x, y) = kv::Pixel8{
            static_cast<uint8_t>(96 + (x * 7 + y * 3) % 160), static_cast<uint8_t>(x * 255 / width),
            static_cast<uint8_t>(y * 255 / height), static_cast<uint8_t>((x ^ y) * 5)};
    ASSERT_EQ(media::WriteImage(Path("in.png"), layer), "");
    media::Image read;
    ASSERT_EQ(media::ReadImage(Path("in.png"), read), "");
    preview_.SetImage(std::move(read), Path("in.png"));
  }
  // The preview's command line, run by the real tool in the scratch folder.
  ToolRun RenderByCommandLine(const std::string& extra) {
    std::string line = preview_.CommandLine();
    const std::string head = "kvhost render ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    line = ShellWord(KVHOST_PATH) + " render " + line.substr(head.size());
    return kvhost::testing::RunShell(line + " --quiet" + extra,
                                     kvhost::testing::RunOptions().In(dir_.string()));
  }

  Preview preview_{2};
};

struct Setup {
  const char* name;
  std::vector<std::pair<const char*, const char*>> sets;
};

// Centres off the middle whose coordinates the factors do not divide. In the first, a
// division truncated rather than rounded moves the lens 1/65536 pixel, which changes bytes at
// every scale; the second grows the layer, so the origin is scaled too.
const Setup Setups[] = {
    {"SoftLensOverTheLayer",
     {{"Center", "37.9,81.1"},
      {"Size", "60"},
      {"Magnification", "275"},
      {"Feather", "5"},
      {"Scaling", "Soft"}}},
    {"ResizedLayerMultiplied",
     {{"Center", "3.7,100.2"},
      {"Size", "40"},
      {"Resize Layer", "on"},
      {"Blending Mode", "Multiply"}}},
};

void PrintTo(const Setup& setup, std::ostream* out) { *out << setup.name; }

class SameBytes : public RenderMatchesPreview, public ::testing::WithParamInterface<Setup> {};

TEST_P(SameBytes, AtFullAndReducedResolution) {
  UseLayer(203, 117);
  for (const auto& [name, value] : GetParam().sets)
    ASSERT_EQ(preview_.Set(name, value), "") << name;
  for (const int32_t scale : {1, 2, 4, 8}) {
    SCOPED_TRACE("at 1/" + std::to_string(scale));
    EncodedFrame shown;
    ASSERT_EQ(preview_.Render(0, scale, false, shown), "");
    const ToolRun r =
        RenderByCommandLine(scale == 1 ? "" : " --downsample 1/" + std::to_string(scale));
    ASSERT_EQ(r.status, 0) << r.err;
    media::Image rendered, fromPreview;
    ASSERT_EQ(media::ReadImage(Path("out.png"), rendered), "");
    const std::string_view png(reinterpret_cast<const char*>(shown.png.data()), shown.png.size());
    ASSERT_EQ(DecodeImage(png, {}, fromPreview), "");
    EXPECT_EQ(rendered.Width(), shown.width);
    EXPECT_TRUE(engine::SamePixels(rendered, fromPreview));
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, SameBytes, ::testing::ValuesIn(Setups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderMatchesPreview, BothRefuseAnOutputOverTheOneLimit) {
  // The widest lens, magnified the most, on a layer it overhangs, with Resize Layer on: an
  // output of about 10000 x 10000 pixels, within the side limit but over 2^26 pixels.
  UseLayer(64, 64);
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, const char*>>{{"Size", "4000"},
                                                        {"Feather", "1000"},
                                                        {"Magnification", "20000"},
                                                        {"Resize Layer", "on"}})
    ASSERT_EQ(preview_.Set(name, value), "") << name;
  EncodedFrame shown;
  const std::string e = preview_.Render(0, 1, false, shown);
  EXPECT_NE(e.find("at most 67108864 pixels"), std::string::npos) << e;
  const ToolRun r = RenderByCommandLine("");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
}

}  // namespace
}  // namespace kvhost::serve
