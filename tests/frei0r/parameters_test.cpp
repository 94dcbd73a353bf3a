// The filter's numbers in [0, 1] against the effect's controls: the documented points of the
// mapping, the exact round trip at each control's ends and default, and the choices' spellings.
#include "kvhost/frei0r/parameters.h"

#include <gtest/gtest.h>

#include "kvhost/engine/session.h"
#include "tests/frei0r/support.h"

namespace kvhost::frei0r {
namespace {

using frei0r_test::EffectParameters;

const Parameter& Named(const std::string& name) {
  const Parameter* p = frei0r_test::EffectParameter(name);
  if (p == nullptr) throw std::invalid_argument(name);
  return *p;
}

double Value(const std::string& name, double unit) {
  return SliderFromUnit(Named(name).range, unit) * kv::Fixed16ToDoubleFactor;
}

// The table the README gives: the lower half of [0, 1] climbs straight from 0 to the slider's
// end (never below the valid minimum), the upper half on to the valid maximum.
TEST(FilterParameters, MappingPointsAreTheDocumentedOnes) {
  struct Point {
    const char* name;
    double unit;
    double value;
  };
  for (const Point& p : std::vector<Point>{
           {"magnification", 0, 100},
           {"magnification", 1.0 / 12, 100},
           {"magnification", 0.125, 150},
           {"magnification", 0.25, 300},
           {"magnification", 0.5, 600},
           {"magnification", 0.75, 10300},
           {"magnification", 1, 20000},
           {"size", 0, 1},
           {"size", 1.0 / 12, 100},
           {"size", 0.5, 600},
           {"size", 1, 4000},
           {"feather", 0, 0},
           {"feather", 0.1, 10},
           {"feather", 0.5, 50},
           {"feather", 1, 1000},
           {"opacity", 0, 0},
           {"opacity", 0.5, 50},
           {"opacity", 1, 100},
           {"magnification", -5, 100},
           {"magnification", 5, 20000},
       }) {
    EXPECT_EQ(Value(p.name, p.unit), p.value) << p.name << " at " << p.unit;
  }
}

// A value taken to [0, 1] and back is the same 16.16 value at each end, at the slider's end and
// at the default: the filter's defaults and ranges are exactly the effect's.
TEST(FilterParameters, EndsAndDefaultsRoundTripExactly) {
  engine::Session session(1);
  ASSERT_EQ(session.Start(VIZOREL_PLUGIN_PATH), "");
  int sliders = 0;
  for (const Parameter& p : EffectParameters()) {
    if (p.kind != kv::KindFixedSlider) continue;
    ++sliders;
    const kv::FixedSliderValue& s = session.host().Controls().Find(p.control)->received.u.slider;
    for (kv::Fixed16 raw : {s.validMin, s.validMax, s.sliderMax, s.defaultValue}) {
      EXPECT_EQ(SliderFromUnit(p.range, UnitFromSlider(p.range, raw)), raw)
          << p.name << " at " << FixedText(raw);
    }
    EXPECT_EQ(SliderFromUnit(p.range, p.defaultUnit), s.defaultValue) << p.name;
  }
  EXPECT_EQ(sliders, 4);
}

TEST(FilterParameters, CenterIsAFractionOfTheFrameToTheNearest65536th) {
  EXPECT_EQ(PointFromUnit(0.5, 1920), 960 * 65536);
  EXPECT_EQ(PointFromUnit(0.5, 37), 37 * 32768);
  EXPECT_EQ(PointFromUnit(1, 1080), 1080 * 65536);
  EXPECT_EQ(PointFromUnit(0.3, 37), 727450);  // 11.1 px is 727449.6 / 65536
  EXPECT_EQ(Named("center-x").defaultUnit, 0.5);
  EXPECT_EQ(Named("center-y").defaultUnit, 0.5);
}

TEST(FilterParameters, ChoicesMatchWithoutCaseSpacesOrPunctuation) {
  struct Spelling {
    const char* parameter;
    const char* text;
    const char* choice;  // null: no choice
  };
  for (const Spelling& s : std::vector<Spelling>{
           {"blending-mode", "Soft Light", "Soft Light"},
           {"blending-mode", "soft-light", "Soft Light"},
           {"blending-mode", "SOFTLIGHT", "Soft Light"},
           {"blending-mode", "color", "Color"},
           {"blending-mode", "color_dodge", "Color Dodge"},
           {"link", "size-feather-to-magnification", "Size & Feather To Magnification"},
           {"link", "Size To Magnification", "Size To Magnification"},
           {"shape", " square ", "Square"},
           {"blending-mode", "(-", nullptr},
           {"blending-mode", "sparkle", nullptr},
           {"blending-mode", "", nullptr},
           {"scaling", "2", nullptr},
       }) {
    const std::optional<std::string> got = MatchChoice(Named(s.parameter), s.text);
    if (s.choice) {
      EXPECT_EQ(got.value_or("(none)"), s.choice) << s.text;
    } else {
      EXPECT_FALSE(got.has_value()) << s.text << " matched " << *got;
    }
  }
  EXPECT_EQ(Named("blending-mode").choices.size(), 18u);  // the 22 entries less 4 dividers
}

}  // namespace
}  // namespace kvhost::frei0r
