// Faults kvhost validate found, kept as cases of their own.
#include <gtest/gtest.h>

#include "render/layer_resize.h"
#include "schema/control_table.h"
#include "tests/effect/param_array.h"

// Found by `kvhost validate --seed 7 --first-sequence 8828 --iterations 1`: a layer 536870911
// pixels wide under a negative magnification put both edges of an axis past the i32 range, they
// saturated to the same integer, and PrepareFrame stated an output 0 pixels wide. A size the
// effect chooses must be one a host can allocate.
TEST(ValidateRegressions, PrepareFrameNeverStatesAnEmptyOutput) {
  for (int32_t layerWidth : {20, 536870911}) {
    kv::ImageBuffer layer{};  // PrepareFrame reads the size only
    layer.width = layerWidth;
    layer.height = 20;
    const int32_t ratios[] = {1, INT32_MAX, INT32_MIN, -1};
    const kv::Fixed16 magnifications[] = {150 << 16, static_cast<kv::Fixed16>(0xCBF10000u),
                                          INT32_MIN, INT32_MAX};
    const kv::Fixed16 centres[] = {0, static_cast<kv::Fixed16>(0xF937DC17u), INT32_MIN, INT32_MAX};
    const kv::Fixed16 sizes[] = {1 << 16, 0x3273C, INT32_MAX};
    for (int32_t blending : {1, 2})
      for (int32_t ratio : ratios)
        for (kv::Fixed16 m : magnifications)
          for (kv::Fixed16 c : centres)
            for (kv::Fixed16 s : sizes) {
              ParamArray p;
              p.Layer(layer);
              p.Popup(vizorel::ParamBlendingMode, blending);
              p.records[vizorel::ParamResizeLayer].u.checkbox.value = 1;
              p.SliderRaw(vizorel::ParamMagnification, m);
              p.SliderRaw(vizorel::ParamSize, s);
              p.records[vizorel::ParamCenter].u.point.x = c;
              p.records[vizorel::ParamCenter].u.point.y = 10 << 16;
              kv::HostInput in{};
              in.downsampleXNum = in.downsampleYNum = ratio;
              in.downsampleXDen = in.downsampleYDen = 1;
              kv::HostOutput out{};
              out.width = -7;  // PrepareFrame writes its defaults first
              ASSERT_EQ(vizorel::PrepareFrame(&in, &out, p.pointers.data(), nullptr), kv::ErrNone);
              const bool asInput = out.width == layer.width && out.height == layer.height;
              ASSERT_TRUE(asInput || (out.width >= 1 && out.height >= 1 && out.width <= 29999 &&
                                      out.height <= 29999))
                  << out.width << " x " << out.height << " for blending " << blending << " ratio "
                  << ratio << " magnification " << m << " centre " << c << " size " << s
                  << " layer width " << layerWidth;
            }
  }
}
