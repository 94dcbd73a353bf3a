// BuildLensRecord and the downsample ratios: the worked geometry, the scaling-mode table, the
// scatter amplitude, and a zero denominator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "render/lens_builder.h"
#include "schema/control_table.h"
#include "tests/effect/param_array.h"

using vizorel::BuildLensRecord;
using vizorel::DownsampleRatioX;
using vizorel::DownsampleRatioY;
using vizorel::LensRecord;

namespace {

// Only the X ratio varies here; Y stays at 1/1, and a test that needs another Y ratio sets it on
// the returned copy.
kv::HostInput Host(int32_t num = 1, uint32_t den = 1) {
  kv::HostInput in{};
  in.downsampleXNum = num;
  in.downsampleXDen = den;
  in.downsampleYNum = 1;
  in.downsampleYDen = 1;
  return in;
}

// The record keeps the address of `in` and of the layer inside `params`. When a test passes a
// temporary `Host()`, only the plain numbers of the result may be read once the statement ends.
LensRecord Build(const kv::HostInput& in, const ParamArray& params) {
  LensRecord lens;
  std::memset(&lens, 0xA5, sizeof lens);  // every field must be written
  BuildLensRecord(in, params.Array(), &lens);
  return lens;
}

}  // namespace

// Feather width is twice the feather times the X ratio, plus 1.5 that is never scaled, and the
// radii lie half of it either side of the scaled size. At ratio 1/2, size 100 gives 50 and feather
// 10 gives 10 + 1.5 = 11.5, so the radii are 50 - 5.75 = 44.25 and 50 + 5.75 = 55.75. Link 2
// multiplies the size by the magnification, link 3 the feather too.
TEST(LensRecord, GeometryExamples) {
  struct Case {
    const char* name;
    double size, feather, magnification;
    int32_t link;
    int32_t num;
    uint32_t den;
    double featherWidth, innerRadius, innerRadiusSquared, outerRadius;
  } const cases[] = {
      {"size 100 feather 0", 100, 0, 100, 1, 1, 1, 1.5, 99.25, 99.25 * 99.25, 100.75},
      {"size 1 at ratio 1/4", 1, 0, 100, 1, 1, 4, 1.5, -0.5, -0.25, 1.0},
      {"size linked to magnification", 100, 10, 200, 2, 1, 1, 21.5, 189.25, 189.25 * 189.25,
       210.75},
      {"size and feather linked", 100, 10, 200, 3, 1, 1, 41.5, 179.25, 179.25 * 179.25, 220.75},
      {"half resolution, 1.5 unscaled", 100, 10, 100, 1, 1, 2, 11.5, 44.25, 44.25 * 44.25, 55.75},
  };
  for (const Case& c : cases) {
    ParamArray params;
    params.Slider(vizorel::ParamSize, c.size);
    params.Slider(vizorel::ParamFeather, c.feather);
    params.Slider(vizorel::ParamMagnification, c.magnification);
    params.Popup(vizorel::ParamLink, c.link);
    const LensRecord lens = Build(Host(c.num, c.den), params);
    EXPECT_EQ(lens.featherWidth, c.featherWidth) << c.name;
    EXPECT_EQ(lens.inverseFeatherWidth, 1.0 / c.featherWidth) << c.name;
    EXPECT_EQ(lens.innerRadius, c.innerRadius) << c.name;
    // The square keeps the sign of the radius: size 1 at ratio 1/4 gives 0.25 - 0.75 = -0.5,
    // stored as -0.25. A plain square would turn it into a positive 0.25.
    EXPECT_EQ(lens.innerRadiusSquared, c.innerRadiusSquared) << c.name;
    EXPECT_EQ(lens.outerRadius, c.outerRadius) << c.name;
    EXPECT_EQ(lens.outerRadiusSquared, c.outerRadius * c.outerRadius) << c.name;
  }
}

TEST(LensRecord, CenterOpacityAndHostFields) {
  ParamArray params;
  params.Center(0.0, 0.0);
  params.Slider(vizorel::ParamOpacity, 50.0);
  kv::ImageBuffer layer{};
  layer.width = 7;
  params.Layer(layer);
  kv::HostInput in = Host();
  in.outputOriginX = 12;
  in.outputOriginY = 12;
  in.effectRef = reinterpret_cast<kv::EffectRef>(0x1234);
  const LensRecord lens = Build(in, params);
  EXPECT_EQ(lens.sourceCenterX, -0.5);
  EXPECT_EQ(lens.sourceCenterY, -0.5);
  // The output origin is added after the half-pixel shift: 0 - 0.5 + 12 = 11.5.
  EXPECT_EQ(lens.centerX, 11.5);
  EXPECT_EQ(lens.centerY, 11.5);
  EXPECT_EQ(lens.opacity, 0.5);
  EXPECT_EQ(lens.effectRef, in.effectRef);
  EXPECT_EQ(lens.host, &in);
  EXPECT_EQ(lens.sampling.source, &params.Array()[kv::ParamInput]->u.layer);
  EXPECT_EQ(lens.sampling.source->width, 7);
  kv::SamplingBlock zero{};
  zero.source = lens.sampling.source;
  // The fill in `Build` makes any byte of the block that the builder leaves unwritten show up here
  // as 0xA5.
  EXPECT_EQ(std::memcmp(&zero, &lens.sampling, sizeof zero), 0) << "other bytes must be 0";

  // The centre is never scaled by the ratio.
  params.Center(40.0, 30.0);
  // Scaling by the X ratio of 1/2 would give 19.5 instead of 39.5.
  const LensRecord half = Build(Host(1, 2), params);
  EXPECT_EQ(half.sourceCenterX, 39.5);
  EXPECT_EQ(half.sourceCenterY, 29.5);
}

// Only scaling 2 depends on the magnification: mode 1 up to 100, mode 2 from 150, and mode 4 for
// the row between them, where 125 is halfway and so mixes 0.5.
TEST(LensRecord, ScalingModeTable) {
  struct {
    int32_t scaling;
    double magnification;
    int32_t mode;
    double softMix;
  } const cases[] = {
      {1, 100, 1, 0.0}, {1, 300, 1, 0.0}, {2, 100, 1, 0.0}, {2, 125, 4, 0.5}, {2, 150, 2, 0.0},
      {2, 400, 2, 0.0}, {3, 100, 3, 0.0}, {3, 250, 3, 0.0}, {2, 50, 1, 0.0},  // below 100 %: the
                                                                              // geometry's factor
                                                                              // is 1
  };
  for (const auto& c : cases) {
    ParamArray params;
    params.Popup(vizorel::ParamScaling, c.scaling);
    params.Slider(vizorel::ParamMagnification, c.magnification);
    const LensRecord lens = Build(Host(), params);
    EXPECT_EQ(lens.scalingMode, c.mode) << "scaling " << c.scaling << " at " << c.magnification;
    EXPECT_EQ(lens.softMix, c.softMix) << "scaling " << c.scaling << " at " << c.magnification;
  }
}

// The amplitude is the raw factor minus 1, capped at 0.5: 140 gives 0.4, 300 gives 0.5 rather than
// 2. The geometry holds the factor at 1 or more, so 50 gives an inverse of 1 while the amplitude
// still goes to -0.5.
TEST(LensRecord, MagnificationAndScatterAmplitude) {
  struct {
    double magnification;
    double inverseMagnification;
    double scatter;
  } const cases[] = {
      {100, 1.0, 0.0},       {200, 0.5, 0.5}, {300, 1.0 / 3.0, 0.5},  // the cap
      {140, 1.0 / 1.4, 0.4},                                          // mRaw - 1
      {50, 1.0, -0.5},  // below range: geometry at 1, amplitude negative
  };
  for (const auto& c : cases) {
    ParamArray params;
    params.Slider(vizorel::ParamMagnification, c.magnification);
    const LensRecord lens = Build(Host(), params);
    EXPECT_DOUBLE_EQ(lens.inverseMagnification, c.inverseMagnification) << c.magnification;
    EXPECT_DOUBLE_EQ(lens.scatterX, c.scatter) << c.magnification;
    EXPECT_EQ(lens.scatterY, lens.scatterX) << c.magnification;
  }
}

// The numerator is signed and the denominator unsigned, so each must become a double before the
// division. Integer arithmetic would turn -3 into a huge unsigned value.
TEST(LensRecord, DownsampleRatios) {
  kv::HostInput in{};
  in.downsampleXNum = 1;
  in.downsampleXDen = 2;
  in.downsampleYNum = -3;
  in.downsampleYDen = 0x80000000u;  // top bit set: a large positive denominator
  EXPECT_EQ(DownsampleRatioX(in), 0.5);
  EXPECT_EQ(DownsampleRatioY(in), -3.0 / 2147483648.0);
  in.downsampleXNum = INT32_MIN;
  in.downsampleXDen = 1;
  EXPECT_EQ(DownsampleRatioX(in), -2147483648.0);
}

// A zero denominator would make every length infinite or NaN; the lens is built at full
// resolution instead.
TEST(LensRecord, ZeroDenominatorCountsAsFullResolution) {
  kv::HostInput in = Host(1, 0);
  in.downsampleYNum = 0;
  in.downsampleYDen = 0;
  EXPECT_EQ(DownsampleRatioX(in), 1.0);
  EXPECT_EQ(DownsampleRatioY(in), 1.0);
  ParamArray params;
  params.Slider(vizorel::ParamFeather, 10.0);
  const LensRecord lens = Build(in, params);
  EXPECT_EQ(lens.outerRadius, Build(Host(), params).outerRadius);
  EXPECT_TRUE(std::isfinite(lens.innerRadiusSquared));
  EXPECT_TRUE(std::isfinite(lens.inverseFeatherWidth));
}

// Raw values far outside the controls' ranges still give finite geometry.
TEST(LensRecord, ExtremeRawValuesStayFinite) {
  // Link 3 and the largest numerator multiply the extremes together, which makes the lengths as
  // large as these inputs allow. Raw 0 checks that a zero magnification does not become a division
  // by zero.
  const kv::Fixed16 extremes[] = {INT32_MIN, -0x7FFFFFFF, 0, 0x7FFFFFFF};
  for (kv::Fixed16 raw : extremes) {
    ParamArray params;
    for (int32_t p : {vizorel::ParamMagnification, vizorel::ParamSize, vizorel::ParamFeather,
                      vizorel::ParamOpacity})
      params.SliderRaw(p, raw);
    params.Popup(vizorel::ParamLink, 3);
    const LensRecord lens = Build(Host(INT32_MAX, 1), params);
    for (double v : {lens.innerRadius, lens.innerRadiusSquared, lens.outerRadius,
                     lens.outerRadiusSquared, lens.inverseFeatherWidth, lens.inverseMagnification})
      EXPECT_TRUE(std::isfinite(v)) << "raw " << raw;
  }
}
