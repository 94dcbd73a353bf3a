// The filter's numbers in [0, 1] against the effect's controls: the documented points of the
// mapping, lengths and points as shares of the frame, the exact round trip at each control's
// ends and default and through 6 significant digits, and the choices' spellings.
#include "kvhost/frei0r/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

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

double Value(const std::string& name, double unit, int32_t width = 1920, int32_t height = 1080) {
  return ValueFromUnit(Named(name), unit, width, height) * kv::Fixed16ToDoubleFactor;
}

// What an editor that keeps 6 significant digits saves (Shotcut writes doubles so).
double SavedWithSixDigits(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return std::strtod(text, nullptr);
}

// The table the docs give: the lower half of [0, 1] climbs straight from 0 to the slider's
// end (never below the valid minimum), the upper half on to the valid maximum, to a tenth;
// lengths are shares of the frame's width (kept within the control's range).
TEST(FilterParameters, MappingPointsAreTheDocumentedOnes) {
  struct Point {
    const char* name;
    double unit;
    double value;
    int32_t width = 1920;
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
           {"magnification", 0.2508333, 301},  // 300.99996 to the tenth
           {"size", 0.0833333, 100},           // an old project's default as Shotcut saved it
           {"size-share", 0.05, 96},
           {"size-share", 0.05, 18.5, 370},
           {"size-share", 0, 1},  // the least Size takes
           {"size-share", 1, 1920},
           {"size-share", 1, 4000, 7680},
           {"feather-share", 0.0125, 24},
           {"feather-share", 1, 1000},
       }) {
    EXPECT_EQ(Value(p.name, p.unit, p.width), p.value) << p.name << " at " << p.unit;
  }
  EXPECT_EQ(Named("size-share").defaultUnit, 0.05);
  EXPECT_EQ(Named("feather-share").defaultUnit, 0);
}

// A preview at a third of the size frames what the full render frames: the lens is the same
// share of the picture, to the 1/65536 pixel.
TEST(FilterParameters, LengthsAndPointsScaleWithTheFrame) {
  for (const char* name : {"size-share", "feather-share", "center-x", "center-y"}) {
    const Parameter& p = Named(name);
    const kv::Fixed16 full = ValueFromUnit(p, 0.0625, 1920, 1080);
    const kv::Fixed16 third = ValueFromUnit(p, 0.0625, 640, 360);
    EXPECT_EQ(full, 3 * third) << name;
  }
}

// Every tenth of a unit over the slider's range, and every whole unit above it, saved with 6
// significant digits, comes back as that value; so do lengths and points, as the share saved.
TEST(FilterParameters, SavedWithSixDigitsComesBackExact) {
  for (const Parameter& p : EffectParameters()) {
    if (p.type != ParamTypeDouble) continue;
    if (p.mapping == Mapping::Slider) {
      int checked = 0;
      for (int tenth = 0; tenth <= 10 * p.range.validMax;
           tenth += tenth < 10 * p.range.sliderMax ? 1 : 10) {
        const double value = std::max(tenth / 10.0, p.range.validMin);
        const kv::Fixed16 raw = static_cast<kv::Fixed16>(std::lround(value * 65536));
        const double saved = SavedWithSixDigits(UnitFromValue(p, raw, 1920, 1080));
        ASSERT_EQ(ValueFromUnit(p, saved, 1920, 1080), raw) << p.name << " " << value;
        ++checked;
      }
      EXPECT_GT(checked, 1000) << p.name;
    } else {
      for (double share : {0.05, 0.0521, 0.333333, 0.123457, 1e-6}) {
        for (int32_t side : {1920, 1080, 37}) {
          const kv::Fixed16 raw = ValueFromUnit(p, share, side, side);
          EXPECT_EQ(
              ValueFromUnit(p, SavedWithSixDigits(UnitFromValue(p, raw, side, side)), side, side),
              raw)
              << p.name << " " << share << " of " << side;
        }
      }
    }
  }
}

// A value taken to [0, 1] and back is the same 16.16 value at each end, at the slider's end and
// at the default: the filter's defaults and ranges are exactly the effect's.
TEST(FilterParameters, EndsAndDefaultsRoundTripExactly) {
  engine::Session session(1);
  ASSERT_EQ(session.Start(VIZOREL_PLUGIN_PATH), "");
  int sliders = 0;
  for (const Parameter& p : EffectParameters()) {
    if (p.mapping != Mapping::Slider) continue;
    ++sliders;
    const kv::FixedSliderValue& s = session.host().Controls().Find(p.control)->received.u.slider;
    for (kv::Fixed16 raw : {s.validMin, s.validMax, s.sliderMax, s.defaultValue}) {
      EXPECT_EQ(ValueFromUnit(p, UnitFromValue(p, raw, 64, 48), 64, 48), raw)
          << p.name << " at " << FixedText(raw);
    }
    EXPECT_EQ(ValueFromUnit(p, p.defaultUnit, 64, 48), s.defaultValue) << p.name;
  }
  EXPECT_EQ(sliders, 4);  // Magnification, Opacity, and Size and Feather kept for old projects
}

TEST(FilterParameters, CenterIsAFractionOfTheFrameToTheNearest65536th) {
  const Parameter& x = Named("center-x");
  const Parameter& y = Named("center-y");
  EXPECT_EQ(ValueFromUnit(x, 0.5, 1920, 1080), 960 * 65536);
  EXPECT_EQ(ValueFromUnit(x, 0.5, 37, 23), 37 * 32768);
  EXPECT_EQ(ValueFromUnit(y, 1, 1920, 1080), 1080 * 65536);
  EXPECT_EQ(ValueFromUnit(x, 0.3, 37, 23), 727450);  // 11.1 px is 727449.6 / 65536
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
