// Properties that hold whatever the number of threads of the host's pixel pass: every scaling
// mode but scatter renders byte for byte the same on 1 and on many threads and beside another
// host rendering on another thread, and a scatter pass advances the shared generator by exactly
// two steps per pixel inside the lens (a lost update shows even without a thread sanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "kernels/lens_kernels.h"
#include "kernels/scatter.h"
#include "kvhost/core/host.h"
#include "render/lens_builder.h"
#include "schema/control_table.h"
#include "tests/effect/param_array.h"
#include "tests/support/plugin_fixture.h"
#include "tests/support/test_images.h"

namespace {

TestImage Pattern(int32_t w, int32_t h) {
  TestImage image(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      image.At(x, y) =
          kv::Pixel8{static_cast<uint8_t>((x * 7 + y * 3) % 256), static_cast<uint8_t>(x * 13),
                     static_cast<uint8_t>(y * 17), static_cast<uint8_t>(x ^ y)};
  return image;
}

// One frame of the real plug-in through the host's frame flow.
std::vector<kv::Pixel8> RenderFrame(int32_t threads, const char* scaling, const char* magnification,
                                    const char* blending, const char* shape) {
  kvhost::Host host(threads);
  EXPECT_EQ(host.Load(PluginPath()), "");
  EXPECT_EQ(host.Startup(), kv::ErrNone);
  EXPECT_EQ(host.DefineParams(), kv::ErrNone);
  for (const auto& [name, value] : {std::pair{"Scaling", scaling},
                                    {"Magnification", magnification},
                                    {"Blending Mode", blending},
                                    {"Shape", shape},
                                    {"Center", "40,30"},
                                    {"Size", "27"},
                                    {"Feather", "6"},
                                    {"Resize Layer", "on"}}) {
    EXPECT_EQ(host.SetControl(name, value), "") << name;
  }
  TestImage input = Pattern(83, 61);
  kvhost::FrameLayout layout;
  EXPECT_EQ(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
  TestImage output(layout.width, layout.height);
  EXPECT_EQ(host.Render(input.buffer, output.buffer), kv::ErrNone);
  host.Shutdown();
  for (const std::string& f : host.Faults()) ADD_FAILURE() << f;
  return output.pixels;
}

}  // namespace

TEST(ThreadCount, StandardAndSoftModesRenderTheSameOnAnyThreadCount) {
  struct Case {
    const char* scaling;
    const char* magnification;  // Soft at 125 % is the soft mix, at 300 % soft alone
  } const cases[] = {{"Standard", "250"}, {"Soft", "300"}, {"Soft", "125"}};
  for (const Case& c : cases) {
    for (const char* blending : {"None", "Normal", "Multiply"}) {
      for (const char* shape : {"Circle", "Square"}) {
        SCOPED_TRACE(std::string(c.scaling) + " " + c.magnification + "% " + blending + " " +
                     shape);
        const std::vector<kv::Pixel8> one =
            RenderFrame(1, c.scaling, c.magnification, blending, shape);
        for (int32_t threads : {2, 3, 8}) {
          EXPECT_TRUE(one == RenderFrame(threads, c.scaling, c.magnification, blending, shape))
              << threads << " threads";
        }
      }
    }
  }
}

// Hosts on different threads at once, each from loading the plug-in to shutting it down, with
// pools of their own: the services each effect calls on its pool threads reach its own host.
TEST(ThreadCount, HostsOnTwoThreadsAtOnceRenderWhatEachRendersAlone) {
  const auto a = [] { return RenderFrame(3, "Standard", "250", "Normal", "Circle"); };
  const auto b = [] { return RenderFrame(2, "Soft", "125", "Multiply", "Square"); };
  const std::vector<kv::Pixel8> aloneA = a(), aloneB = b();
  ASSERT_NE(aloneA, aloneB);
  int32_t wrongA = 0, wrongB = 0;
  std::thread ta([&] {
    for (int32_t i = 0; i < 8; ++i) wrongA += a() != aloneA;
  });
  std::thread tb([&] {
    for (int32_t i = 0; i < 8; ++i) wrongB += b() != aloneB;
  });
  ta.join();
  tb.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

// Runs the scatter kernel over a layer with the effect's own generator (the one linked into
// this test), and counts the pixels inside the lens from the record's own geometry.
TEST(ThreadCount, ScatterDrawsExactlyTwicePerPixelInsideTheLens) {
  for (int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kvhost::Host host(threads);
    kvhost::CurrentHostScope scope(&host);
    TestImage layer = Pattern(120, 90);
    ParamArray params;
    params.Layer(layer.buffer);
    params.Center(60.0, 44.0);
    params.Slider(vizorel::ParamSize, 37.0);
    params.Slider(vizorel::ParamFeather, 4.0);
    params.Slider(vizorel::ParamMagnification, 180.0);
    params.Popup(vizorel::ParamScaling, 3);
    vizorel::LensRecord lens{};
    vizorel::BuildLensRecord(host.Input(), params.Array(), &lens);
    ASSERT_EQ(lens.scalingMode, vizorel::ScalingModeScatter);

    for (const bool circle : {true, false}) {
      TestImage output(120, 90);
      int64_t inside = 0;
      for (int32_t y = 0; y < 90; ++y)
        for (int32_t x = 0; x < 120; ++x) {
          const double dx = x - lens.centerX, dy = y - lens.centerY;
          const bool in =
              circle ? dy * dy + dx * dx < lens.outerRadiusSquared
                     : std::fabs(dx) < lens.outerRadius && std::fabs(dy) < lens.outerRadius;
          inside += in ? 1 : 0;
        }
      ASSERT_GT(inside, 1000);
      uint32_t expected = vizorel::ScatterState();
      for (int64_t i = 0; i < 2 * inside; ++i) expected = vizorel::ScatterStep(expected);
      ASSERT_EQ(host.Pass().Run(nullptr, nullptr, &lens,
                                circle ? vizorel::LensCircleAlone : vizorel::LensSquareAlone,
                                output.buffer),
                0);
      EXPECT_EQ(vizorel::ScatterState(), expected)
          << (circle ? "circle" : "square") << ", " << inside << " pixels inside";
    }
  }
}
