// The output layer's size and origin for a frame, and the rounding helper behind its edges.
#include "render/layer_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/lens_builder.h"
#include "schema/control_table.h"
#include "tests/effect/param_array.h"

namespace {

// An output size with its origin, kept as one value so that a single comparison covers all four
// numbers and a failure shows the whole frame.
struct Frame {
  int32_t width, height, originX, originY;
  bool operator==(const Frame&) const = default;
};
// Stands in the same namespace as Frame so that argument-dependent lookup finds it; gtest then
// prints a mismatch as size and origin instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << f.width << "x" << f.height << " at (" << f.originX << ", " << f.originY << ")";
}

// One row of the table below. The fields from feather on have defaults, so a row stops at the last
// one it changes, but it must spell out every field before that.
struct ResizeCase {
  const char* name;
  int32_t blending;
  double centerX, centerY, magnification, size;
  Frame expected;
  double feather = 0;
  int32_t link = 1;
  bool resize = true;
  int32_t inputWidth = 100;
  uint32_t ratioXDen = 1;
  kv::Fixed16 opacityRaw = ToFixed(100);
  bool rawZeroSize = false;
};

// Runs PrepareFrame once and returns what it wrote. The check is an EXPECT because gtest's ASSERT
// macros need a function returning void.
Frame Prepare(ParamArray& p, const kv::HostInput& in) {
  kv::HostOutput out{};
  // No expected frame holds -99, so a field that PrepareFrame leaves unwritten shows up as a
  // mismatch.
  out.width = out.height = out.originX = out.originY = -99;
  kv::ImageBuffer output{};
  kv::HostInput copy = in;
  EXPECT_EQ(vizorel::PrepareFrame(&copy, &out, p.Array(), &output), kv::ErrNone);
  return Frame{out.width, out.height, out.originX, out.originY};
}

// A zeroed HostInput would hold ratios of 0/0, so both axes get 1/1 here and a test then changes
// only the part it is about.
kv::HostInput UnitRatios() {
  kv::HostInput in{};
  in.downsampleXNum = in.downsampleYNum = 1;
  in.downsampleXDen = in.downsampleYDen = 1;
  return in;
}

TEST(LayerResize, FitsTheLayerToTheLens) {
  constexpr Frame Unchanged{100, 100, 0, 0};
  // The origin is the negated left and top edge. The lens rows fit a reach of size plus feather
  // plus 1.75: size 60 around 50 spans -11.75 to 111.75, rounded to -12 and 112, so 124 wide with
  // origin 12. Blending 1 keeps the lens span alone, while 2 joins it with the layer: centred on 0
  // with size 10, the spans are -4 to 12 (16) and -4 to 100 (104). In the last row -4 to 30000
  // would be 30004, hence the limit.
  const ResizeCase cases[] = {
      {"resize off", 2, 50, 50, 200, 60, Unchanged, 0, 1, false},
      {"link size", 2, 50, 50, 200, 60, Unchanged, 0, 2},
      {"link size and feather", 1, 50, 50, 200, 10, Unchanged, 0, 3},
      {"size raw 0", 1, 50, 50, 200, 0, Unchanged, 0, 1, true, 100, 1, ToFixed(100), true},
      {"opacity raw 12850", 2, 50, 50, 200, 60, Unchanged, 0, 1, true, 100, 1, 12850},
      {"opacity raw 12851", 2, 50, 50, 200, 60, {124, 124, 12, 12}, 0, 1, true, 100, 1, 12851},
      {"normal at 100 % keeps the layer", 2, 50, 50, 100, 60, Unchanged},
      {"none at 100 % still shrinks", 1, 50, 50, 100, 10, {24, 24, -38, -38}},
      {"none, size 10", 1, 50, 50, 200, 10, {24, 24, -38, -38}},
      {"none, size 1", 1, 50, 50, 200, 1, {6, 6, -47, -47}},
      {"none, lens misses the image in x", 1, -500, 50, 200, 10, {4, 24, -2, -38}},
      {"normal, lens past every edge", 2, 50, 50, 200, 60, {124, 124, 12, 12}},
      {"normal, lens inside", 2, 50, 50, 200, 10, Unchanged},
      {"normal, image edge cuts the lens", 2, 0, 0, 200, 10, {104, 104, 4, 4}},
      {"none, image edge cuts the lens", 1, 0, 0, 200, 10, {16, 16, 4, 4}},
      {"feather widens the lens", 2, 50, 50, 200, 60, {144, 144, 22, 22}, 10},
      {"wide input is limited to 29999", 2, 0, 50, 200, 60, {29999, 124, 4, 12}, 0, 1, true, 30000},
  };
  for (const ResizeCase& c : cases) {
    ParamArray p;
    p.LayerSize(c.inputWidth, 100);
    p.ResizeLayer(c.resize);
    p.Popup(vizorel::ParamBlendingMode, c.blending);
    p.Popup(vizorel::ParamLink, c.link);
    p.Center(c.centerX, c.centerY);
    p.Slider(vizorel::ParamMagnification, c.magnification);
    p.SliderRaw(vizorel::ParamSize, c.rawZeroSize ? 0 : ToFixed(c.size));
    p.Slider(vizorel::ParamFeather, c.feather);
    p.SliderRaw(vizorel::ParamOpacity, c.opacityRaw);
    kv::HostInput in = UnitRatios();
    in.downsampleXDen = c.ratioXDen;
    // Rows whose controls rule out a resize expect the input's own size at origin 0, whatever
    // frame the row states. Opacity changes sides between the adjacent raw values 12850 and 12851.
    const Frame expected = c.rawZeroSize || !c.resize || c.link > 1 || c.opacityRaw <= 12850
                               ? Frame{c.inputWidth, 100, 0, 0}
                               : c.expected;
    EXPECT_EQ(Prepare(p, in), expected) << c.name;
  }
}

// Halving x scales the lens but not its centre: size 10 becomes 5, the reach 6.75, and 43.25 to
// 56.75 rounds to 43 and 57, giving 14 with origin -43. On y the span stays 38 to 62, so 24.
TEST(LayerResize, EachAxisTakesItsOwnDownsampleRatio) {
  kv::HostInput in = UnitRatios();
  in.downsampleXDen = 2;
  ASSERT_EQ(vizorel::DownsampleRatioX(in), 0.5);
  ASSERT_EQ(vizorel::DownsampleRatioY(in), 1.0);
  ParamArray p;
  p.LayerSize(100, 100);
  p.Center(50, 50);
  p.ResizeLayer(true);
  p.Popup(vizorel::ParamBlendingMode, 1);
  p.Slider(vizorel::ParamMagnification, 200);
  p.Slider(vizorel::ParamSize, 10);
  EXPECT_EQ(Prepare(p, in), (Frame{14, 24, -43, -38}));
}

// The caller adds 0.5 and the helper floors, so -2.5 becomes -2, where std::round would give -3.
TEST(LayerResize, FloorToDoubleRoundsEdgesHalvesUpward) {
  const struct {
    double edge, rounded;
  } cases[] = {{-11.75, -12}, {111.75, 112}, {38.25, 38}, {2.5, 3}, {-2.5, -2}, {0.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(vizorel::FloorToDouble(c.edge + 0.5), c.rounded) << c.edge;
}

// Results saturate at the i32 limits and NaN gives 0, so converting one to int32_t stays defined.
// The -0.5 row tells a floor from a truncation, which would give 0.
TEST(LayerResize, FloorToDoubleStaysInTheI32Range) {
  constexpr double Inf = std::numeric_limits<double>::infinity();
  const struct {
    double x, floor;
  } cases[] = {{-0.5, -1},
               {-1.0, -1},
               {0.99, 0},
               {-2147483647.5, -2147483648.0},
               {-2147483648.0, -2147483648.0},
               {2147483647.0, 2147483647.0},
               {3e9, 2147483647.0},
               {-3e9, -2147483648.0},
               {Inf, 2147483647.0},
               {-Inf, -2147483648.0},
               {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(vizorel::FloorToDouble(c.x), c.floor) << c.x;
}

// Control values and ratios no slider offers, including zero denominators: every result must
// still be a size the host can allocate, reached without undefined conversions.
TEST(LayerResize, ExtremeValuesGiveBoundedSizes) {
  const kv::Fixed16 centres[] = {0, ToFixed(50), INT32_MAX, INT32_MIN, -INT32_MAX};
  // Includes the smallest raw step, one step above 100 %, and negative values.
  const kv::Fixed16 magnifications[] = {1,         ToFixed(100) + 1, ToFixed(3200),
                                        INT32_MAX, INT32_MIN,        -ToFixed(200)};
  const kv::Fixed16 lengths[] = {1, ToFixed(30), INT32_MAX, INT32_MIN};
  const struct {
    int32_t num;
    uint32_t den;
  } ratios[] = {{1, 1},  {1, 0},         {0, 0},         {-1, 0},
                {-1, 1}, {INT32_MAX, 1}, {INT32_MIN, 1}, {1, UINT32_MAX}};
  int checked = 0;
  for (int32_t blending : {1, 2, 23}) {
    for (kv::Fixed16 cx : centres) {
      for (kv::Fixed16 m : magnifications) {
        for (kv::Fixed16 size : lengths) {
          for (kv::Fixed16 feather : lengths) {
            for (const auto& r : ratios) {
              ParamArray p;
              p.LayerSize(100, 60);
              p.ResizeLayer(true);
              p.Popup(vizorel::ParamBlendingMode, blending);
              p.records[vizorel::ParamCenter].u.point.x = cx;
              // Dividing by 3 gives y a centre of its own and cannot overflow, even from
              // INT32_MIN.
              p.records[vizorel::ParamCenter].u.point.y = cx / 3;
              p.SliderRaw(vizorel::ParamMagnification, m);
              p.SliderRaw(vizorel::ParamSize, size);
              p.SliderRaw(vizorel::ParamFeather, feather);
              kv::HostInput in{};
              in.downsampleXNum = r.num;
              in.downsampleXDen = r.den;
              // The numerator stays 1 on y, so the 0/0 case on x runs beside 1/0 on y.
              in.downsampleYNum = 1;
              in.downsampleYDen = r.den;
              const Frame f = Prepare(p, in);
              // The -99 preset in Prepare lies outside these bounds, so an unwritten size fails as
              // well. The origin is printed but not bounded.
              const bool bounded =
                  f.width >= 0 && f.width <= 29999 && f.height >= 0 && f.height <= 29999;
              EXPECT_TRUE(bounded) << f << " blending " << blending << " centre " << cx
                                   << " magnification " << m << " size " << size << " feather "
                                   << feather << " ratio " << r.num << "/" << r.den;
              ++checked;
            }
          }
        }
      }
    }
  }
  // Guards against an emptied value list, with which the loops would check nothing and still pass.
  EXPECT_GT(checked, 0);
}

}  // namespace
