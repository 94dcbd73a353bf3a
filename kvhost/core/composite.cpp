// The host's CompositeRect: a source rectangle laid over a destination with a transfer mode,
// source-over with the blend functions of W3C Compositing and Blending Level 1, straight 8-bit
// colour in and out. Owns the blend functions and the one table of the host's transfer modes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "kvhost/core/pixel_services.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvhost {
namespace {

struct Rgb {
  double r, g, b;
};

using BlendFn = Rgb (*)(Rgb cb, Rgb cs);
using ChannelFn = double (*)(double cb, double cs);

template <ChannelFn F>
Rgb Separable(Rgb cb, Rgb cs) {
  return Rgb{F(cb.r, cs.r), F(cb.g, cs.g), F(cb.b, cs.b)};
}

// ---- separable modes: cb backdrop, cs source, both straight in [0, 1] ----

// B = cs
double Normal(double, double cs) { return cs; }

// B = min(1, cb + cs)
double Add(double cb, double cs) { return std::min(1.0, cb + cs); }

// B = cb * cs
double Multiply(double cb, double cs) { return cb * cs; }

// B = cb + cs - cb * cs
double Screen(double cb, double cs) { return cb + cs - cb * cs; }

// B = cs <= 0.5 ? Multiply(cb, 2 cs) : Screen(cb, 2 cs - 1)
double HardLight(double cb, double cs) {
  return cs <= 0.5 ? Multiply(cb, 2 * cs) : Screen(cb, 2 * cs - 1);
}

// B = HardLight(cs, cb): hard light with the layers swapped
double Overlay(double cb, double cs) { return HardLight(cs, cb); }

// B = cs <= 0.5 ? cb - (1 - 2 cs) cb (1 - cb) : cb + (2 cs - 1)(D(cb) - cb),
// D(cb) = cb <= 0.25 ? ((16 cb - 12) cb + 4) cb : sqrt(cb)
double SoftLight(double cb, double cs) {
  if (cs <= 0.5) return cb - (1 - 2 * cs) * cb * (1 - cb);
  const double d = cb <= 0.25 ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
  return cb + (2 * cs - 1) * (d - cb);
}

// B = min(cb, cs)
double Darken(double cb, double cs) { return std::min(cb, cs); }

// B = max(cb, cs)
double Lighten(double cb, double cs) { return std::max(cb, cs); }

// B = |cb - cs|
double Difference(double cb, double cs) { return std::fabs(cb - cs); }

// B = cb + cs - 2 cb cs
double Exclusion(double cb, double cs) { return cb + cs - 2 * cb * cs; }

// B = cb == 0 ? 0 : cs == 1 ? 1 : min(1, cb / (1 - cs))
double ColorDodge(double cb, double cs) {
  if (cb == 0) return 0;
  if (cs >= 1) return 1;
  return std::min(1.0, cb / (1 - cs));
}

// B = cb == 1 ? 1 : cs == 0 ? 0 : 1 - min(1, (1 - cb) / cs)
double ColorBurn(double cb, double cs) {
  if (cb >= 1) return 1;
  if (cs <= 0) return 0;
  return 1 - std::min(1.0, (1 - cb) / cs);
}

// ---- non-separable helpers ----

// Lum(C) = 0.3 R + 0.59 G + 0.11 B
[[gnu::always_inline]] inline double Lum(Rgb c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; }

// Pulls a colour whose channels left [0, 1] back along the line to its luminosity.
[[gnu::always_inline]] inline Rgb ClipColor(Rgb c) {
  const double l = Lum(c);
  const double n = std::min({c.r, c.g, c.b});
  const double x = std::max({c.r, c.g, c.b});
  if (n < 0 && l - n > 0) {
    c = Rgb{l + (c.r - l) * l / (l - n), l + (c.g - l) * l / (l - n), l + (c.b - l) * l / (l - n)};
  }
  if (x > 1 && x - l > 0) {
    const double k = (1 - l) / (x - l);
    c = Rgb{l + (c.r - l) * k, l + (c.g - l) * k, l + (c.b - l) * k};
  }
  return c;
}

// SetLum(C, l) = ClipColor(C + (l - Lum(C)))
[[gnu::always_inline]] inline Rgb SetLum(Rgb c, double l) {
  const double d = l - Lum(c);
  return ClipColor(Rgb{c.r + d, c.g + d, c.b + d});
}

// Sat(C) = max(C) - min(C)
[[gnu::always_inline]] inline double Sat(Rgb c) {
  return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
}

// SetSat(C, s): max becomes s, min 0, mid scaled between them; a grey becomes black. Channels
// are ranked as std::sort ranks three (an insertion sort, so equal channels keep r, g, b
// order): which of two equal channels is "mid" can change the last bit.
[[gnu::always_inline]] inline Rgb SetSat(Rgb c, double s) {
  int32_t lo = 0, mid = 1, hi = 2;
  auto at = [&](int32_t i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; };
  if (at(mid) < at(lo)) std::swap(lo, mid);
  if (at(hi) < at(mid)) {
    std::swap(mid, hi);
    if (at(mid) < at(lo)) std::swap(lo, mid);
  }
  const double vLo = at(lo), vMid = at(mid), vHi = at(hi);
  double newMid = 0, newHi = 0;
  if (vHi > vLo) {
    newMid = (vMid - vLo) * s / (vHi - vLo);
    newHi = s;
  }
  auto out = [&](int32_t i) { return i == lo ? 0.0 : i == mid ? newMid : newHi; };
  return Rgb{out(0), out(1), out(2)};
}

// ---- non-separable modes ----

// B = SetLum(SetSat(Cs, Sat(Cb)), Lum(Cb))
[[gnu::always_inline]] inline Rgb Hue(Rgb cb, Rgb cs) {
  return SetLum(SetSat(cs, Sat(cb)), Lum(cb));
}

// B = SetLum(SetSat(Cb, Sat(Cs)), Lum(Cb))
[[gnu::always_inline]] inline Rgb Saturation(Rgb cb, Rgb cs) {
  return SetLum(SetSat(cb, Sat(cs)), Lum(cb));
}

// B = SetLum(Cs, Lum(Cb))
[[gnu::always_inline]] inline Rgb Color(Rgb cb, Rgb cs) { return SetLum(cs, Lum(cb)); }

// B = SetLum(Cb, Lum(Cs))
[[gnu::always_inline]] inline Rgb Luminosity(Rgb cb, Rgb cs) { return SetLum(cb, Lum(cs)); }

// Rounding, the only place it happens: a unit value to the nearest byte, halves upward.
uint8_t ToByte(double v) {
  return static_cast<uint8_t>(std::floor(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5));
}

Rgb ToUnit(const kv::Pixel8& p) { return Rgb{p.red / 255.0, p.green / 255.0, p.blue / 255.0}; }

// Source-over with blending: Cs' = (1 - ab) Cs + ab B(Cb, Cs); co = as Cs' + (1 - as) ab Cb;
// ao = as + ab (1 - as); the result is un-premultiplied by ao.
kv::Pixel8 CompositePixel(BlendFn blend, const kv::Pixel8& source, uint8_t opacity,
                          const kv::Pixel8& backdrop) {
  const double as = (source.alpha * opacity) / 65025.0;
  const double ab = backdrop.alpha / 255.0;
  const double ao = as + ab * (1 - as);
  if (ao <= 0) return kv::Pixel8{0, 0, 0, 0};
  const Rgb cs = ToUnit(source);
  const Rgb cb = ToUnit(backdrop);
  const Rgb mixed = blend(cb, cs);
  auto channel = [&](double s, double b, double m) {
    const double blended = (1 - ab) * s + ab * m;
    return ToByte((as * blended + (1 - as) * ab * b) / ao);
  };
  return kv::Pixel8{ToByte(ao), channel(cs.r, cb.r, mixed.r), channel(cs.g, cb.g, mixed.g),
                    channel(cs.b, cb.b, mixed.b)};
}

// The composite of an opaque source on an opaque backdrop: as = ab = ao = 1 exactly, so each
// channel is ToByte(B(cb, cs)) and a separable mode is a function of two bytes. The table holds
// exactly what the formula gives, computed once per mode on first use. [backdrop][source]
struct OpaqueTable {
  uint8_t byte[256][256];
};

// What every pixel of one call shares: the opacity's source alphas and the opaque table.
struct CompositeConstants {
  double sourceAlpha[256];  // (alpha * opacity) / 65025.0, as CompositePixel computes it
  const OpaqueTable* opaque;
  uint8_t opacity;
};

// b / 255.0 for every byte, the values ToUnit computes.
struct UnitTable {
  double v[256];
  UnitTable() {
    for (int32_t b = 0; b < 256; ++b) v[b] = b / 255.0;
  }
};
const UnitTable Unit;

// ToByte for a value known to be in range after the clamp: the sum is at least 0.5, where the
// truncating conversion is the floor.
uint8_t ToByteFast(double v) {
  return static_cast<uint8_t>(static_cast<int32_t>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5));
}

// ToByte(numerator / ao) from a reciprocal of ao. The product is within 3 * 2^-53 (relative) of
// the quotient and the quotient itself is within 2^-53 of it, so after the clamp, * 255 and
// + 0.5 the two sums differ by less than 1e-12; unless the sum lies within 1e-9 of an integer
// both have the same floor, which the truncations of t - 1e-9 and t + 1e-9 agreeing shows.
// Near an integer the exact division decides.
[[gnu::always_inline]] inline uint8_t QuotientByte(double numerator, double ao, double reciprocal) {
  constexpr double Margin = 1e-9;
  const double t = std::clamp(numerator * reciprocal, 0.0, 1.0) * 255.0 + 0.5;
  if (t == t) [[likely]] {
    // No integer within the margin on either side: both truncations agree.
    const auto below = static_cast<int32_t>(t - Margin);
    if (below == static_cast<int32_t>(t + Margin)) return static_cast<uint8_t>(below);
  }
  return ToByte(numerator / ao);
}

// CompositePixel with the blend inlined, the per-byte values from tables and one division per
// pixel; every operation on the values is the one CompositePixel performs, in its order.
template <BlendFn blend>
kv::Pixel8 CompositePixelFast(const kv::Pixel8& source, const kv::Pixel8& backdrop,
                              const CompositeConstants& k) {
  const double as = k.sourceAlpha[source.alpha];
  const double ab = Unit.v[backdrop.alpha];
  const double ao = as + ab * (1 - as);
  if (ao <= 0) return kv::Pixel8{0, 0, 0, 0};
  const Rgb cs{Unit.v[source.red], Unit.v[source.green], Unit.v[source.blue]};
  const Rgb cb{Unit.v[backdrop.red], Unit.v[backdrop.green], Unit.v[backdrop.blue]};
  const Rgb mixed = blend(cb, cs);
  const double sourceShare = 1 - ab;
  const double backdropShare = (1 - as) * ab;
  const double reciprocal = 1 / ao;
  auto channel = [&](double s, double b, double m) {
    const double blended = sourceShare * s + ab * m;
    return QuotientByte(as * blended + backdropShare * b, ao, reciprocal);
  };
  return kv::Pixel8{ToByteFast(ao), channel(cs.r, cb.r, mixed.r), channel(cs.g, cb.g, mixed.g),
                    channel(cs.b, cb.b, mixed.b)};
}

// The pixels that need no formula: settles `backdrop` and says so, or leaves it for the caller.
inline bool CompositeShortcut(kv::Pixel8 source, kv::Pixel8& backdrop, const OpaqueTable* opaque,
                              uint8_t opacity) {
  // A source of no alpha leaves ao = ab and every channel (ab b) / ab, which rounds back to
  // the backdrop's own byte: the backdrop stays, or becomes all zeros when it too is empty.
  if (source.alpha == 0) {
    if (backdrop.alpha == 0) backdrop = kv::Pixel8{0, 0, 0, 0};
    return true;
  }
  if (opaque != nullptr && (source.alpha & backdrop.alpha & opacity) == 255) {
    backdrop = kv::Pixel8{255, opaque->byte[backdrop.red][source.red],
                          opaque->byte[backdrop.green][source.green],
                          opaque->byte[backdrop.blue][source.blue]};
    return true;
  }
  return false;
}

// One row of the composite, the loop of CompositeImageGeneral with the fast pixel.
using RowFn = void (*)(const kv::Pixel8* in, kv::Pixel8* out, int64_t count,
                       const CompositeConstants& k);

template <BlendFn blend>
void CompositeRow(const kv::Pixel8* in, kv::Pixel8* out, int64_t count,
                  const CompositeConstants& k) {
  const OpaqueTable* opaque = k.opaque;  // loaded once: the pixel writes may alias k
  const uint8_t opacity = k.opacity;
  for (int64_t i = 0; i < count; ++i) {
    const kv::Pixel8 source = in[i];
    kv::Pixel8& backdrop = out[i];
    if (CompositeShortcut(source, backdrop, opaque, opacity)) continue;
    backdrop = CompositePixelFast<blend>(source, backdrop, k);
  }
}

#if defined(__SSE2__)

// Two general pixels side by side, lane 0 and lane 1: every lane performs CompositePixelFast's
// operations in its order (IEEE double lanes give the bits of the scalar operations). Where a
// lane's channel lies near a rounding edge, that pixel is made again by CompositePixelFast,
// whose exact division decides it.
inline __m128d UnitPair(uint8_t a, uint8_t b) { return _mm_set_pd(Unit.v[b], Unit.v[a]); }

// std::clamp(v, 0.0, 1.0) lane by lane, NaN and -0.0 included: maxpd and minpd return their
// second operand unless the first compares greater (less).
inline __m128d ClampUnit(__m128d v) {
  return _mm_min_pd(_mm_set1_pd(1.0), _mm_max_pd(_mm_setzero_pd(), v));
}

// QuotientByte's fast answer in the two low int32 lanes; clears a lane's bit of `sure` where
// the exact division must decide.
inline __m128i QuotientBytes(__m128d numerator, __m128d reciprocal, int32_t* sure) {
  constexpr double Margin = 1e-9;
  const __m128d t =
      _mm_add_pd(_mm_mul_pd(ClampUnit(_mm_mul_pd(numerator, reciprocal)), _mm_set1_pd(255.0)),
                 _mm_set1_pd(0.5));
  const __m128i below = _mm_cvttpd_epi32(_mm_sub_pd(t, _mm_set1_pd(Margin)));
  const __m128i above = _mm_cvttpd_epi32(_mm_add_pd(t, _mm_set1_pd(Margin)));
  // Lanes 0 and 1 of the comparison, as the two sign bits of a double pair.
  const __m128i agree =
      _mm_unpacklo_epi32(_mm_cmpeq_epi32(below, above), _mm_cmpeq_epi32(below, above));
  const __m128d ordered = _mm_cmpord_pd(t, t);
  *sure &= _mm_movemask_pd(_mm_and_pd(ordered, _mm_castsi128_pd(agree)));
  return below;
}

// The blend of a pair of pixels, one per lane: B(cb, cs) for red, green and blue.
struct PairColours {
  __m128d r, g, b;
};

// Multiply's cb * cs in both lanes at once.
struct MultiplyLanes {
  static PairColours Blend(const PairColours& cb, const PairColours& cs) {
    return PairColours{_mm_mul_pd(cb.r, cs.r), _mm_mul_pd(cb.g, cs.g), _mm_mul_pd(cb.b, cs.b)};
  }
};

// Color Dodge's cb == 0 ? 0 : cs >= 1 ? 1 : min(1, cb / (1 - cs)) in both lanes: the quotient
// of every lane is formed (1 - cs = 0 gives an infinity, never a trap) and the two tests choose,
// lane by lane, what the scalar branches would return; min is minpd with the quotient first,
// which returns 1 unless the quotient is below it, as std::min(1.0, q) does.
struct ColorDodgeLanes {
  static __m128d Channel(__m128d cb, __m128d cs) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d quotient = _mm_min_pd(_mm_div_pd(cb, _mm_sub_pd(one, cs)), one);
    const __m128d saturated = _mm_cmpge_pd(cs, one);
    const __m128d black = _mm_cmpeq_pd(cb, _mm_setzero_pd());
    const __m128d b = _mm_or_pd(_mm_and_pd(saturated, one), _mm_andnot_pd(saturated, quotient));
    return _mm_andnot_pd(black, b);
  }
  static PairColours Blend(const PairColours& cb, const PairColours& cs) {
    return PairColours{Channel(cb.r, cs.r), Channel(cb.g, cs.g), Channel(cb.b, cs.b)};
  }
};

// The non-separable helpers lane by lane, each lane doing the scalar function's operations in
// its order; where the scalar code branches, both ways are formed and a mask chooses. Channels
// take no NaN here (they lie in [0, 1] or a clip's reach of it), so minpd and maxpd give
// std::min's and std::max's values.
inline __m128d Choose(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// Lum(C) = 0.3 R + 0.59 G + 0.11 B
inline __m128d LumLanes(const PairColours& c) {
  return _mm_add_pd(
      _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0.3), c.r), _mm_mul_pd(_mm_set1_pd(0.59), c.g)),
      _mm_mul_pd(_mm_set1_pd(0.11), c.b));
}

// SetSat with the channels ranked as the scalar insertion sort ranks them: g < r swaps the first
// two (A, B: the values then at lo and mid); b < B moves b to mid, and then b < A moves it to lo.
// Which channel takes which role decides where newMid and newHi land, ties included.
inline PairColours SetSatLanes(const PairColours& c, __m128d s) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d m1 = _mm_cmplt_pd(c.g, c.r);
  const __m128d a = Choose(m1, c.g, c.r);
  const __m128d b = Choose(m1, c.r, c.g);
  const __m128d m2 = _mm_cmplt_pd(c.b, b);
  const __m128d m23 = _mm_and_pd(m2, _mm_cmplt_pd(c.b, a));
  const __m128d hi = Choose(m2, b, c.b);
  const __m128d mid = Choose(m2, Choose(m23, a, c.b), b);
  const __m128d lo = Choose(m23, c.b, a);
  const __m128d spread = _mm_cmpgt_pd(hi, lo);
  const __m128d newMid =
      _mm_and_pd(spread, _mm_div_pd(_mm_mul_pd(_mm_sub_pd(mid, lo), s), _mm_sub_pd(hi, lo)));
  const __m128d newHi = _mm_and_pd(spread, s);
  // The channel first at lo (r, or g after the swap) ends at mid only when b went below it; the
  // one first at mid ends at hi when b went past it; b is hi, mid or lo.
  const __m128d outA = _mm_and_pd(m23, newMid);
  const __m128d outB = Choose(m2, newHi, newMid);
  const __m128d outBlue = Choose(m2, Choose(m23, zero, newMid), newHi);
  return PairColours{Choose(m1, outB, outA), Choose(m1, outA, outB), outBlue};
}

// SetLum(C, l) = ClipColor(C + (l - Lum(C))), the clip's lum, min and max taken once before its
// two steps, as ClipColor takes them.
inline PairColours SetLumLanes(const PairColours& c, __m128d l) {
  const __m128d d = _mm_sub_pd(l, LumLanes(c));
  PairColours x{_mm_add_pd(c.r, d), _mm_add_pd(c.g, d), _mm_add_pd(c.b, d)};
  const __m128d lum = LumLanes(x);
  const __m128d n = _mm_min_pd(_mm_min_pd(x.r, x.g), x.b);
  const __m128d most = _mm_max_pd(_mm_max_pd(x.r, x.g), x.b);
  const __m128d zero = _mm_setzero_pd();
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d below = _mm_and_pd(_mm_cmplt_pd(n, zero), _mm_cmpgt_pd(_mm_sub_pd(lum, n), zero));
  const __m128d above =
      _mm_and_pd(_mm_cmpgt_pd(most, one), _mm_cmpgt_pd(_mm_sub_pd(most, lum), zero));
  // Most colours need no clip: its divisions are made only when a lane does.
  if (_mm_movemask_pd(_mm_or_pd(below, above)) == 0) return x;
  const __m128d toLum = _mm_sub_pd(lum, n);
  auto lift = [&](__m128d v) {
    return Choose(below, _mm_add_pd(lum, _mm_div_pd(_mm_mul_pd(_mm_sub_pd(v, lum), lum), toLum)),
                  v);
  };
  x = PairColours{lift(x.r), lift(x.g), lift(x.b)};
  const __m128d k = _mm_div_pd(_mm_sub_pd(one, lum), _mm_sub_pd(most, lum));
  auto lower = [&](__m128d v) {
    return Choose(above, _mm_add_pd(lum, _mm_mul_pd(_mm_sub_pd(v, lum), k)), v);
  };
  return PairColours{lower(x.r), lower(x.g), lower(x.b)};
}

// B = SetLum(SetSat(Cs, Sat(Cb)), Lum(Cb))
struct HueLanes {
  static PairColours Blend(const PairColours& cb, const PairColours& cs) {
    const __m128d sat = _mm_sub_pd(_mm_max_pd(_mm_max_pd(cb.r, cb.g), cb.b),
                                   _mm_min_pd(_mm_min_pd(cb.r, cb.g), cb.b));
    return SetLumLanes(SetSatLanes(cs, sat), LumLanes(cb));
  }
};

template <BlendFn blend, class Lanes>
void CompositePairFast(const kv::Pixel8& s0, kv::Pixel8& d0, const kv::Pixel8& s1, kv::Pixel8& d1,
                       const CompositeConstants& k) {
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d as = _mm_set_pd(k.sourceAlpha[s1.alpha], k.sourceAlpha[s0.alpha]);
  const __m128d ab = UnitPair(d0.alpha, d1.alpha);
  const __m128d ao = _mm_add_pd(as, _mm_mul_pd(ab, _mm_sub_pd(one, as)));
  const __m128d sourceShare = _mm_sub_pd(one, ab);
  const __m128d backdropShare = _mm_mul_pd(_mm_sub_pd(one, as), ab);
  const __m128d reciprocal = _mm_div_pd(one, ao);
  // ao > 0 in both lanes is what lets the scalar path go on past its transparent answer.
  int32_t sure = _mm_movemask_pd(_mm_cmpgt_pd(ao, _mm_setzero_pd()));
  const PairColours cs{UnitPair(s0.red, s1.red), UnitPair(s0.green, s1.green),
                       UnitPair(s0.blue, s1.blue)};
  const PairColours cb{UnitPair(d0.red, d1.red), UnitPair(d0.green, d1.green),
                       UnitPair(d0.blue, d1.blue)};
  const PairColours mixed = Lanes::Blend(cb, cs);
  auto channel = [&](__m128d s, __m128d b, __m128d m) {
    const __m128d blended = _mm_add_pd(_mm_mul_pd(sourceShare, s), _mm_mul_pd(ab, m));
    const __m128d numerator = _mm_add_pd(_mm_mul_pd(as, blended), _mm_mul_pd(backdropShare, b));
    return QuotientBytes(numerator, reciprocal, &sure);
  };
  const __m128i r = channel(cs.r, cb.r, mixed.r);
  const __m128i g = channel(cs.g, cb.g, mixed.g);
  const __m128i b = channel(cs.b, cb.b, mixed.b);
  // ToByteFast(ao): the clamped value times 255 plus 0.5 is at least 0.5.
  const __m128i a =
      _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(ClampUnit(ao), _mm_set1_pd(255.0)), _mm_set1_pd(0.5)));
  const __m128i ar = _mm_unpacklo_epi32(a, r);
  const __m128i gb = _mm_unpacklo_epi32(g, b);
  const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(ar, gb), _mm_unpackhi_epi64(ar, gb));
  const __m128i bytes = _mm_packus_epi16(words, words);
  const int32_t p0 = _mm_cvtsi128_si32(bytes);
  const int32_t p1 = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
  if (sure & 1) {
    std::memcpy(&d0, &p0, sizeof d0);
  } else {
    d0 = CompositePixelFast<blend>(s0, d0, k);
  }
  if (sure & 2) {
    std::memcpy(&d1, &p1, sizeof d1);
  } else {
    d1 = CompositePixelFast<blend>(s1, d1, k);
  }
}

bool RowsShareMemory(const kv::Pixel8* in, const kv::Pixel8* out, int64_t count) {
  const auto inBegin = reinterpret_cast<uintptr_t>(in);
  const auto outBegin = reinterpret_cast<uintptr_t>(out);
  const auto bytes = static_cast<uintptr_t>(count) * sizeof(kv::Pixel8);
  return inBegin < outBegin + bytes && outBegin < inBegin + bytes;
}

// Four sources of no alpha at once, CompositeShortcut's first rule: the backdrops stay, those
// of no alpha become all zeros. True when it settled pixels [i, i + 4). Only for rows that do
// not share memory: it reads all four sources before it writes a backdrop.
inline bool TransparentFour(const kv::Pixel8* in, kv::Pixel8* out) {
  const __m128i alpha = _mm_set1_epi32(0xFF);  // a pixel's first byte is its alpha
  const __m128i zero = _mm_setzero_si128();
  const __m128i sources = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(sources, alpha), zero)) != 0xFFFF)
    return false;
  const __m128i backdrops = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  const __m128i empty = _mm_cmpeq_epi32(_mm_and_si128(backdrops, alpha), zero);
  if (_mm_movemask_epi8(empty) != 0)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_andnot_si128(empty, backdrops));
  return true;
}

// CompositeRow for rows that do not share memory, runs of transparent sources four at a time
// (the lens image a transfer-mode render composites is transparent around the lens).
template <BlendFn blend>
void CompositeRowApart(const kv::Pixel8* in, kv::Pixel8* out, int64_t count,
                       const CompositeConstants& k) {
  if (RowsShareMemory(in, out, count)) {
    CompositeRow<blend>(in, out, count, k);
    return;
  }
  const OpaqueTable* opaque = k.opaque;  // loaded once: the pixel writes may alias k
  const uint8_t opacity = k.opacity;
  for (int64_t i = 0; i < count;) {
    if (i + 4 <= count && TransparentFour(in + i, out + i)) {
      i += 4;
      continue;
    }
    const kv::Pixel8 source = in[i];
    kv::Pixel8& backdrop = out[i];
    if (!CompositeShortcut(source, backdrop, opaque, opacity))
      backdrop = CompositePixelFast<blend>(source, backdrop, k);
    ++i;
  }
}

// CompositeRow with the general pixels taken two at a time. Each output pixel depends only on
// its own source and backdrop, so a pixel may wait for its partner, unless the source and
// destination rows share memory; then the plain row keeps the order of reads and writes.
template <BlendFn blend, class Lanes>
void CompositeRowPairs(const kv::Pixel8* in, kv::Pixel8* out, int64_t count,
                       const CompositeConstants& k) {
  if (RowsShareMemory(in, out, count)) {
    CompositeRow<blend>(in, out, count, k);
    return;
  }
  int64_t waiting = -1;
  const OpaqueTable* opaque = k.opaque;  // loaded once: the pixel writes may alias k
  const uint8_t opacity = k.opacity;
  for (int64_t i = 0; i < count; ++i) {
    // A pixel waiting for its partner may wait past a transparent run: pixels do not meet.
    if (i + 4 <= count && TransparentFour(in + i, out + i)) {
      i += 3;
      continue;
    }
    const kv::Pixel8 source = in[i];
    kv::Pixel8& backdrop = out[i];
    if (CompositeShortcut(source, backdrop, opaque, opacity)) continue;
    if (waiting < 0) {
      waiting = i;
      continue;
    }
    CompositePairFast<blend, Lanes>(in[waiting], out[waiting], source, backdrop, k);
    waiting = -1;
  }
  if (waiting >= 0) out[waiting] = CompositePixelFast<blend>(in[waiting], out[waiting], k);
}

constexpr RowFn MultiplyRow = CompositeRowPairs<Separable<Multiply>, MultiplyLanes>;
constexpr RowFn ColorDodgeRow = CompositeRowPairs<Separable<ColorDodge>, ColorDodgeLanes>;
constexpr RowFn HueRow = CompositeRowPairs<Hue, HueLanes>;
template <BlendFn blend>
constexpr RowFn PlainRow = CompositeRowApart<blend>;
#else
constexpr RowFn MultiplyRow = CompositeRow<Separable<Multiply>>;
constexpr RowFn ColorDodgeRow = CompositeRow<Separable<ColorDodge>>;
constexpr RowFn HueRow = CompositeRow<Hue>;
template <BlendFn blend>
constexpr RowFn PlainRow = CompositeRow<blend>;
#endif  // __SSE2__

// One entry per transfer mode the host knows, by its number: the blend, the row loop that applies
// it, and whether it is separable (then an opaque pixel over an opaque one is a byte lookup).
struct TransferMode {
  int32_t number;
  BlendFn blend;
  RowFn row;
  bool separable;
};

template <ChannelFn F>
constexpr TransferMode SeparableMode(int32_t number, RowFn row = PlainRow<Separable<F>>) {
  return TransferMode{number, Separable<F>, row, true};
}
template <BlendFn B>
constexpr TransferMode NonSeparableMode(int32_t number, RowFn row = PlainRow<B>) {
  return TransferMode{number, B, row, false};
}

constexpr TransferMode TransferModes[] = {
    SeparableMode<Normal>(kv::TransferNormal),
    SeparableMode<Add>(kv::TransferAdd),
    SeparableMode<Multiply>(kv::TransferMultiply, MultiplyRow),
    SeparableMode<Screen>(kv::TransferScreen),
    SeparableMode<Overlay>(kv::TransferOverlay),
    SeparableMode<SoftLight>(kv::TransferSoftLight),
    SeparableMode<HardLight>(kv::TransferHardLight),
    SeparableMode<Darken>(kv::TransferDarken),
    SeparableMode<Lighten>(kv::TransferLighten),
    SeparableMode<Difference>(kv::TransferDifference),
    NonSeparableMode<Hue>(kv::TransferHue, HueRow),
    NonSeparableMode<Saturation>(kv::TransferSaturation),
    NonSeparableMode<Color>(kv::TransferColor),
    NonSeparableMode<Luminosity>(kv::TransferLuminosity),
    SeparableMode<ColorDodge>(kv::TransferColorDodge, ColorDodgeRow),
    SeparableMode<ColorBurn>(kv::TransferColorBurn),
    SeparableMode<Exclusion>(kv::TransferExclusion),
};
constexpr int32_t TransferModeCount = sizeof(TransferModes) / sizeof(TransferModes[0]);

// Null for a number the host does not know.
const TransferMode* FindTransferMode(int32_t number) noexcept {
  for (const TransferMode& m : TransferModes)
    if (m.number == number) return &m;
  return nullptr;
}

const OpaqueTable* OpaqueTableFor(const TransferMode& mode) noexcept {
  static std::once_flag once[TransferModeCount];
  static OpaqueTable* tables[TransferModeCount] = {};
  if (!mode.separable) return nullptr;
  const auto slot = static_cast<size_t>(&mode - TransferModes);
  try {
    std::call_once(once[slot], [&mode, slot] {
      auto* t = new (std::nothrow) OpaqueTable;
      if (t == nullptr) return;
      for (int32_t b = 0; b < 256; ++b) {
        for (int32_t s = 0; s < 256; ++s) {
          const kv::Pixel8 source{255, static_cast<uint8_t>(s), 0, 0};
          const kv::Pixel8 backdrop{255, static_cast<uint8_t>(b), 0, 0};
          t->byte[b][s] = CompositePixel(mode.blend, source, 255, backdrop).red;
        }
      }
      tables[slot] = t;
    });
  } catch (...) {
    return nullptr;  // the general path needs no table
  }
  return tables[slot];
}

// The source rectangle clipped to what lands inside the destination.
struct Overlap {
  int64_t shiftX, shiftY, x0, x1, y0, y1;
};

bool Prepare(const kv::IntRect* srcRect, const kv::ImageBuffer& src, const kv::CompositeMode& mode,
             int32_t destX, int32_t destY, const kv::ImageBuffer& dst, Overlap* o,
             const TransferMode** transfer) noexcept {
  *transfer = FindTransferMode(mode.mode);
  if (*transfer == nullptr) return false;
  if (!UsableBuffer(src) || !UsableBuffer(dst)) return false;
  const kv::IntRect r = srcRect ? *srcRect : kv::IntRect{0, 0, src.width, src.height};
  if (r.right < r.left || r.bottom < r.top) return false;
  // Source pixel (sx, sy) lands on (sx + shiftX, sy + shiftY); keep only what is in both.
  o->shiftX = int64_t{destX} - r.left;
  o->shiftY = int64_t{destY} - r.top;
  o->x0 = std::max({int64_t{r.left}, int64_t{0}, -o->shiftX});
  o->x1 = std::min({int64_t{r.right}, int64_t{src.width}, dst.width - o->shiftX});
  o->y0 = std::max({int64_t{r.top}, int64_t{0}, -o->shiftY});
  o->y1 = std::min({int64_t{r.bottom}, int64_t{src.height}, dst.height - o->shiftY});
  if (o->x1 <= o->x0) o->y1 = o->y0;  // no row is visited: an empty buffer has no rows to address
  return true;
}

}  // namespace

namespace {

// Rows [first, last) of a composite, counted from the overlap's first row.
struct CompositeRows {
  const kv::ImageBuffer* src;
  kv::ImageBuffer* dst;
  Overlap o;
  const CompositeConstants* k;
  RowFn row;
};
void RunCompositeRows(void* context, int64_t first, int64_t last) noexcept {
  const CompositeRows& c = *static_cast<const CompositeRows*>(context);
  const Overlap& o = c.o;
  for (int64_t sy = o.y0 + first; sy < o.y0 + last; ++sy) {
    const auto* in = reinterpret_cast<const kv::Pixel8*>(c.src->data + sy * c.src->rowBytes);
    auto* out = reinterpret_cast<kv::Pixel8*>(c.dst->data + (sy + o.shiftY) * c.dst->rowBytes);
    c.row(in + o.x0, out + o.x0 + o.shiftX, o.x1 - o.x0, *c.k);
  }
}

// Whether the bytes two buffers' rows span meet, whichever way their rows run.
bool Overlapping(const kv::ImageBuffer& a, const kv::ImageBuffer& b) noexcept {
  auto span = [](const kv::ImageBuffer& x, const uint8_t** begin, const uint8_t** end) {
    const int64_t last = (int64_t{x.height} - 1) * x.rowBytes;
    *begin = x.data + std::min<int64_t>(0, last);
    *end = x.data + std::max<int64_t>(0, last) + 4 * int64_t{x.width};
  };
  const uint8_t *aBegin, *aEnd, *bBegin, *bEnd;
  span(a, &aBegin, &aEnd);
  span(b, &bBegin, &bEnd);
  return aBegin < bEnd && bBegin < aEnd;
}

}  // namespace

int32_t CompositeImage(const kv::IntRect* srcRect, const kv::ImageBuffer& src,
                       const kv::CompositeMode& mode, int32_t destX, int32_t destY,
                       kv::ImageBuffer& dst, PixelPass* pool) noexcept {
  Overlap o{};
  const TransferMode* transfer = nullptr;
  if (!Prepare(srcRect, src, mode, destX, destY, dst, &o, &transfer)) return ErrBadArgument;
  // At opacity 0 every source is transparent: only empty backdrops change, to all zeros.
  if (mode.opacity == 0) {
    for (int64_t sy = o.y0; sy < o.y1; ++sy) {
      auto* out = reinterpret_cast<kv::Pixel8*>(dst.data + (sy + o.shiftY) * dst.rowBytes);
      for (int64_t sx = o.x0; sx < o.x1; ++sx) {
        if (out[sx + o.shiftX].alpha == 0) out[sx + o.shiftX] = kv::Pixel8{0, 0, 0, 0};
      }
    }
    return kv::ErrNone;
  }
  CompositeConstants k{};
  for (int32_t a = 0; a < 256; ++a) k.sourceAlpha[a] = (a * mode.opacity) / 65025.0;
  k.opaque = OpaqueTableFor(*transfer);
  k.opacity = mode.opacity;
  if (o.x1 <= o.x0 || o.y1 <= o.y0) return kv::ErrNone;
  CompositeRows rows{&src, &dst, o, &k, transfer->row};
  // Each pixel depends on its own source and backdrop alone, so rows may run in any order and
  // at once, unless the two buffers share memory: then one thread keeps the plain order.
  if (pool != nullptr && !Overlapping(src, dst)) {
    pool->ForRows(o.y1 - o.y0, 8 * (o.x1 - o.x0), RunCompositeRows, &rows, 8);
  } else {
    RunCompositeRows(&rows, 0, o.y1 - o.y0);
  }
  return kv::ErrNone;
}

int32_t CompositeImageGeneral(const kv::IntRect* srcRect, const kv::ImageBuffer& src,
                              const kv::CompositeMode& mode, int32_t destX, int32_t destY,
                              kv::ImageBuffer& dst) noexcept {
  Overlap o{};
  const TransferMode* transfer = nullptr;
  if (!Prepare(srcRect, src, mode, destX, destY, dst, &o, &transfer)) return ErrBadArgument;
  const BlendFn blend = transfer->blend;
  for (int64_t sy = o.y0; sy < o.y1; ++sy) {
    const auto* in = reinterpret_cast<const kv::Pixel8*>(src.data + sy * src.rowBytes);
    auto* out = reinterpret_cast<kv::Pixel8*>(dst.data + (sy + o.shiftY) * dst.rowBytes);
    for (int64_t sx = o.x0; sx < o.x1; ++sx) {
      kv::Pixel8& backdrop = out[sx + o.shiftX];
      backdrop = CompositePixel(blend, in[sx], mode.opacity, backdrop);
    }
  }
  return kv::ErrNone;
}

}  // namespace kvhost
