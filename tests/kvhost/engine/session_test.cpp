// The engine's Session on the real built effect: a setup is refused whole, the command line it
// gives back reproduces it, and the frame calls refuse what they cannot render. The frames
// themselves are held to kvhost render's bytes in tests/kvhost/serve and tests/kvhost/cli.
#include "kvhost/engine/session.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kvhost/engine/preset.h"

namespace kvhost::engine {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(session_.Start(VIZOREL_PLUGIN_PATH), ""); }
  std::string ValueOf(const char* name) {
    for (const Control& c : session_.Controls().Controls())
      if (ShownName(c) == name) return ValueText(c);
    return "<none>";
  }
  Session session_{1};
};

TEST_F(SessionTest, ABadKeyIsRefusedBeforeAnyFrameAndTheSetupStays) {
  ASSERT_EQ(session_.Set("Size", "50"), "");
  Animation bad(session_.Lookup());
  ASSERT_EQ(bad.AddSetting("Size@0=10"), "");
  ASSERT_EQ(bad.AddSetting("Size@5~in=99999"), "");
  const std::string e = session_.SetAnimation(bad);
  EXPECT_NE(e.find("--set \"Size@5~in=99999\": Size must be between 1 and 4000"), std::string::npos)
      << e;
  ASSERT_EQ(session_.GetAnimation().Tracks().size(), 1u);
  EXPECT_EQ(session_.GetAnimation().Tracks()[0].keys[0].value, "50");
  EXPECT_EQ(ValueOf("Size"), "50");

  Preset preset(session_.Lookup());
  preset.downsample = "1/3";
  preset.threads = 2;
  ASSERT_EQ(preset.animation.AddSetting("Size=zero"), "");
  EXPECT_NE(session_.Apply(preset).find("Size=zero"), std::string::npos);
  EXPECT_EQ(session_.GetDownsample(), Downsample{});
  EXPECT_EQ(session_.Threads(), 1);
}

// A preset's values are judged when the session takes it; the message names the preset and
// the key, shows the value as it was meant (a double past 10^57, a uint64), and quotes no more
// than a line's worth of it.
TEST_F(SessionTest, APresetsBadValueIsThePresetsError) {
  const struct {
    std::string controls;
    std::string says;
  } cases[] = {
      {R"({"name": "Size", "value": 1e308})",
       "the preset: Size must be between 1 and 4000, got 1e+308"},
      {R"({"name": "Size", "value": 18446744073709551615})",
       "the preset: Size must be between 1 and 4000, got 18446744073709551615"},
      {R"({"name": "Size", "keys": [{"frame": 0, "value": 10}, {"frame": 3, "value": 5000}]})",
       "the preset: the key on frame 3: Size must be between 1 and 4000, got 5000"},
      {R"({"name": "Shape", "value": ")" + std::string(100000, 'x') + "\"}",
       "the preset: \"" + std::string(100, 'x') +
           "...\" is not a choice of Shape; expected one of"},
      {R"({"name": "Shape", "value": "Hex\nagon"})",
       "the preset: \"Hex\\nagon\" is not a choice of Shape"},
  };
  for (const auto& c : cases) {
    Preset preset(session_.Lookup());
    ASSERT_EQ(ParsePreset("{\"kvhostPreset\": 1, \"controls\": [" + c.controls + "]}", preset), "");
    const std::string e = session_.Apply(preset);
    EXPECT_EQ(e.substr(0, c.says.size()), c.says) << e.substr(0, 300);
    EXPECT_LT(e.size(), 400u);
    EXPECT_EQ(e.find("--set"), std::string::npos) << e;
  }
}

TEST_F(SessionTest, RenderArgumentsGiveKeysAsWrittenAndChangedValuesInControlOrder) {
  Animation a(session_.Lookup());
  for (const char* s : {"Opacity=50", "center@8=30,40", "center@0~in=10.5,20", "Link=none"})
    ASSERT_EQ(a.AddSetting(s), "") << s;
  a.SetDefaultEase(Ease::InOut);
  ASSERT_EQ(session_.SetAnimation(a), "");
  session_.SetDownsample({2, 4});
  session_.SetPixelOrder(PixelOrder::Raster);
  ASSERT_EQ(session_.ApplyValues(3, 100, 80), "");
  ASSERT_EQ(session_.Set("Shape", "square"), "");
  ASSERT_EQ(session_.Set("Feather", "0.3"), "");
  // Link=none is its registered value, so render gives it without being told.
  EXPECT_EQ(session_.RenderArguments(),
            (std::vector<std::string>{"--set", "Shape=Square", "--set", "center@0~in=10.5,20",
                                      "--set", "center@8=30,40", "--set", "Feather=0.3", "--set",
                                      "Opacity=50", "--ease", "inout", "--downsample", "1/2x1/4",
                                      "--pixel-order", "raster"}));

  // Unset: back to what render gives by itself, a point to its default on the layer.
  for (const char* name : {"Shape", "Center", "Feather", "Opacity"}) session_.Unset(name);
  session_.SetDownsample({});
  session_.SetPixelOrder(PixelOrder::Auto);
  EXPECT_EQ(session_.RenderArguments(), (std::vector<std::string>{"--ease", "inout"}));
  EXPECT_EQ(ValueOf("Shape"), "Circle");
  EXPECT_EQ(ValueOf("Center"), "50,40");
}

TEST_F(SessionTest, EverySpellingOfASetupRendersTheSameFrame) {
  Frame input(64, 48);
  for (int32_t y = 0; y < input.Height(); ++y)
    for (int32_t x = 0; x < input.Width(); ++x)
      input.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5),
                                  static_cast<uint8_t>((x ^ y) * 8)};
  const auto render = [&](std::initializer_list<const char*> settings) {
    Animation a(session_.Lookup());
    for (const char* s : settings) EXPECT_EQ(a.AddSetting(s), "") << s;
    EXPECT_EQ(session_.SetAnimation(a), "");
    Frame output;
    EXPECT_EQ(session_.Render(input, 2, output), "");  // between the Center's keys
    return output;
  };
  const Frame written =
      render({"Magnification=300", "Center@0=32,24", "Center@4=16,12", "Blending Mode=Soft Light",
              "Link=Size & Feather To Magnification", "Size=6", "Opacity=80"});
  const Frame spelled = render({"magnification=300%", "CENTER@0=50%,50%", "center@4=25%,12",
                                "blending-mode=softlight", "link=size&feather to magnification",
                                "size=6", "opacity=80 %"});
  EXPECT_TRUE(SamePixels(written, spelled));

  // The same setup as typed values (one Center key typed, one written), and the preset written
  // from it, read back.
  Animation keys(session_.Lookup());
  ASSERT_EQ(keys.AddKey("Center", Key{0, {}, {}, Value::Point(32, 24)}), "");
  ASSERT_EQ(keys.AddKey("Center", Key{4, "16,12"}), "");
  ASSERT_EQ(session_.SetAnimation(keys), "");
  const auto entry = [&](const char* control, const char* choice) {
    return Value::Choice(FindChoice(*session_.Controls().Find(control), choice));
  };
  const std::vector<std::pair<std::string, Value>> values = {
      {"Magnification", Value::Number(300)},
      {"Blending Mode", entry("Blending Mode", "Soft Light")},
      {"Link", entry("Link", "Size & Feather To Magnification")},
      {"Size", Value::Fixed(6 * 65536)},
      {"Opacity", Value::Number(80)}};
  for (const auto& [name, value] : values) ASSERT_EQ(session_.Set(name, value), "") << name;
  Frame typed;
  ASSERT_EQ(session_.Render(input, 2, typed), "");
  EXPECT_TRUE(SamePixels(written, typed));

  Preset saved(session_.Lookup());
  saved.animation = session_.GetAnimation();
  Preset loaded(session_.Lookup());
  ASSERT_EQ(ParsePreset(PresetText(saved), loaded), "");
  EXPECT_NE(PresetText(saved).find(R"("value": "32.0,24.0")"), std::string::npos)
      << PresetText(saved);
  ASSERT_EQ(session_.Apply(loaded), "");
  Frame reloaded;
  ASSERT_EQ(session_.Render(input, 2, reloaded), "");
  EXPECT_TRUE(SamePixels(written, reloaded));
}

// In-betweens are set typed, and each lands where its written text lands: the same 16.16 on
// every frame of eased, mixed and per-cent keys, and where the written text rounds up onto the
// next step (frame 1 of Opacity is 2.9999997, written 3).
TEST_F(SessionTest, InBetweensSetTypedAreWhatTheirTextSets) {
  Animation a(session_.Lookup());
  for (const char* s : {"Opacity@0=0", "Opacity@3~inout=8.9999991", "Opacity@7=100",
                        "Magnification@0~in=100", "Magnification@13=20000", "Center@0=10%,-3.3",
                        "Center@9~out=1e3,77.7%", "Feather@0=0.00001", "Feather@3=0.0001"})
    ASSERT_EQ(a.AddSetting(s), "") << s;
  ASSERT_EQ(session_.SetAnimation(a), "");
  for (int64_t frame = 0; frame <= 14; ++frame) {
    ASSERT_EQ(session_.ApplyValues(frame, 333, 187), "");
    ControlRegistry written = session_.Controls();
    written.PlacePointsOnLayer(333, 187);
    for (const ControlValue& v : session_.GetAnimation().ValuesAt(frame, 333, 187))
      ASSERT_EQ(written.Set(v.name, v.value), "") << v.name << "=" << v.value;
    for (const Control& c : session_.Controls().Controls())
      EXPECT_EQ(ValueText(c), ValueText(written.Controls()[c.position - 1]))
          << c.name << " on frame " << frame;
  }
}

TEST_F(SessionTest, FrameCallsRefuseWhatTheyCannotRender) {
  Frame input(40, 30), output;
  session_.SetDownsample({2, 2});
  EXPECT_NE(session_.RenderReduced(input, 40, 30, 0, output).find("is 20x15, not 40x30"),
            std::string::npos);
  EXPECT_NE(session_.Render(Frame(), 0, output).find("no input"), std::string::npos);
  FrameLayout layout;
  ASSERT_EQ(session_.RenderReduced(Frame(20, 15), 40, 30, 0, output, &layout), "");
  EXPECT_EQ(output.Width(), 20);
  EXPECT_EQ(layout.height, 15);

  session_.Stop();
  EXPECT_NE(session_.Render(input, 0, output).find("not running"), std::string::npos);
}

}  // namespace
}  // namespace kvhost::engine
