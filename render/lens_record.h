// The lens of one frame: control values turned into geometry in output pixels, the resampling
// choice and the access to the host the kernels need. Built once per render, then only read.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// LensRecord.scalingMode
constexpr int32_t ScalingStandard = 1;
constexpr int32_t ScalingSoft = 2;
constexpr int32_t ScalingScatter = 3;
constexpr int32_t ScalingSoftMix = 4;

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

double DownsampleRatioX(const kv::HostInput& in) noexcept;
double DownsampleRatioY(const kv::HostInput& in) noexcept;
void BuildLensRecord(const kv::HostInput& in, kv::ParamRecord* const* params,
                     LensRecord* lens) noexcept;

}  // namespace vizorel
