// Placeholder until the transfer modes are written.
#include "kvhost/core/pixel_services.h"

namespace kvhost {

int32_t CompositeImage(const kv::IntRect*, const kv::ImageBuffer&, const kv::CompositeMode&,
                       int32_t, int32_t, kv::ImageBuffer&) noexcept {
  return 1;
}

}  // namespace kvhost
