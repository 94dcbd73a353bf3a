// RGBA rows to the effect's ARGB pixels and back: one rotation of each pixel's word.
#include "kvhost/engine/rgba_rows.h"

#include <algorithm>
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

// Straight colour from premultiplied, and back; both exact where alpha is 0 or 255.
uint8_t Unpremultiplied(uint8_t c, uint8_t a) noexcept {
  if (a == 0) return 0;
  return static_cast<uint8_t>(std::min(255u, (c * 255u + a / 2u) / a));
}
uint8_t Premultiplied(uint8_t c, uint8_t a) noexcept {
  return static_cast<uint8_t>((c * a + 127u) / 255u);
}

// RGBA premultiplied to ARGB straight (Left 8) or back (Left 24): the alpha byte is the last of
// the source pixel going in and the first going out. Runs of opaque pixels need only the turn.
template <int Left>
void TurnPremultiplied(const uint8_t* from, uint8_t* to, int64_t count) noexcept {
  constexpr int alphaAt = Left == 8 ? 3 : 0;
  int64_t i = 0;
  while (i < count) {
    int64_t run = 0;
    while (i + run < count && from[4 * (i + run) + alphaAt] == 255) ++run;
    if (run > 0) {
      TurnPixels<Left>(from + 4 * i, to + 4 * i, run);
      i += run;
      continue;
    }
    const uint8_t* p = from + 4 * i;
    uint8_t* q = to + 4 * i;
    if (Left == 8) {
      const uint8_t a = p[3];
      const uint8_t r = Unpremultiplied(p[0], a), g = Unpremultiplied(p[1], a),
                    b = Unpremultiplied(p[2], a);
      q[0] = a;
      q[1] = r;
      q[2] = g;
      q[3] = b;
    } else {
      const uint8_t a = p[0];
      const uint8_t r = Premultiplied(p[1], a), g = Premultiplied(p[2], a),
                    b = Premultiplied(p[3], a);
      q[0] = r;
      q[1] = g;
      q[2] = b;
      q[3] = a;
    }
    ++i;
  }
}

struct Rows {
  const uint8_t* from;
  size_t fromStride;
  uint8_t* to;
  size_t toStride;
  int64_t width;
  Alpha alpha;
};

template <int Left>
void TurnRows(void* context, int64_t first, int64_t last) noexcept {
  const auto& r = *static_cast<const Rows*>(context);
  const auto turn = r.alpha == Alpha::Straight ? TurnPixels<Left> : TurnPremultiplied<Left>;
  if (r.fromStride == r.toStride && r.fromStride == static_cast<size_t>(r.width) * 4) {
    turn(r.from + first * r.fromStride, r.to + first * r.toStride, (last - first) * r.width);
    return;
  }
  for (int64_t y = first; y < last; ++y)
    turn(r.from + y * r.fromStride, r.to + y * r.toStride, r.width);
}

}  // namespace

void RgbaRowsToFrame(const uint8_t* rgba, size_t stride, Frame& out, PixelPass& pool,
                     Alpha alpha) noexcept {
  const size_t packed = static_cast<size_t>(out.Width()) * 4;
  Rows r{rgba, stride, reinterpret_cast<uint8_t*>(out.Data()), packed, out.Width(), alpha};
  pool.ForRows(out.Height(), static_cast<int64_t>(packed), TurnRows<8>, &r);
}

void FrameToRgbaRows(const Frame& in, uint8_t* rgba, size_t stride, PixelPass& pool,
                     Alpha alpha) noexcept {
  const size_t packed = static_cast<size_t>(in.Width()) * 4;
  Rows r{reinterpret_cast<const uint8_t*>(in.Data()), packed, rgba, stride, in.Width(), alpha};
  pool.ForRows(in.Height(), static_cast<int64_t>(packed), TurnRows<24>, &r);
}

}  // namespace kvhost::engine
