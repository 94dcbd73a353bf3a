// Reading typed values off a fuzzer's bytes; past the end every value is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T Take() {
    T v{};
    const size_t n = sizeof(T) < size_ - at_ ? sizeof(T) : size_ - at_;
    if (n > 0) std::memcpy(&v, data_ + at_, n);
    at_ += n;
    return v;
  }
  uint8_t Byte() { return Take<uint8_t>(); }
  bool Empty() const { return at_ >= size_; }
  const uint8_t* Rest(size_t* n) const {
    *n = size_ - at_;
    return data_ + at_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
