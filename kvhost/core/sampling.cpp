// Placeholder until the host's sampler is written: nearest pixel, transparent outside.
#include "kvhost/core/pixel_services.h"

namespace kvhost {

int32_t SampleBilinear(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                       kv::Pixel8* dest) noexcept {
  const int32_t px = x >> 16, py = y >> 16;
  if (px < 0 || py < 0 || px >= source.width || py >= source.height) {
    *dest = kv::Pixel8{0, 0, 0, 0};
  } else {
    *dest = *reinterpret_cast<const kv::Pixel8*>(
        source.data + static_cast<int64_t>(source.rowBytes) * py + 4 * static_cast<int64_t>(px));
  }
  return 0;
}

}  // namespace kvhost
