// Placeholder until the lens record is written.
#include "render/lens_record.h"

namespace vizorel {

double DownsampleRatioX(const kv::HostInput&) noexcept { return 1.0; }
double DownsampleRatioY(const kv::HostInput&) noexcept { return 1.0; }
void BuildLensRecord(const kv::HostInput&, kv::ParamRecord* const*, LensRecord* lens) noexcept {
  *lens = LensRecord{};
}

}  // namespace vizorel
