// Image buffers fenced by inaccessible pages, for catching reads and writes outside a layer:
// the last row ends where a no-access page begins, a second one sits before the first row, and
// the slack in between and every row's padding hold a canary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/records.h"

namespace kvhost::validate {

class GuardedImage {
 public:
  GuardedImage() = default;
  ~GuardedImage();
  GuardedImage(const GuardedImage&) = delete;
  GuardedImage& operator=(const GuardedImage&) = delete;

  // width x height pixels with `padBytes` (a multiple of 4) after each row. False when the
  // memory cannot be had.
  bool Allocate(int32_t width, int32_t height, int32_t padBytes);
  kv::ImageBuffer& Buffer() { return buffer_; }
  // True when no canary byte (row padding, slack before the first row) was changed.
  bool CanariesIntact() const;
  uint64_t PixelChecksum() const;  // of the pixels only, padding excluded
  int64_t PixelCount() const { return int64_t{buffer_.width} * buffer_.height; }

 private:
  void Release();
  uint8_t* base_ = nullptr;
  size_t total_ = 0;
  size_t page_ = 0;
  kv::ImageBuffer buffer_{};
};

constexpr uint8_t CanaryByte = 0xA7;

}  // namespace kvhost::validate
