// Guard-page images (mmap/mprotect, VirtualAlloc/VirtualProtect). Knows nothing of plug-ins.
#include "kvhost/validate/guarded_image.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kvhost::validate {
namespace {

// Maps one block made of a guard page, whole inner pages and a second guard page, and places the
// pixels at the far end of the inner part. Allocate fills the inner part with the canary and then
// zeroes the pixels, so CanariesIntact can later tell stray writes from drawn pixels. Both it and
// PixelChecksum walk the geometry in buffer_, which must stay as Allocate set it.
size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
#else
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
#endif
}

}  // namespace

GuardedImage::~GuardedImage() { Release(); }

void GuardedImage::Release() {
  if (base_ == nullptr) return;
#if defined(_WIN32)
  ::VirtualFree(base_, 0, MEM_RELEASE);
#else
  ::munmap(base_, total_);
#endif
  // Makes a second Release do nothing, as when the destructor follows one.
  base_ = nullptr;
}

bool GuardedImage::Allocate(int32_t width, int32_t height, int32_t padBytes) {
  Release();
  // Reset before the size tests, so after a refusal width and height are 0 and the loops over rows
  // do nothing.
  buffer_ = kv::ImageBuffer{};
  if (width <= 0 || height <= 0 || padBytes < 0 || padBytes % 4 != 0) return false;
  const int64_t rowBytes = 4 * int64_t{width} + padBytes;
  if (rowBytes > INT32_MAX) return false;
  const uint64_t bytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height);
  if (bytes > (uint64_t{1} << 32)) return false;
  page_ = PageSize();
  // Rounds up to whole pages: a 10 x 10 image without padding takes 400 bytes, so with 4096-byte
  // pages inner is 4096 and total_ is 12288.
  const size_t inner = (static_cast<size_t>(bytes) + page_ - 1) / page_ * page_;
  total_ = inner + 2 * page_;
#if defined(_WIN32)
  base_ = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base_ == nullptr) return false;
  DWORD old = 0;
  ::VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
  ::VirtualProtect(base_ + page_ + inner, page_, PAGE_NOACCESS, &old);
#else
  void* p = ::mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    base_ = nullptr;
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  ::mprotect(base_, page_, PROT_NONE);
  ::mprotect(base_ + page_ + inner, page_, PROT_NONE);
#endif
  std::memset(base_ + page_, CanaryByte, inner);
  // In that example the pixels start at offset 7792 and end at 8192, where the guard page begins.
  // One byte further faults at once, while a write just before the first row lands in the slack
  // and shows up in CanariesIntact.
  buffer_.data = base_ + page_ + inner - bytes;
  buffer_.rowBytes = static_cast<int32_t>(rowBytes);
  buffer_.width = width;
  buffer_.height = height;
  // Clears only the pixels of each row, leaving the canary in the padding.
  for (int32_t y = 0; y < height; ++y)
    std::memset(buffer_.data + rowBytes * y, 0, 4 * static_cast<size_t>(width));
  return true;
}

bool GuardedImage::CanariesIntact() const {
  if (base_ == nullptr) return true;
  for (const uint8_t* p = base_ + page_; p < buffer_.data; ++p)
    if (*p != CanaryByte) return false;
  const int64_t pad = buffer_.rowBytes - 4 * int64_t{buffer_.width};
  for (int32_t y = 0; y < buffer_.height; ++y) {
    const uint8_t* row = buffer_.data + int64_t{buffer_.rowBytes} * y + 4 * int64_t{buffer_.width};
    for (int64_t i = 0; i < pad; ++i)
      if (row[i] != CanaryByte) return false;
  }
  return true;
}

uint64_t GuardedImage::PixelChecksum() const {
  uint64_t h = 1469598103934665603ull;
  for (int32_t y = 0; y < buffer_.height; ++y) {
    const uint8_t* row = buffer_.data + int64_t{buffer_.rowBytes} * y;
    // Each step can be undone for a known byte, so changing one single byte always changes the
    // sum.
    for (int64_t i = 0; i < 4 * int64_t{buffer_.width}; ++i) h = (h ^ row[i]) * 1099511628211ull;
  }
  return h;
}

}  // namespace kvhost::validate
