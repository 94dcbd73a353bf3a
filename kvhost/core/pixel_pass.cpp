// Placeholder until the threaded pass is written: one thread, row by row.
#include "kvhost/core/pixel_services.h"

namespace kvhost {

struct PixelPass::State {};
PixelPass::PixelPass(int32_t) : state_(std::make_unique<State>()) {}
PixelPass::~PixelPass() = default;
int32_t PixelPass::Threads() const noexcept { return 1; }

int32_t PixelPass::Run(const kv::ImageBuffer* source, const kv::IntRect* area, void* user,
                       kv::PixelFn fn, kv::ImageBuffer& dst) noexcept {
  kv::IntRect r{0, 0, dst.width, dst.height};
  if (area) r = *area;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    for (int32_t x = r.left; x < r.right; ++x) {
      auto* out = reinterpret_cast<kv::Pixel8*>(dst.data + static_cast<int64_t>(dst.rowBytes) * y + 4 * static_cast<int64_t>(x));
      kv::Pixel8* in = source ? reinterpret_cast<kv::Pixel8*>(source->data + static_cast<int64_t>(source->rowBytes) * y + 4 * static_cast<int64_t>(x)) : out;
      if (int32_t e = fn(user, x, y, in, out)) return e;
    }
  }
  return 0;
}

}  // namespace kvhost
