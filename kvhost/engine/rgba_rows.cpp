// RGBA rows to the effect's ARGB pixels and back: one rotation of each pixel's word.
#include "kvhost/engine/rgba_rows.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvhost::engine {
namespace {

// Read as little-endian words, ARGB is RGBA turned left by 8 bits, and RGBA is ARGB turned left
// by 24.
static_assert(std::endian::native == std::endian::little);

template <int Left>
void TurnPixels(const uint8_t* from, uint8_t* to, int64_t count) noexcept {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i));
    const __m128i turned = _mm_or_si128(_mm_slli_epi32(v, Left), _mm_srli_epi32(v, 32 - Left));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * i), turned);
  }
#endif
  for (; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, from + 4 * i, 4);
    v = std::rotl(v, Left);
    std::memcpy(to + 4 * i, &v, 4);
  }
}

struct Rows {
  const uint8_t* from;
  size_t fromStride;
  uint8_t* to;
  size_t toStride;
  int64_t width;
};

template <int Left>
void TurnRows(void* context, int64_t first, int64_t last) noexcept {
  const auto& r = *static_cast<const Rows*>(context);
  if (r.fromStride == r.toStride && r.fromStride == static_cast<size_t>(r.width) * 4) {
    TurnPixels<Left>(r.from + first * r.fromStride, r.to + first * r.toStride,
                     (last - first) * r.width);
    return;
  }
  for (int64_t y = first; y < last; ++y)
    TurnPixels<Left>(r.from + y * r.fromStride, r.to + y * r.toStride, r.width);
}

}  // namespace

void RgbaRowsToFrame(const uint8_t* rgba, size_t stride, Frame& out, PixelPass& pool) noexcept {
  const size_t packed = static_cast<size_t>(out.Width()) * 4;
  Rows r{rgba, stride, reinterpret_cast<uint8_t*>(out.Data()), packed, out.Width()};
  pool.ForRows(out.Height(), static_cast<int64_t>(packed), TurnRows<8>, &r);
}

void FrameToRgbaRows(const Frame& in, uint8_t* rgba, size_t stride, PixelPass& pool) noexcept {
  const size_t packed = static_cast<size_t>(in.Width()) * 4;
  Rows r{reinterpret_cast<const uint8_t*>(in.Data()), packed, rgba, stride, in.Width()};
  pool.ForRows(in.Height(), static_cast<int64_t>(packed), TurnRows<24>, &r);
}

}  // namespace kvhost::engine
