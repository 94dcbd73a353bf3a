// The registration record the host reads from the library's resources before any call: one
// readable description, evaluated at compile time into the exact stored bytes. Both builds (the
// ELF section and the Windows resource generator) take their bytes from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "entry/version.h"
#include "host/records.h"

namespace vizorel {

constexpr size_t RegistrationRecordSize = 318;

namespace registration {

constexpr size_t HeaderSize = 10;

// Writes properties in the host's layout. Four-character codes are stored byte-reversed; each
// property is padded (uncounted) so the next starts a multiple of 4 after the first property.
class RecordWriter {
 public:
  constexpr explicit RecordWriter(uint32_t propertyCount) {
    U16(1);  // record version
    U32(0);  // reserved
    U32(propertyCount);
  }

  constexpr RecordWriter& Begin(const char (&key)[5]) {
    offsets_[count_++] = size_;
    Code("ZQ4N");  // vendor
    Code(key);
    U32(0);  // property id
    lengthAt_ = size_;
    U32(0);  // length, filled by End
    dataStart_ = size_;
    return *this;
  }

  constexpr RecordWriter& End() {
    const uint32_t length = static_cast<uint32_t>(size_ - dataStart_);
    for (int i = 0; i < 4; ++i) bytes_[lengthAt_ + i] = static_cast<uint8_t>(length >> (8 * i));
    while ((size_ - HeaderSize) % 4 != 0) Byte(0);
    return *this;
  }

  constexpr RecordWriter& Code(const char (&code)[5]) {
    for (int i = 3; i >= 0; --i) Byte(static_cast<uint8_t>(code[i]));
    return *this;
  }
  constexpr RecordWriter& U16(uint16_t v) {
    Byte(static_cast<uint8_t>(v));
    Byte(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  constexpr RecordWriter& U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
    return *this;
  }
  // A length byte, the characters, then zeros (counted) to at least one and a multiple of 4.
  template <size_t N>
  constexpr RecordWriter& CountedText(const char (&text)[N]) {
    static_assert(N - 1 <= 255);
    Byte(static_cast<uint8_t>(N - 1));
    return BareText(text);
  }
  // The characters, then zeros (counted) to at least one and a multiple of 4.
  template <size_t N>
  constexpr RecordWriter& BareText(const char (&text)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) Byte(static_cast<uint8_t>(text[i]));
    Byte(0);
    while ((size_ - dataStart_) % 4 != 0) Byte(0);
    return *this;
  }

  constexpr size_t Size() const { return size_; }
  constexpr size_t PropertyOffset(size_t i) const { return offsets_[i]; }
  constexpr uint8_t At(size_t i) const { return bytes_[i]; }

 private:
  constexpr void Byte(uint8_t b) { bytes_[size_++] = b; }

  std::array<uint8_t, 512> bytes_{};
  std::array<size_t, 16> offsets_{};
  size_t count_ = 0;
  size_t size_ = 0;
  size_t lengthAt_ = 0;
  size_t dataStart_ = 0;
};

constexpr RecordWriter Describe() {
  RecordWriter w(11);
  w.Begin("kind").Code("eFKT").End();
  w.Begin("name").CountedText("$$$/KV/Effect/Name/Vizorel=Vizorel").End();
  w.Begin("catg").CountedText("$$$/KV/Effect/Category/Distort=Distort").End();
  w.Begin("8664").BareText("FilterMain").End();  // entry point for 64-bit x86 code
  w.Begin("ePVR").U16(2).U16(0).End();
  w.Begin("eSVR").U16(13).U16(9).End();
  w.Begin("eVER").U32(EffectVersionWord).End();
  w.Begin("eINF").U16(0).End();
  w.Begin("eGLO").U32(EffectGlobalFlags).End();
  w.Begin("eMNA").CountedText("QORT Vizorel").End();
  w.Begin("kvFL").U32(0).End();
  return w;
}

constexpr RecordWriter Described = Describe();
static_assert(Described.Size() == RegistrationRecordSize);
static_assert(Described.PropertyOffset(0) == 10 && Described.PropertyOffset(1) == 30 &&
              Described.PropertyOffset(2) == 82 && Described.PropertyOffset(3) == 138 &&
              Described.PropertyOffset(4) == 166 && Described.PropertyOffset(5) == 186 &&
              Described.PropertyOffset(6) == 206 && Described.PropertyOffset(7) == 226 &&
              Described.PropertyOffset(8) == 246 && Described.PropertyOffset(9) == 266 &&
              Described.PropertyOffset(10) == 298);

constexpr std::array<uint8_t, RegistrationRecordSize> Bytes() {
  std::array<uint8_t, RegistrationRecordSize> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = Described.At(i);
  return out;
}

}  // namespace registration

// The stored bytes of the record.
constexpr std::array<uint8_t, RegistrationRecordSize> RegistrationRecordBytes =
    registration::Bytes();

}  // namespace vizorel
