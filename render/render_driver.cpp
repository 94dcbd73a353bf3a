// CmdRender: builds the lens record, prepares the output for the Blending Mode's path, runs one
// lens kernel over the output and, for transfer modes, has the host composite the result.
// Every pixel movement is a host service; the first failing result ends the render unchanged.
#include "render/render_driver.h"

#include <algorithm>

#include "host/services.h"
#include "kernels/lens_kernels.h"
#include "kernels/lens_record.h"
#include "render/lens_builder.h"
#include "schema/control_table.h"

namespace vizorel {
namespace {

constexpr uint8_t FullOpacity = 255;
constexpr int32_t CompositeFlags = 1;

// Indexed by Blending Mode value; the lens-alone values and the dividers never reach the host.
constexpr int32_t TransferModeByBlending[BlendingLastListed + 1] = {
    0,
    0,  // BlendingNone
    0,  // BlendingNormal
    0,  // divider
    kv::TransferAdd,
    kv::TransferMultiply,
    kv::TransferScreen,
    kv::TransferOverlay,
    kv::TransferSoftLight,
    kv::TransferHardLight,
    0,  // divider
    kv::TransferColorDodge,
    kv::TransferColorBurn,
    0,  // divider
    kv::TransferDarken,
    kv::TransferLighten,
    kv::TransferDifference,
    kv::TransferExclusion,
    0,  // divider
    kv::TransferHue,
    kv::TransferSaturation,
    kv::TransferColor,
    kv::TransferLuminosity,
};
static_assert(TransferModeByBlending[BlendingAdd] == kv::TransferAdd &&
              TransferModeByBlending[BlendingColorDodge] == kv::TransferColorDodge &&
              TransferModeByBlending[BlendingDarken] == kv::TransferDarken &&
              TransferModeByBlending[BlendingHue] == kv::TransferHue &&
              TransferModeByBlending[BlendingLuminosity] == kv::TransferLuminosity);

// The origin comes from the host; saturate so an absurd one cannot overflow the sum.
int32_t SaturatedSum(int32_t a, int32_t b) noexcept {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

kv::IntRect LayerRect(const kv::ImageBuffer& input) noexcept {
  return kv::IntRect{0, 0, input.width, input.height};
}

kv::IntRect PlacedLayerRect(const kv::HostInput& in, const kv::ImageBuffer& input) noexcept {
  return kv::IntRect{in.outputOriginX, in.outputOriginY,
                     SaturatedSum(input.width, in.outputOriginX),
                     SaturatedSum(input.height, in.outputOriginY)};
}

// The host's buffer record may be longer than the 48 bytes we declare, and CreateBuffer fills
// the whole of it; the zeroed tail gives it room so it never writes past our local.
struct TemporaryBufferRoom {
  kv::ImageBuffer buffer;
  uint8_t hostTail[kv::BufferRecordRoom - sizeof(kv::ImageBuffer)];
};
static_assert(sizeof(TemporaryBufferRoom) == kv::BufferRecordRoom);

// Releases the temporary buffer on every early return; the success path releases by hand
// because there the release's result is the result.
class ReleaseOnExit {
 public:
  ReleaseOnExit(const kv::HostInput& in, kv::ImageBuffer* buffer) noexcept
      : in_(in), buffer_(buffer) {}
  ~ReleaseOnExit() {
    if (buffer_) in_.utilities->releaseBuffer(in_.effectRef, buffer_);
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

  int32_t ReleaseNow() noexcept {
    kv::ImageBuffer* buffer = buffer_;
    buffer_ = nullptr;
    return in_.utilities->releaseBuffer(in_.effectRef, buffer);
  }

 private:
  const kv::HostInput& in_;
  kv::ImageBuffer* buffer_;
};

}  // namespace

int32_t HostTransferMode(int32_t blendingMode) noexcept {
  if (blendingMode <= BlendingLastLensAlone || blendingMode > BlendingLastListed) return 0;
  return TransferModeByBlending[blendingMode];
}

int32_t CompositeWithMode(const kv::HostInput* in, int32_t transferMode, uint8_t opacity,
                          const kv::ImageBuffer* input, kv::ImageBuffer* output) noexcept {
  const kv::HostUtilities& host = *in->utilities;
  const kv::EffectRef effect = in->effectRef;

  TemporaryBufferRoom room{};
  kv::ImageBuffer* lensImage = &room.buffer;
  if (int32_t err = host.createBuffer(effect, output->width, output->height, 0, lensImage)) {
    return err;
  }
  ReleaseOnExit release(*in, lensImage);

  if (int32_t err = host.copyBuffer(effect, output, lensImage, nullptr, nullptr)) return err;
  if (int32_t err = host.clearBuffer(effect, nullptr, nullptr, output)) return err;
  const kv::IntRect layer = LayerRect(*input);
  const kv::IntRect placed = PlacedLayerRect(*in, *input);
  if (int32_t err = host.copyBuffer(effect, input, output, &layer, &placed)) return err;

  kv::CompositeMode mode{};
  mode.mode = transferMode;
  mode.opacity = opacity;
  const kv::IntRect whole{0, 0, output->width, output->height};
  if (int32_t err = host.compositeRect(effect, in->quality, CompositeFlags, in->field, &whole,
                                       lensImage, &mode, nullptr, 0, 0, output)) {
    return err;
  }
  return release.ReleaseNow();
}

int32_t RenderLens(kv::HostInput* in, kv::HostOutput*, kv::ParamRecord** params,
                   kv::ImageBuffer* output) noexcept {
  LensRecord lens;
  BuildLensRecord(*in, params, &lens);
  const bool circle = params[ParamShape]->u.popup.value == ShapeCircle;
  const int32_t blending = params[ParamBlendingMode]->u.popup.value;
  const kv::ImageBuffer* input = &params[kv::ParamInput]->u.layer;
  const kv::HostUtilities& host = *in->utilities;
  const kv::EffectRef effect = in->effectRef;

  if (blending == BlendingNormal) {
    if (input->width != output->width || input->height != output->height) {
      if (int32_t err = host.clearBuffer(effect, nullptr, nullptr, output)) return err;
      const kv::IntRect layer = LayerRect(*input);
      const kv::IntRect placed = PlacedLayerRect(*in, *input);
      if (int32_t err = host.copyBuffer(effect, input, output, &layer, &placed)) return err;
    } else if (int32_t err = host.copyBuffer(effect, input, output, nullptr, nullptr)) {
      return err;
    }
    return host.forEachPixel(in, 0, output->height, nullptr, nullptr, &lens,
                             circle ? LensCircleOver : LensSquareOver, output);
  }

  const int32_t passResult = host.forEachPixel(in, 0, output->height, nullptr, nullptr, &lens,
                                               circle ? LensCircleAlone : LensSquareAlone, output);
  if (blending <= BlendingLastLensAlone || passResult != kv::ErrNone) return passResult;
  return CompositeWithMode(in, HostTransferMode(blending), FullOpacity, input, output);
}

}  // namespace vizorel
