// The host's control registry, filled with the records DefineParams really registers: parsing
// user values for every kind (and refusing bad ones without changing anything), and the listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "controls/param_set.h"
#include "kvhost/core/controls.h"
#include "schema/control_table.h"
#include "tests/effect/effect_host_fake.h"

namespace {

constexpr int32_t F(double v) { return static_cast<int32_t>(v * 65536.0); }

// The effect's own registrations, received the way the host's AddParam receives them.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vizorel::DefineParams(&host_.in, &host_.out, nullptr, nullptr), kv::ErrNone);
    for (const kv::ParamRecord& r : host_.added) registry_.Add(r);
    ASSERT_EQ(registry_.Controls().size(), 10u);
  }
  // The value field of the control's kind (x and y for the point).
  std::pair<int32_t, int32_t> ValueAt(int32_t position) {
    const kv::ParamRecord& r = registry_.At(position)->current;
    if (r.kind == kv::KindPoint) return {r.u.point.x, r.u.point.y};
    return {r.u.popup.value, 0};  // popup, slider and checkbox share the slot at byte 56
  }

  testhost::FakeEffectHost host_;
  kvhost::ControlRegistry registry_;
};

TEST_F(Registry, ResolvesTheTextsOfEveryRecord) {
  const kvhost::Control& blending = *registry_.At(vizorel::ParamBlendingMode);
  ASSERT_EQ(blending.choices.size(), 22u);
  EXPECT_EQ(blending.choices[2], "(-");
  EXPECT_EQ(blending.choices[3], "Add");
  EXPECT_EQ(blending.choices[21], "Luminosity");
  const kvhost::Control& resize = *registry_.At(vizorel::ParamResizeLayer);
  EXPECT_EQ(resize.name, " ");
  EXPECT_EQ(resize.label, "Resize Layer");
  EXPECT_EQ(std::memcmp(&resize.received, &host_.added[9], sizeof(kv::ParamRecord)), 0);
}

TEST_F(Registry, AcceptsValuesInEveryFormTheUserMayType) {
  struct Case {
    const char* name;
    const char* value;
    int32_t position;
    std::pair<int32_t, int32_t> expected;
  } cases[] = {
      {"Shape", "square", vizorel::ParamShape, {2, 0}},
      {"shape", "1", vizorel::ParamShape, {1, 0}},
      {"Link", "Size & Feather To Magnification", vizorel::ParamLink, {3, 0}},
      {"LINK", " size to magnification ", vizorel::ParamLink, {2, 0}},
      {"Blending Mode", "Color Dodge", vizorel::ParamBlendingMode, {11, 0}},
      {"blending mode", "luminosity", vizorel::ParamBlendingMode, {22, 0}},
      {"Blending Mode", "4", vizorel::ParamBlendingMode, {4, 0}},
      {"Center", "100,80", vizorel::ParamCenter, {F(100), F(80)}},
      {"Center", " 12.5 , -0.75 ", vizorel::ParamCenter, {F(12.5), -49152}},
      {"Center", "+3,1e1", vizorel::ParamCenter, {F(3), F(10)}},
      {"Magnification", "20000", vizorel::ParamMagnification, {F(20000), 0}},
      {"Magnification", "100", vizorel::ParamMagnification, {F(100), 0}},
      {"Size", "1.00001", vizorel::ParamSize, {65536, 0}},  // truncated toward zero
      {"Opacity", "0.5", vizorel::ParamOpacity, {32768, 0}},
      {"Resize Layer", "on", vizorel::ParamResizeLayer, {1, 0}},
      {"resize layer", "No", vizorel::ParamResizeLayer, {0, 0}},
      {"Resize Layer", "TRUE", vizorel::ParamResizeLayer, {1, 0}},
      {"Resize Layer", "0", vizorel::ParamResizeLayer, {0, 0}},
      // Names and choices with spaces and punctuation optional, as the frei0r filter takes them.
      {"blending-mode", "softlight", vizorel::ParamBlendingMode, {8, 0}},
      {"BlendingMode", "Soft-Light", vizorel::ParamBlendingMode, {8, 0}},
      {"link", "size&feather to magnification", vizorel::ParamLink, {3, 0}},
      {"resize_layer", "O N", vizorel::ParamResizeLayer, {1, 0}},
      // A "%" after the numbers shown in per cent.
      {"Magnification", "300%", vizorel::ParamMagnification, {F(300), 0}},
      {"Opacity", " 50 % ", vizorel::ParamOpacity, {F(50), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(registry_.Set(c.name, c.value), "");
    EXPECT_EQ(ValueAt(c.position), c.expected);
  }
}

TEST_F(Registry, PointsInPerCentAreTakenOfTheLayer) {
  struct Case {
    const char* value;
    std::pair<int32_t, int32_t> expected;
  } cases[] = {
      {"50%,50%", {F(960), F(540)}},  // the default's middle exactly
      {"0%,100%", {0, F(1080)}},
      {"25%, 10", {F(480), F(10)}},  // each axis in its own unit
      {"12.5%,-50%", {F(240), F(-540)}},
  };
  registry_.PlacePointsOnLayer(1920, 1080);
  EXPECT_EQ(ValueAt(vizorel::ParamCenter), (std::pair<int32_t, int32_t>{F(960), F(540)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(registry_.Set("Center", c.value), "");
    EXPECT_EQ(ValueAt(vizorel::ParamCenter), c.expected);
  }
  // 1/3 of an odd side rounds to the nearest 1/65536, as the default placement does.
  registry_.PlacePointsOnLayer(101, 7);
  ASSERT_EQ(registry_.Set("Center", "50%,33.3333%"), "");
  EXPECT_EQ(ValueAt(vizorel::ParamCenter),
            (std::pair<int32_t, int32_t>{F(50.5), kvhost::ScaledFixed(F(33.3333), 0.07)}));
  EXPECT_NE(registry_.Set("Center", "1000000%,0"), "");
}

TEST_F(Registry, RefusesBadValuesWithOneLineAndChangesNothing) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;  // the whole line, or its start when it ends in "..."
  } cases[] = {
      {"Magnification", "30000", "Magnification must be between 100 and 20000, got 30000"},
      {"Magnification", "99.99", "Magnification must be between 100 and 20000, got 99.99"},
      {"Size", "0", "Size must be between 1 and 4000, got 0"},
      {"Opacity", "-1", "Opacity must be between 0 and 100, got -1"},
      {"Size", "big", "Size expects a number between 1 and 4000, got \"big\""},
      {"Size", "12px", "Size expects a number between 1 and 4000, got \"12px\""},
      {"Size", "50%",
       "Size is in pixels, not a per cent: expects a number between 1 and 4000, got \"50%\""},
      {"Magnification", "%", "Magnification expects a number between 100 and 20000, got \"%\""},
      {"Size", "nan", "Size expects a number between 1 and 4000, got \"nan\""},
      {"Size", "", "Size expects a number between 1 and 4000, got \"\""},
      {"Center", "100",
       "Center expects X,Y (two numbers of pixels, e.g. 100,80, or per cents of the layer, e.g. "
       "50%,50%), got \"100\""},
      {"Center", "1,2,3", "Center expects X,Y (two numbers of pixels, ..."},
      {"Center", "50%%,1", "Center expects X,Y (two numbers of pixels, ..."},
      {"Center", "1e10,0",
       "Center takes X and Y from -32768 to 32767.999985 (16.16 pixels), got \"1e10,0\""},
      {"Center", "5,32768",
       "Center takes X and Y from -32768 to 32767.999985 (16.16 pixels), got \"5,32768\""},
      {"Resize Layer", "maybe",
       "Resize Layer expects on or off (or true/false, yes/no, 1/0), got \"maybe\""},
      {"Blending Mode", "(-",
       "\"(-\" is not a choice of Blending Mode; expected one of: None, Normal, Add, Multiply, "
       "Screen, Overlay, Soft Light, Hard Light, Color Dodge, Color Burn, Darken, Lighten, "
       "Difference, Exclusion, Hue, Saturation, Color, Luminosity (or an entry number, 1 to 22)"},
      {"Blending Mode", "3", "entry 3 of Blending Mode is a separator; expected one of: None, ..."},
      {"Blending Mode", "23",
       "\"23\" is not a choice of Blending Mode; expected one of: None, ..."},
      {"Shape", "triangle",
       "\"triangle\" is not a choice of Shape; expected one of: Circle, Square (or an entry "
       "number, 1 to 2)"},
      {"Link", "1.5", "\"1.5\" is not a choice of Link; expected one of: None, ..."},
      // The nearest name or choice: a slip of a letter or two, or the start of a word.
      {"Blending Mode", "sofltight",
       "\"sofltight\" is not a choice of Blending Mode (did you mean Soft Light?); expected one "
       "of: None, ..."},
      {"Blending Mode", "lumin",
       "\"lumin\" is not a choice of Blending Mode (did you mean Luminosity?); expected ..."},
      {"Scaling", "scater", "\"scater\" is not a choice of Scaling (did you mean Scatter?); ..."},
      {"Magnifcation", "2", "unknown control \"Magnifcation\" (did you mean Magnification?); ..."},
      {"resize layr", "on", "unknown control \"resize layr\" (did you mean Resize Layer?); ..."},
      {"Zoom", "2",
       "unknown control \"Zoom\"; expected one of: Shape, Center, Magnification, Link, Size, "
       "Feather, Opacity, Scaling, Blending Mode, Resize Layer"},
      {" ", "on", "unknown control \"\"; expected one of: Shape, ..."},
  };
  std::vector<kvhost::Control> before = registry_.Controls();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const std::string message = registry_.Set(c.name, c.value);
    const std::string expected = c.message;
    if (expected.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(expected.substr(0, expected.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, expected);
    }
    EXPECT_EQ(message.find('\n'), std::string::npos);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(std::memcmp(&before[i].current, &registry_.Controls()[i].current,
                            sizeof(kv::ParamRecord)),
                0);
    }
  }
}

TEST_F(Registry, DescribeListsEveryControlWithItsStateAndRanges) {
  kv::ParamRecord greyed = registry_.At(vizorel::ParamResizeLayer)->current;
  greyed.uiFlags = kv::UiFlagGreyed;
  registry_.UpdateUi(vizorel::ParamResizeLayer, greyed);
  ASSERT_EQ(registry_.Set("Blending Mode", "Color Burn"), "");
  const std::string text = registry_.Describe();
  for (const char* expected : {
           " 1  Shape            id 10  popup     flags 0   enabled",
           " 2  Center           id 1   point     flags 0   enabled",
           " 3  Magnification    id 3   slider    flags 0   enabled",
           " 4  Link             id 11  popup     flags 64  enabled",
           " 5  Size             id 2   slider    flags 0   enabled",
           " 6  Feather          id 4   slider    flags 32  enabled",
           " 7  Opacity          id 5   slider    flags 32  enabled",
           " 8  Scaling          id 8   popup     flags 0   enabled",
           " 9  Blending Mode    id 12  popup     flags 0   enabled",
           "10  Resize Layer     id 9   checkbox  flags 0   greyed",
           "registered name \" \", label \"Resize Layer\"",
           "value 150, default 150, valid 100 to 20000, slider 100 to 600, precision 1",
           "value 50,50, default 50,50",
           "value Color Burn (12), default Normal (2)",
           "choices 1 None, 2 Normal\n",
           "        ----\n",
           "11 Color Dodge, 12 Color Burn\n",
           "value off, default off",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("(-"), std::string::npos) << text;
}

TEST_F(Registry, ValueTextIsWhatSetTurnsBackIntoTheSameValue) {
  // The shortest decimal for each Fixed16, including ones that need all sixteen digits of 2^-16
  // and the ends of the range, where a short text would round past them.
  for (kv::Fixed16 raw : {1, 2, 3, 6553, 65537, 100 * 65536 + 32768, 65535999, -1, -65537,
                          INT32_MAX, INT32_MIN + 1}) {
    const std::string text = kvhost::FixedText(raw);
    ASSERT_EQ(registry_.Set("Center", text + ",0"), "") << raw;
    EXPECT_EQ(registry_.At(vizorel::ParamCenter)->current.u.point.x, raw) << text;
  }
  EXPECT_EQ(kvhost::FixedText(3 * 65536 + 32768), "3.5");
  EXPECT_EQ(kvhost::FixedText(1), "0.00002");

  // Every kind: the text of a changed value, set on a fresh registry, gives the same record.
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, const char*>>{{"Shape", "2"},
                                                        {"Center", "-3.25,1e3"},
                                                        {"Magnification", "123.456"},
                                                        {"Blending Mode", "hard light"},
                                                        {"Resize Layer", "yes"}})
    ASSERT_EQ(registry_.Set(name, value), "") << name;
  kvhost::ControlRegistry fresh;
  for (const kv::ParamRecord& r : host_.added) fresh.Add(r);
  for (const kvhost::Control& c : registry_.Controls()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fresh.Set(kvhost::ShownName(c), kvhost::ValueText(c)), "");
    EXPECT_EQ(std::memcmp(&fresh.At(c.position)->current.u, &c.current.u, sizeof c.current.u), 0)
        << kvhost::ValueText(c);
  }
}

// A typed value stores what its text stores, and is refused the same way: range, entry, kind.
TEST_F(Registry, TypedValuesStoreWhatTheirTextStores) {
  using kvhost::Value;
  registry_.PlacePointsOnLayer(400, 200);
  Value center = Value::Point(50, 25);
  center.percentX = center.percentY = true;
  const std::vector<std::tuple<const char*, const char*, Value>> same = {
      {"Shape", "Square", Value::Choice(2)},
      {"Center", "-3.25,1e3", Value::Point(-3.25, 1000)},
      {"Center", "50%,25%", center},
      {"Magnification", "123.456", Value::Number(123.456)},
      {"Size", "20.00001", Value::Number(20.00001)},
      {"Resize Layer", "yes", Value::Checkbox(true)}};
  kvhost::ControlRegistry typed = registry_;
  for (const auto& [name, text, value] : same) {
    SCOPED_TRACE(name);
    kvhost::Value parsed;
    ASSERT_EQ(registry_.Set(name, text, &parsed), "");
    EXPECT_EQ(parsed, value);
    ASSERT_EQ(typed.Set(*typed.Find(name), value), "");
    const int32_t at = typed.Find(name)->position;
    EXPECT_EQ(std::memcmp(&typed.At(at)->current.u, &registry_.At(at)->current.u,
                          sizeof(kv::ParamRecord::u)),
              0);
    EXPECT_EQ(kvhost::CurrentValue(*typed.At(at)).kind, value.kind);
  }
  // A number names a popup's entry as its text ("1.0") would; a checkbox takes none.
  kvhost::Value taken;
  ASSERT_EQ(typed.Set(*typed.Find("Shape"), Value::Number(1), &taken), "");
  EXPECT_EQ(taken, Value::Choice(1));
  EXPECT_NE(typed.Set(*typed.Find("Resize Layer"), Value::Number(0)).find("expects on or off"),
            std::string::npos);
  // Exactly on the 16.16 grid a number comes back as it was.
  ASSERT_EQ(typed.Set(*typed.Find("Opacity"), Value::Fixed(F(33.5) + 1)), "");
  EXPECT_EQ(typed.Find("Opacity")->current.u.slider.value, F(33.5) + 1);

  const kvhost::ControlRegistry before = typed;
  const std::vector<std::tuple<const char*, Value, const char*>> refused = {
      {"Size", Value::Number(99999), "Size must be between 1 and 4000"},
      {"Size", Value::Number(std::nan("")), "Size expects a number between 1 and 4000"},
      {"Blending Mode", Value::Choice(99), "is not a choice of Blending Mode"},
      {"Size", Value::Point(1, 2), "Size expects a number between 1 and 4000, got \"1.0,2.0\""},
      {"Center", Value::Number(7), "Center expects X,Y"},
      {"Center", Value::Point(1e9, 0), "takes X and Y from"}};
  for (const auto& [name, value, message] : refused) {
    const std::string e = typed.Set(*typed.Find(name), value);
    EXPECT_NE(e.find(message), std::string::npos) << name << ": " << e;
  }
  for (const kvhost::Control& c : before.Controls())
    EXPECT_EQ(std::memcmp(&typed.At(c.position)->current.u, &c.current.u, sizeof c.current.u), 0)
        << c.name;
}

}  // namespace
