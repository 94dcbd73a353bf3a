// Placeholder until the buffer services are written: whole-buffer copy and clear only.
#include <cstring>
#include <set>

#include "kvhost/core/pixel_services.h"

namespace kvhost {

int32_t CopyImage(const kv::ImageBuffer& src, kv::ImageBuffer& dst, const kv::IntRect* srcRect,
                  const kv::IntRect* dstRect) noexcept {
  if (srcRect || dstRect || src.width != dst.width || src.height != dst.height) return 1;
  for (int32_t y = 0; y < src.height; ++y)
    std::memcpy(dst.data + static_cast<int64_t>(dst.rowBytes) * y,
                src.data + static_cast<int64_t>(src.rowBytes) * y, 4 * static_cast<size_t>(src.width));
  return 0;
}

int32_t ClearImage(const kv::Pixel8* colour, const kv::IntRect* rect, kv::ImageBuffer& dst) noexcept {
  if (colour || rect) return 1;
  for (int32_t y = 0; y < dst.height; ++y)
    std::memset(dst.data + static_cast<int64_t>(dst.rowBytes) * y, 0, 4 * static_cast<size_t>(dst.width));
  return 0;
}

struct ImageStore::State {
  std::set<uint8_t*> live;
};
ImageStore::ImageStore() : state_(std::make_unique<State>()) {}
ImageStore::~ImageStore() {
  for (uint8_t* p : state_->live) delete[] p;
}
int32_t ImageStore::Create(int32_t width, int32_t height, kv::ImageBuffer* out) noexcept {
  if (width <= 0 || height <= 0 || width > 30000 || height > 30000) return kv::ErrOutOfMemory;
  uint8_t* p = new (std::nothrow) uint8_t[static_cast<size_t>(width) * height * 4]();
  if (!p) return kv::ErrOutOfMemory;
  state_->live.insert(p);
  *out = kv::ImageBuffer{};
  out->data = p;
  out->rowBytes = width * 4;
  out->width = width;
  out->height = height;
  return 0;
}
int32_t ImageStore::Release(kv::ImageBuffer* buffer) noexcept {
  auto it = state_->live.find(buffer->data);
  if (it == state_->live.end()) return 1;
  delete[] *it;
  state_->live.erase(it);
  buffer->data = nullptr;
  return 0;
}
int32_t ImageStore::LiveCount() const noexcept { return static_cast<int32_t>(state_->live.size()); }

}  // namespace kvhost
