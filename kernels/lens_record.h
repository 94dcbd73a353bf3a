// The lens of one frame as the kernels read it: geometry in output pixels, the resampling mode
// and the way back to the host. Built once per render (render/lens_builder.h), then only read.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// LensRecord.scalingMode. The first three are the Scaling popup's own values; the soft mix is
// the soft sampler blended with SampleAt at magnifications just above 100 %.
constexpr int32_t ScalingModeStandard = 1;
constexpr int32_t ScalingModeSoft = 2;
constexpr int32_t ScalingModeScatter = 3;
constexpr int32_t ScalingModeSoftMix = 4;

struct LensRecord {
  double centerX;  // output pixels
  double centerY;
  double sourceCenterX;  // input pixels
  double sourceCenterY;
  double inverseMagnification;
  double opacity;  // 0..1
  double featherWidth;
  double inverseFeatherWidth;
  double innerRadius;         // may be negative
  double innerRadiusSquared;  // carries innerRadius's sign
  double outerRadius;
  double outerRadiusSquared;
  int32_t scalingMode;
  double scatterX;
  double scatterY;
  double softMix;
  kv::EffectRef effectRef;
  kv::SamplingBlock sampling;
  const kv::HostInput* host;
};

}  // namespace vizorel
