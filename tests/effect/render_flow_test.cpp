// One frame of the real plug-in through kvhost's frame flow: the layer resize, the render of
// each Blending Mode path on the host's own services, and a failing host composite, with the
// host's strict checks watching buffers and flags throughout.
#include <gtest/gtest.h>

#include "tests/support/plugin_fixture.h"
#include "tests/support/test_images.h"

namespace {

class RenderFlow : public PluginTest {
 protected:
  void StartWith(const char* blending) {
    ASSERT_EQ(host.Startup(), kv::ErrNone);
    ASSERT_EQ(host.DefineParams(), kv::ErrNone);
    for (const auto& [name, value] : {std::pair{"Resize Layer", "on"},
                                      {"Center", "10,20"},
                                      {"Magnification", "200"},
                                      {"Size", "15"},
                                      {"Blending Mode", blending}}) {
      ASSERT_EQ(host.SetControl(name, value), "") << name;
    }
  }
  void TearDown() override {
    EXPECT_EQ(host.Images().LiveCount(), 0);
    host.Shutdown();
    PluginTest::TearDown();
  }
};

// An opaque 40 x 40 layer; the lens at (10, 20) reaches past its left edge.
TestImage Layer() { return TestImage(40, 40, kv::Pixel8{255, 30, 60, 90}); }

TEST_F(RenderFlow, LayerPathsGrowTheOutputAndKeepTheLayerBesideTheLens) {
  for (const char* blending : {"Normal", "Multiply", "Luminosity"}) {
    SCOPED_TRACE(blending);
    StartWith(blending);
    TestImage input = Layer();
    kvhost::FrameLayout layout;
    ASSERT_EQ(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
    ASSERT_GT(layout.originX, 0);
    ASSERT_EQ(layout.width, 40 + layout.originX);
    TestImage output(layout.width, layout.height, kv::Pixel8{1, 2, 3, 4});
    ASSERT_EQ(host.Render(input.buffer, output.buffer), kv::ErrNone);
    // Far from the lens the layer is untouched, and the margin is transparent.
    EXPECT_EQ(output.At(layout.originX + 39, layout.originY + 39), (kv::Pixel8{255, 30, 60, 90}));
    EXPECT_EQ(output.At(0, layout.height - 1).alpha, 0);
    EXPECT_EQ(host.Images().LiveCount(), 0);
    host.Shutdown();
  }
}

TEST_F(RenderFlow, LensAloneShrinksTheOutputToTheLens) {
  StartWith("None");
  TestImage input = Layer();
  kvhost::FrameLayout layout;
  ASSERT_EQ(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
  EXPECT_LT(layout.width, 40);
  TestImage output(layout.width, layout.height, kv::Pixel8{1, 2, 3, 4});
  ASSERT_EQ(host.Render(input.buffer, output.buffer), kv::ErrNone);
  EXPECT_EQ(output.At(0, 0).alpha, 0) << "corner outside the circle";
  EXPECT_EQ(host.Calls(kvhost::Service::CreateBuffer), 0);
}

TEST_F(RenderFlow, FailingCompositeIsReturnedAndTheBufferReleased) {
  StartWith("Screen");
  TestImage input = Layer();
  kvhost::FrameLayout layout;
  ASSERT_EQ(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
  TestImage output(layout.width, layout.height);
  host.FailAt(kvhost::Service::CompositeRect, 1, 42);
  EXPECT_EQ(host.Render(input.buffer, output.buffer), 42);
  EXPECT_EQ(host.Calls(kvhost::Service::ReleaseBuffer), 1);
}

// The host learns the array's length from the effect: nothing before the controls are defined
// (a frame is refused, not sent), then the input layer and one entry per registered control.
TEST(HostParams, TheArrayFollowsWhatTheEffectRegisters) {
  kvhost::Host host(1);
  ASSERT_EQ(host.Load(PluginPath()), "");
  EXPECT_EQ(host.Params(), nullptr);
  ASSERT_EQ(host.Startup(), kv::ErrNone);
  TestImage input = Layer();
  kvhost::FrameLayout layout;
  EXPECT_NE(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
  ASSERT_EQ(host.Faults().size(), 1u);
  EXPECT_NE(host.Faults()[0].find("never defined"), std::string::npos) << host.Faults()[0];

  ASSERT_EQ(host.DefineParams(), kv::ErrNone);
  ASSERT_NE(host.Params(), nullptr);
  EXPECT_EQ(host.ParamCount(), static_cast<int32_t>(host.Controls().Controls().size()) + 1);
  EXPECT_EQ(host.ParamCount(), host.Output().paramCount);
  EXPECT_EQ(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
  EXPECT_EQ(host.Faults().size(), 1u);
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
}

// Which renders visit the pixels in order: by default exactly those whose settings the plug-in's
// render depends on the order under (Scatter), else as asked; raw commands never.
TEST_F(RenderFlow, PixelOrderFollowsTheSettingsTheRenderDependsOn) {
  ASSERT_EQ(host.Startup(), kv::ErrNone);
  ASSERT_EQ(host.DefineParams(), kv::ErrNone);
  struct Case {
    kvhost::PixelOrder order;
    const char* scaling;
    bool inOrder;
  } const cases[] = {
      {kvhost::PixelOrder::Auto, "Standard", false}, {kvhost::PixelOrder::Auto, "Soft", false},
      {kvhost::PixelOrder::Auto, "Scatter", true},   {kvhost::PixelOrder::Raster, "Soft", true},
      {kvhost::PixelOrder::Any, "Scatter", false},
  };
  for (const Case& c : cases) {
    host.SetPixelOrder(c.order);
    ASSERT_EQ(host.SetControl("Scaling", c.scaling), "");
    EXPECT_EQ(host.RendersInOrder(), c.inOrder)
        << kvhost::PixelOrderName(c.order) << " " << c.scaling;
  }
  // A plug-in kvhost knows nothing of is never put in order by itself.
  EXPECT_TRUE(kvhost::OrderDependentSettings("Someone Else").empty());
  EXPECT_FALSE(kvhost::OrderDependentSettings("QORT Vizorel").empty());
}

}  // namespace
