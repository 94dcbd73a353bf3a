// The four lens kernels: the lens test and soft edge of each shape, coverage on alpha, the 16.16
// positions, the four scaling modes, non-finite geometry, and small images through the host's
// real SampleAt and pixel pass.
#include "kernels/lens_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/services.h"
#include "kernels/over_straight.h"
#include "kernels/scatter.h"
#include "kernels/soft_sampler.h"
#include "kvhost/core/pixel_services.h"
#include "render/lens_builder.h"
#include "schema/control_table.h"
#include "tests/effect/param_array.h"
#include "tests/support/test_images.h"

using kv::Pixel8;
using vizorel::LensRecord;

namespace {

// Observers of the host's services, for the tests that need to see calls. Single-threaded.
struct Calls {
  int squareRoots = 0;
  std::vector<std::pair<kv::Fixed16, kv::Fixed16>> samples;
  Pixel8 recordedPixel{255, 1, 2, 3};
  int32_t recordedResult = 0;
};
Calls calls;

double CountingSquareRoot(double v) noexcept {
  ++calls.squareRoots;
  return std::sqrt(v);
}

int32_t RealSampleAt(kv::EffectRef, kv::Fixed16 x, kv::Fixed16 y, const kv::SamplingBlock* block,
                     Pixel8* dest) noexcept {
  return kvhost::SampleBilinear(*block->source, x, y, dest);
}

int32_t RecordingSampleAt(kv::EffectRef, kv::Fixed16 x, kv::Fixed16 y, const kv::SamplingBlock*,
                          Pixel8* dest) noexcept {
  calls.samples.emplace_back(x, y);
  *dest = calls.recordedPixel;
  return calls.recordedResult;
}

struct Kernel {
  const char* name;
  kv::PixelFn fn;
  bool over;
  bool circle;
};
const Kernel Kernels[] = {
    {"LensCircleAlone", vizorel::LensCircleAlone, false, true},
    {"LensSquareAlone", vizorel::LensSquareAlone, false, false},
    {"LensCircleOver", vizorel::LensCircleOver, true, true},
    {"LensSquareOver", vizorel::LensSquareOver, true, false},
};

class LensKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = Calls{};
    utilities.squareRoot = CountingSquareRoot;
    utilities.sampleAt = RecordingSampleAt;
    input.utilities = &utilities;
    // A lens centred on pixel (10, 10) with the soft edge between radius 3 and 5.
    lens.centerX = lens.centerY = 10.0;
    lens.sourceCenterX = lens.sourceCenterY = 10.0;
    lens.inverseMagnification = 1.0;
    lens.opacity = 1.0;
    Radii(3.0, 5.0);
    lens.scalingMode = vizorel::ScalingModeStandard;
    lens.sampling.source = &image.buffer;
    lens.host = &input;
  }
  void Radii(double inner, double outer) {
    lens.featherWidth = outer - inner;
    lens.inverseFeatherWidth = 1.0 / lens.featherWidth;
    lens.innerRadius = inner;
    lens.innerRadiusSquared = inner < 0 ? -inner * inner : inner * inner;
    lens.outerRadius = outer;
    lens.outerRadiusSquared = outer * outer;
  }
  int32_t Run(const Kernel& k, int32_t x, int32_t y, Pixel8* out) {
    return k.fn(&lens, x, y, nullptr, out);
  }

  TestImage image{20, 20, Pixel8{200, 40, 50, 60}};
  kv::HostUtilities utilities{};
  kv::HostInput input{};
  LensRecord lens{};
};

}  // namespace

TEST(Smoothstep, Table) {
  const struct {
    double t, f;
  } cases[] = {{-1.0, 0.0},
               {0.0, 0.0},
               {0.25, 0.15625},
               {0.5, 0.5},
               {1.0, 1.0},
               {2.0, 1.0},
               {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& c : cases) EXPECT_EQ(vizorel::Smoothstep01(c.t), c.f) << "t " << c.t;
}

TEST_F(LensKernels, OutsideAlonePixelsAreClearedOverPixelsUntouched) {
  const struct {
    const char* name;
    int32_t x, y;
    bool circleOutside, squareOutside;
  } cases[] = {
      {"on the outer circle", 13, 14, true, false},
      {"|dx| on the outer half side", 15, 10, true, true},
      {"|dy| on the outer half side", 10, 5, true, true},
      {"far away", 100, -3, true, true},
  };
  for (const auto& c : cases) {
    for (const Kernel& k : Kernels) {
      if (!(k.circle ? c.circleOutside : c.squareOutside)) continue;
      calls = Calls{};
      calls.recordedResult = 9;
      Pixel8 out{9, 8, 7, 6};
      EXPECT_EQ(Run(k, c.x, c.y, &out), 0) << k.name << ", " << c.name;
      const Pixel8 want = k.over ? Pixel8{9, 8, 7, 6} : Pixel8{0, 0, 0, 0};
      EXPECT_EQ(out, want) << k.name << ", " << c.name;
      EXPECT_TRUE(calls.samples.empty()) << k.name << ", " << c.name;
      EXPECT_EQ(calls.squareRoots, 0) << k.name << ", " << c.name;
    }
  }
}

// On the inner radius (or both half sides on it) there is no soft edge and no square root.
TEST_F(LensKernels, InnerBoundaryIsFullyCovered) {
  lens.opacity = 0.5;
  for (const Kernel& k : Kernels) {
    calls = Calls{};
    Pixel8 out{0, 0, 0, 0};
    const int32_t x = 13, y = k.circle ? 10 : 13;
    Run(k, x, y, &out);
    EXPECT_EQ(out.alpha, 127) << k.name << ": 255 at coverage 0.5 truncates";
    EXPECT_EQ(calls.squareRoots, 0) << k.name;
  }
}

TEST_F(LensKernels, SoftEdgeTakesOneSquareRootInTheRingAndCorners) {
  const struct {
    const char* zone;
    int32_t x, y;
    bool circle;
    uint8_t alpha;
    int squareRoots;
  } cases[] = {
      {"ring, d = 4, t = 0.5", 14, 10, true, 127, 1},
      {"right band, t = 0.5", 14, 10, false, 127, 0},
      {"top band, t = 0.5", 10, 6, false, 127, 0},
      {"corner, u = v = 0.5, f = 0.2071", 14, 14, false, 52, 1},
  };
  for (const auto& c : cases) {
    for (const Kernel& k : Kernels) {
      if (k.circle != c.circle || k.over) continue;
      calls = Calls{};
      Pixel8 out{};
      Run(k, c.x, c.y, &out);
      EXPECT_EQ(out.alpha, c.alpha) << k.name << ", " << c.zone;
      EXPECT_EQ(calls.squareRoots, c.squareRoots) << k.name << ", " << c.zone;
    }
  }
}

// Beyond the quarter circle of a corner the coverage is 0: the Alone kernel keeps the sampled
// colour at alpha 0, the Over kernel changes nothing.
TEST_F(LensKernels, SquareCornerBeyondTheArcIsTransparent) {
  lens.centerX = lens.centerY = 10.5;
  Radii(2.0, 4.0);
  Pixel8 alone{};
  vizorel::LensSquareAlone(&lens, 14, 14, nullptr, &alone);  // u = v = 0.75
  EXPECT_EQ(alone, (Pixel8{0, 1, 2, 3}));
  Pixel8 over{200, 9, 9, 9};
  vizorel::LensSquareOver(&lens, 14, 14, nullptr, &over);
  EXPECT_EQ(over, (Pixel8{200, 9, 9, 9}));
}

TEST_F(LensKernels, OpacityZeroKeepsColourAndChangesNothingBeneath) {
  lens.opacity = 0.0;
  for (const Kernel& k : Kernels) {
    for (int32_t y = 6; y <= 14; ++y)
      for (int32_t x = 6; x <= 14; ++x) {
        Pixel8 out{100, 9, 9, 9};
        Run(k, x, y, &out);
        const bool touched = !calls.samples.empty();
        calls.samples.clear();
        if (k.over) {
          ASSERT_EQ(out, (Pixel8{100, 9, 9, 9})) << k.name << " " << x << "," << y;
        } else if (touched) {
          ASSERT_EQ(out, (Pixel8{0, 1, 2, 3})) << k.name << " " << x << "," << y;
        }
      }
  }
}

TEST_F(LensKernels, OverAtFullCoverageWritesTheOpaqueLensPixel) {
  for (const Kernel& k : Kernels) {
    if (!k.over) continue;
    Pixel8 out{255, 9, 9, 9};
    Run(k, 10, 10, &out);
    EXPECT_EQ(out, (Pixel8{255, 1, 2, 3})) << k.name;
  }
}

// The Over kernels composite in place with their own vector code: at full coverage the output
// pixel must be OverStraight(lens pixel, pixel beneath) for every pair of alphas, seeded
// colours, and every colour pair at the alphas of the smallest and largest divisors.
TEST_F(LensKernels, OverKernelsCompositeAsOverStraight) {
  uint32_t s = 20261223;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return s;
  };
  auto check = [&](const Kernel& k, const Pixel8& upper, const Pixel8& lower) {
    calls.recordedPixel = upper;
    Pixel8 out = lower;
    Run(k, 10, 10, &out);
    const Pixel8 want = vizorel::OverStraight(upper, lower);
    ASSERT_EQ(out, want) << k.name << ": " << testing::PrintToString(upper) << " over "
                         << testing::PrintToString(lower);
  };
  auto pixel = [](int alpha, uint32_t bits) {
    return Pixel8{static_cast<uint8_t>(alpha), static_cast<uint8_t>(bits),
                  static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16)};
  };
  for (const Kernel& k : Kernels) {
    if (!k.over) continue;
    for (int ua = 0; ua <= 255; ++ua) {
      for (int la = 0; la <= 255; ++la) {
        for (int n = 0; n < 6; ++n) check(k, pixel(ua, next()), pixel(la, next()));
      }
    }
    for (const auto& [ua, la] : {std::pair{254, 1}, {1, 255}, {254, 255}, {1, 1}, {128, 255}}) {
      for (uint32_t u = 0; u <= 255; ++u) {
        for (uint32_t l = 0; l <= 255; ++l) {
          check(k, pixel(ua, u | l << 8 | u << 16), pixel(la, l | u << 8 | l << 16));
        }
      }
    }
  }
}

// Every inside pixel of a lens with a negative inner radius lies in a soft zone.
TEST_F(LensKernels, NegativeInnerRadiusNeverReachesFullOpacity) {
  ParamArray params;
  params.Slider(vizorel::ParamSize, 2.0);
  params.Center(10.5, 10.5);
  params.Layer(kv::ImageBuffer{});
  input.downsampleXNum = 1;
  input.downsampleXDen = 4;
  vizorel::BuildLensRecord(input, params.Array(), &lens);
  ASSERT_LT(lens.innerRadius, 0.0);
  for (const Kernel& k : Kernels) {
    if (k.over) continue;
    calls = Calls{};
    int inside = 0;
    for (int32_t y = 7; y <= 13; ++y)
      for (int32_t x = 7; x <= 13; ++x) {
        Pixel8 out{};
        const size_t before = calls.samples.size();
        Run(k, x, y, &out);
        if (calls.samples.size() == before) continue;
        ++inside;
        EXPECT_LT(out.alpha, 255) << k.name << " " << x << "," << y;
      }
    EXPECT_EQ(inside, k.circle ? 5 : 9) << k.name;
    EXPECT_EQ(calls.squareRoots, inside) << k.name;
  }
}

// 16.16 positions truncate toward zero, and positions without a 16.16 form saturate.
TEST_F(LensKernels, SourcePositionsInSixteenSixteen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double source;
    kv::Fixed16 expected;
  } cases[] = {
      {-0.25, -16384},           {-1.0e-6, 0},
      {1.99999, 131071},         {-1.99999, -131071},
      {32767.99998, 2147483646}, {-32768.0, INT32_MIN},
      {32768.0, INT32_MAX},      {-40000.0, INT32_MIN},
      {1.0e300, INT32_MAX},      {nan, 0},
      {-inf, INT32_MIN},
  };
  for (const auto& c : cases) {
    calls = Calls{};
    lens.sourceCenterX = c.source;
    lens.sourceCenterY = -c.source;
    Pixel8 out{};
    vizorel::LensCircleAlone(&lens, 10, 10, nullptr, &out);
    ASSERT_EQ(calls.samples.size(), 1u);
    EXPECT_EQ(calls.samples[0].first, c.expected) << "x " << c.source;
    const kv::Fixed16 mirrored = c.expected == INT32_MIN   ? INT32_MAX
                                 : c.expected == INT32_MAX ? INT32_MIN
                                                           : -c.expected;
    EXPECT_EQ(calls.samples[0].second, mirrored) << "y " << -c.source;
  }
}

// The first draw moves x, the second y; pixels outside the lens draw nothing.
TEST_F(LensKernels, ScatterDrawsXBeforeY) {
  lens.scalingMode = vizorel::ScalingModeScatter;
  lens.scatterX = lens.scatterY = 0.5;
  lens.sourceCenterX = 3.0;
  lens.sourceCenterY = 7.0;
  calls.recordedResult = 5;
  const uint32_t s0 = vizorel::ScatterState();
  const uint32_t s1 = vizorel::ScatterStep(s0);
  const uint32_t s2 = vizorel::ScatterStep(s1);
  Pixel8 out{};
  EXPECT_EQ(vizorel::LensCircleAlone(&lens, 10, 10, nullptr, &out), 5);
  ASSERT_EQ(calls.samples.size(), 1u);
  EXPECT_EQ(calls.samples[0].first,
            static_cast<kv::Fixed16>((3.0 + vizorel::ScatterValue(s1) * 0.5) * 65536.0));
  EXPECT_EQ(calls.samples[0].second,
            static_cast<kv::Fixed16>((vizorel::ScatterValue(s2) * 0.5 + 7.0) * 65536.0));
  EXPECT_EQ(vizorel::ScatterState(), s2);
  vizorel::LensCircleAlone(&lens, 0, 0, nullptr, &out);
  EXPECT_EQ(vizorel::ScatterState(), s2);
}

// Mode 4 mixes the host's sample toward the soft one before coverage scales alpha.
TEST_F(LensKernels, SoftMixBlendsHostAndSoftSamples) {
  image = TestImage(20, 20, Pixel8{100, 255, 50, 0});
  lens.sampling.source = &image.buffer;
  lens.scalingMode = vizorel::ScalingModeSoftMix;
  calls.recordedPixel = Pixel8{200, 0, 100, 255};
  calls.recordedResult = 7;
  const struct {
    double mix, opacity;
    Pixel8 expected;
  } cases[] = {
      {0.5, 1.0, {150, 127, 75, 127}},
      {0.5, 0.5, {75, 127, 75, 127}},
      {0.0, 1.0, {200, 0, 100, 255}},
  };
  for (const auto& c : cases) {
    lens.softMix = c.mix;
    lens.opacity = c.opacity;
    Pixel8 out{};
    EXPECT_EQ(vizorel::LensSquareAlone(&lens, 10, 10, nullptr, &out), 7);
    EXPECT_EQ(out, c.expected) << "mix " << c.mix;
  }
}

TEST_F(LensKernels, ResultIsSampleAtsExceptInSoftMode) {
  calls.recordedResult = 7;
  const struct {
    int32_t mode;
    int32_t result;
    size_t samples;
  } cases[] = {{vizorel::ScalingModeStandard, 7, 1},
               {vizorel::ScalingModeSoft, 0, 0},
               {vizorel::ScalingModeScatter, 7, 1},
               {vizorel::ScalingModeSoftMix, 7, 1}};
  for (const auto& c : cases) {
    calls.samples.clear();
    lens.scalingMode = c.mode;
    Pixel8 out{};
    EXPECT_EQ(vizorel::LensCircleAlone(&lens, 10, 10, nullptr, &out), c.result) << c.mode;
    EXPECT_EQ(calls.samples.size(), c.samples) << c.mode;
    if (c.mode == vizorel::ScalingModeSoft) {
      EXPECT_EQ(out, (Pixel8{200, 40, 50, 60}));
    }
  }
}

// Non-finite geometry (what a zero downsample denominator would give) covers no pixel, and
// every conversion stays defined.
TEST_F(LensKernels, NonFiniteGeometryCoversNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  utilities.sampleAt = RealSampleAt;
  for (int variant = 0; variant < 3; ++variant) {
    if (variant == 0) {
      lens.innerRadius = lens.innerRadiusSquared = lens.outerRadius = lens.outerRadiusSquared = nan;
      lens.inverseFeatherWidth = nan;
    } else if (variant == 1) {  // an infinite ratio with a feather: inf - inf inside
      lens.innerRadius = lens.innerRadiusSquared = nan;
      lens.outerRadius = lens.outerRadiusSquared = inf;
      lens.inverseFeatherWidth = 0.0;
    } else {
      lens.centerX = nan;
      lens.sourceCenterY = inf;
    }
    for (const Kernel& k : Kernels) {
      for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 20; ++x) {
          Pixel8 out{100, 9, 9, 9};
          ASSERT_EQ(Run(k, x, y, &out), 0);
          if (k.over) {
            ASSERT_EQ(out, (Pixel8{100, 9, 9, 9})) << k.name << " variant " << variant;
          } else {
            ASSERT_EQ(out.alpha, 0) << k.name << " variant " << variant;
          }
        }
    }
  }
}

namespace {

// A 9 x 9 opaque layer placed at (2, 3) in a 13 x 13 output, through the host's real SampleAt
// and pixel pass, with the record built from control values.
struct SmallRender {
  TestImage layer{9, 9};
  TestImage output{13, 13};
  kv::HostUtilities utilities{};
  kv::HostInput input{};
  ParamArray params;
  LensRecord lens{};

  SmallRender() {
    // Blue is not linear in x, so a blur (the soft sample) differs from the pixel beneath.
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 9; ++x)
        layer.At(x, y) = Pixel8{255, static_cast<uint8_t>(x * 29), static_cast<uint8_t>(y * 31),
                                static_cast<uint8_t>(x * x * 9)};
    utilities.sampleAt = RealSampleAt;
    utilities.squareRoot = CountingSquareRoot;
    input.utilities = &utilities;
    input.outputOriginX = 2;
    input.outputOriginY = 3;
    input.downsampleXNum = input.downsampleXDen = 1;
    input.downsampleYNum = input.downsampleYDen = 1;
    params.Layer(layer.buffer);
    params.Center(4.5, 4.5);  // layer pixel (4, 4), output pixel (6, 7)
    params.Slider(vizorel::ParamSize, 2.0);
  }
  int32_t Render(kv::PixelFn fn, bool over) {
    vizorel::BuildLensRecord(input, params.Array(), &lens);
    for (int32_t y = 0; y < 13; ++y)
      for (int32_t x = 0; x < 13; ++x) {
        const bool inLayer = x >= 2 && x < 11 && y >= 3 && y < 12;
        output.At(x, y) = over && inLayer ? layer.At(x - 2, y - 3) : Pixel8{0, 0, 0, 0};
      }
    kvhost::PixelPass pass(1);
    return pass.Run(nullptr, nullptr, &lens, fn, output.buffer);
  }
};

}  // namespace

// At 100 % every lens pixel is the layer pixel beneath it: the Alone kernels reproduce the layer
// inside the lens with the soft edge in alpha, the Over kernels reproduce the layer exactly.
TEST(LensKernelsOnSmallImages, UnmagnifiedLensReproducesTheLayer) {
  for (const Kernel& k : Kernels) {
    SmallRender r;
    ASSERT_EQ(r.Render(k.fn, k.over), 0) << k.name;
    for (int32_t y = 0; y < 13; ++y)
      for (int32_t x = 0; x < 13; ++x) {
        const Pixel8 got = r.output.At(x, y);
        const double dx = x - 6.0, dy = y - 7.0;
        const bool inside = k.circle ? dx * dx + dy * dy < 2.75 * 2.75
                                     : std::fabs(dx) < 2.75 && std::fabs(dy) < 2.75;
        const bool inLayer = x >= 2 && x < 11 && y >= 3 && y < 12;
        const Pixel8 beneath = inLayer ? r.layer.At(x - 2, y - 3) : Pixel8{0, 0, 0, 0};
        if (k.over) {
          ASSERT_EQ(got, beneath) << k.name << " " << x << "," << y;
        } else if (!inside) {
          ASSERT_EQ(got, (Pixel8{0, 0, 0, 0})) << k.name << " " << x << "," << y;
        } else {
          ASSERT_EQ(got.red, beneath.red) << k.name << " " << x << "," << y;
          ASSERT_EQ(got.blue, beneath.blue) << k.name << " " << x << "," << y;
          const bool interior = k.circle ? dx * dx + dy * dy <= 1.25 * 1.25
                                         : std::fabs(dx) <= 1.25 && std::fabs(dy) <= 1.25;
          if (interior) {
            ASSERT_EQ(got.alpha, 255) << k.name << " " << x << "," << y;
          } else {
            ASSERT_LT(got.alpha, 255) << k.name << " " << x << "," << y;
          }
        }
      }
  }
}

// Magnified, the lens centre shows the layer's centre pixel through each sampler.
TEST(LensKernelsOnSmallImages, MagnifiedCentreThroughEachSampler) {
  const struct {
    int32_t scaling;
    double magnification;
  } cases[] = {{1, 200}, {2, 200}, {2, 125}, {3, 100}};
  for (const auto& c : cases) {
    SmallRender r;
    r.params.Popup(vizorel::ParamScaling, c.scaling);
    r.params.Slider(vizorel::ParamMagnification, c.magnification);
    ASSERT_EQ(r.Render(vizorel::LensCircleAlone, false), 0);
    const Pixel8 centre = r.output.At(6, 7);
    Pixel8 want = r.layer.At(4, 4);
    if (c.scaling == 2 && c.magnification >= 150)
      want = vizorel::SampleSoft(4.0, 4.0, &r.layer.buffer);
    if (c.scaling == 3) {
      // Scatter moves the sample by less than one pixel at 100 %: alpha stays opaque.
      EXPECT_EQ(centre.alpha, 255);
      continue;
    }
    if (c.scaling == 2 && c.magnification < 150) {
      // Half way to the soft sample at 125 %: the two colours' mean, rounded down.
      const Pixel8 soft = vizorel::SampleSoft(4.0, 4.0, &r.layer.buffer);
      want.red = static_cast<uint8_t>((soft.red + want.red) / 2);
      want.green = static_cast<uint8_t>((soft.green + want.green) / 2);
      want.blue = static_cast<uint8_t>((soft.blue + want.blue) / 2);
    }
    EXPECT_EQ(centre, want) << "scaling " << c.scaling << " at " << c.magnification;
  }
}

// Raw control values far outside the valid ranges still render every pixel without fault.
TEST(LensKernelsOnSmallImages, ExtremeControlValuesRenderWithoutFault) {
  const kv::Fixed16 extremes[] = {INT32_MIN, -0x7FFFFFFF, -1, 0x7FFFFFFF};
  for (kv::Fixed16 raw : extremes) {
    for (const Kernel& k : Kernels) {
      for (int32_t scaling = 1; scaling <= 3; ++scaling) {
        SmallRender r;
        for (int32_t p : {vizorel::ParamMagnification, vizorel::ParamSize, vizorel::ParamFeather,
                          vizorel::ParamOpacity})
          r.params.SliderRaw(p, raw);
        r.params.records[vizorel::ParamCenter].u.point.x = raw;
        r.params.records[vizorel::ParamCenter].u.point.y = raw == INT32_MIN ? INT32_MAX : -raw;
        r.params.Popup(vizorel::ParamScaling, scaling);
        r.params.Popup(vizorel::ParamLink, 3);
        EXPECT_EQ(r.Render(k.fn, k.over), 0) << k.name << " raw " << raw;
      }
    }
  }
}
