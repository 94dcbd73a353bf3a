// Conversions between numpy-shaped samples and the engine's frames, a band of rows per pool
// thread. Every layout gets its own instantiation. Packed, aligned rows (the common case) go
// through loops the compiler vectorises, built twice, for AVX2 and for the baseline, and the
// processor picks; any other strides take the general loop.
#include "kvhost/python/sample_arrays.h"

#include <algorithm>
#include <cstring>

#include "kvhost/engine/rgba_rows.h"
#include "kvhost/engine/sample_depth.h"

namespace kvhost::python {
namespace {

// Turns arrays of samples into 8-bit frame pixels and back, a band of rows at a time. ArrayToFrame
// and FrameToArray first try the engine's own converters for RGBA byte rows. Otherwise WithLayout
// turns the array's runtime type, channel count and order into one Layout, and the chosen row
// function goes into a job struct that ForRows passes to each band. The Layout then takes packed
// or strided loops and, on the way out, copies source samples for pixels equal to the given layer.
// The job lives on the caller's stack, so ForRows must finish every band before returning.
template <typename S>
uint8_t ToByte(S v) noexcept {
  if constexpr (std::is_same_v<S, uint8_t>) {
    return v;
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    return engine::SixteenToByte(v);
  } else {
    // Doubles round as the same values in single precision would.
    return engine::UnitToByte(static_cast<float>(v));
  }
}

// Widening a byte cannot bring back the precision ToByte dropped, which is why FromFrame takes
// kept samples from the source instead of converting them.
template <typename S>
S FromByte(uint8_t v) noexcept {
  if constexpr (std::is_same_v<S, uint8_t>) {
    return v;
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    return engine::ByteToSixteen(v);
  } else {
    return static_cast<S>(engine::ByteToUnit(v));
  }
}

template <typename S>
S Load(const uint8_t* p) noexcept {
  S v;
  std::memcpy(&v, p, sizeof(S));  // a view's samples need not be aligned
  return v;
}

template <typename S>
void Store(uint8_t* p, S v) noexcept {
  std::memcpy(p, &v, sizeof(S));
}

// Compares all four channels as one 32-bit word, so a pixel whose alpha alone changed counts as
// changed. Relies on kv::Pixel8 being exactly 4 bytes.
bool Same(const kv::Pixel8& a, const kv::Pixel8& b) noexcept {
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// One layout: sample type, channel count and order. Rows are packed when each pixel's channels
// and the pixels lie side by side and every sample is aligned to its size.
template <typename S, int C, bool Bgr>
struct Layout {
  static constexpr int Red = Bgr ? 2 : 0;
  static constexpr int Blue = Bgr ? 0 : 2;

  // For three uint16 channels this asks for channelStride 2, pixelStride 6, an even rowStride and
  // an even address. Start and row stride both being multiples of the sample size keeps every row
  // aligned for the casts to S*; row padding and negative row strides still pass.
  static bool Packed(const SampleArray& a) {
    return a.channelStride == int64_t{sizeof(S)} && a.pixelStride == int64_t{C * sizeof(S)} &&
           a.rowStride % int64_t{sizeof(S)} == 0 &&
           reinterpret_cast<uintptr_t>(a.data) % sizeof(S) == 0;
  }

  // ---- packed rows: plain loops over typed samples, bytes of the frame written by position
  // (a kv::Pixel8 is alpha, red, green, blue).
  [[gnu::always_inline]] static void PackedToFrame(const S* __restrict s, uint8_t* __restrict d,
                                                   int32_t width) noexcept {
    // __restrict promises that the array and the frame do not overlap, which lets the loop
    // vectorise without overlap checks.
    for (int32_t x = 0; x < width; ++x) {
      // With three channels sample 3 would belong to the next pixel, or lie past the row's end, so
      // it is not read.
      d[4 * x] = C == 4 ? ToByte(s[C * x + 3]) : uint8_t{255};
      d[4 * x + 1] = ToByte(s[C * x + Red]);
      d[4 * x + 2] = ToByte(s[C * x + 1]);
      d[4 * x + 3] = ToByte(s[C * x + Blue]);
    }
  }
  [[gnu::always_inline]] static void PackedFromFrame(const uint8_t* __restrict p, S* __restrict d,
                                                     int32_t width) noexcept {
    for (int32_t x = 0; x < width; ++x) {
      if constexpr (C == 4) d[C * x + 3] = FromByte<S>(p[4 * x]);
      d[C * x + Red] = FromByte<S>(p[4 * x + 1]);
      d[C * x + 1] = FromByte<S>(p[4 * x + 2]);
      d[C * x + Blue] = FromByte<S>(p[4 * x + 3]);
    }
  }

  // ---- any strides
  static void StridedToFrame(const SampleArray& a, const uint8_t* row, kv::Pixel8* dst) noexcept {
    const int64_t ps = a.pixelStride, cs = a.channelStride;
    for (int32_t x = 0; x < a.width; ++x) {
      const uint8_t* p = row + x * ps;
      dst[x] = kv::Pixel8{C == 4 ? ToByte(Load<S>(p + 3 * cs)) : uint8_t{255},
                          ToByte(Load<S>(p + Red * cs)), ToByte(Load<S>(p + cs)),
                          ToByte(Load<S>(p + Blue * cs))};
    }
  }
  // width is separate from out.width because FromFrame passes parts of a row, with row already
  // moved to the part's first pixel; out gives only the strides.
  static void StridedFromFrame(const kv::Pixel8* px, const SampleArray& out, uint8_t* row,
                               int32_t width) noexcept {
    const int64_t ps = out.pixelStride, cs = out.channelStride;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = row + x * ps;
      Store<S>(p + Red * cs, FromByte<S>(px[x].red));
      Store<S>(p + cs, FromByte<S>(px[x].green));
      Store<S>(p + Blue * cs, FromByte<S>(px[x].blue));
      if constexpr (C == 4) Store<S>(p + 3 * cs, FromByte<S>(px[x].alpha));
    }
  }

  // ---- bands of rows
  [[gnu::always_inline]] static void ToFrame(const SampleArray& a, int64_t first, int64_t last,
                                             kv::Pixel8* frame) noexcept {
    // Strides hold for the entire array, so one test serves the band. Forced inlining puts this
    // loop and the packed one inside each wrapper, where they are compiled for that wrapper's
    // target.
    const bool packed = Packed(a);
    for (int64_t y = first; y < last; ++y) {
      const uint8_t* row = a.data + y * a.rowStride;
      kv::Pixel8* dst = frame + y * a.width;
      if (packed) {
        PackedToFrame(reinterpret_cast<const S*>(row), reinterpret_cast<uint8_t*>(dst), a.width);
      } else {
        StridedToFrame(a, row, dst);
      }
    }
  }

  // Each row's pixels are converted, except that those over the source which the effect left
  // as they were given take the source's samples back: packed, by runs of each; else all
  // converted, then the kept ones overwritten. Rendered in place, the kept pixels already hold
  // them and only the others are converted.
  [[gnu::always_inline]] static void FromFrame(const engine::Frame& rendered,
                                               const KeptSamples& kept, const SampleArray& out,
                                               int64_t first, int64_t last) noexcept {
    const bool packed = Packed(out);
    const int32_t w = rendered.Width();
    const SampleArray* source = kept.source;
    // An equal start address stands for the same array; kept pixels are then skipped, which holds
    // only with equal strides and an origin of 0, 0.
    const bool inPlace = source != nullptr && source->data == out.data;
    const bool byRuns = packed && source != nullptr && Packed(*source);
    auto convert = [&](const kv::Pixel8* px, uint8_t* row, int32_t from, int32_t to) {
      if (packed) {
        PackedFromFrame(reinterpret_cast<const uint8_t*>(px + from),
                        reinterpret_cast<S*>(row) + int64_t{C} * from, to - from);
      } else {
        StridedFromFrame(px + from, out, row + from * out.pixelStride, to - from);
      }
    };
    for (int64_t y = first; y < last; ++y) {
      const kv::Pixel8* px = rendered.Data() + y * w;
      uint8_t* row = out.data + y * out.rowStride;
      // With originY 10, output row 12 takes source row 2, while rows 0 to 9 give a negative sy
      // and are converted whole.
      const int64_t sy = y - kept.originY;
      if (source == nullptr || sy < 0 || sy >= source->height) {
        convert(px, row, 0, w);
        continue;
      }
      const int32_t ox = kept.originX;
      // Columns the source covers, cut to the frame. For w 100, originX -5 and source width 50,
      // from is 0 and to is 45. Using from as the lower bound of to keeps the span empty, not
      // reversed, when the source lies wholly to one side.
      const int32_t from = std::clamp(ox, 0, w);
      const int32_t to = std::clamp(ox + source->width, from, w);
      // The layer is indexed with the source's width, so both must have the same size.
      const kv::Pixel8* given = kept.given->Data() + sy * source->width;
      const uint8_t* src = source->data + sy * source->rowStride;
      auto keeps = [&](int32_t x) { return Same(px[x], given[x - ox]); };
      convert(px, row, 0, from);
      convert(px, row, to, w);
      if (inPlace || byRuns) {
        constexpr int64_t pixelBytes = C * sizeof(S);
        // Alternates between kept and changed runs. For kept, kept, changed, kept with from 0, it
        // copies 0 to 1, converts 2, then copies 3 and converts nothing. A pixel that fails the
        // first scan passes the second, so every round moves forward.
        for (int32_t x = from; x < to;) {
          int32_t end = x;
          while (end < to && keeps(end)) ++end;
          if (!inPlace && end > x)
            std::memcpy(row + x * pixelBytes, src + (x - ox) * pixelBytes, (end - x) * pixelBytes);
          x = end;
          while (end < to && !keeps(end)) ++end;
          convert(px, row, x, end);
          x = end;
        }
        continue;
      }
      // Converting before copying works only because in-place output was handled above: with a
      // shared array this would destroy the samples the loop below reads.
      convert(px, row, from, to);
      for (int32_t x = from; x < to; ++x) {
        if (!keeps(x)) continue;
        const uint8_t* s = src + (x - ox) * source->pixelStride;
        uint8_t* p = row + x * out.pixelStride;
        // Samples are copied in stored order, with no red and blue swap, since both arrays share
        // one channel order.
        for (int c = 0; c < C; ++c)
          Store<S>(p + c * out.channelStride, Load<S>(s + c * source->channelStride));
      }
    }
  }
};

using ToFrameRows = void (*)(const SampleArray&, int64_t, int64_t, kv::Pixel8*) noexcept;
using FromFrameRows = void (*)(const engine::Frame&, const KeptSamples&, const SampleArray&,
                               int64_t, int64_t) noexcept;

template <typename L>
void ToFrameBaseline(const SampleArray& a, int64_t first, int64_t last,
                     kv::Pixel8* frame) noexcept {
  L::ToFrame(a, first, last, frame);
}
// May contain AVX2 instructions, so its address goes into a job only after HasAvx2 says yes.
template <typename L>
[[gnu::target("avx2")]] void ToFrameAvx2(const SampleArray& a, int64_t first, int64_t last,
                                         kv::Pixel8* frame) noexcept {
  L::ToFrame(a, first, last, frame);
}
template <typename L>
void FromFrameBaseline(const engine::Frame& rendered, const KeptSamples& kept,
                       const SampleArray& out, int64_t first, int64_t last) noexcept {
  L::FromFrame(rendered, kept, out, first, last);
}
template <typename L>
[[gnu::target("avx2")]] void FromFrameAvx2(const engine::Frame& rendered, const KeptSamples& kept,
                                           const SampleArray& out, int64_t first,
                                           int64_t last) noexcept {
  L::FromFrame(rendered, kept, out, first, last);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Calls f.template operator()<Layout<...>>() for the array's layout.
template <typename F>
void WithLayout(const SampleArray& a, F&& f) {
  // Each lambda fixes one more template argument: four types, two channel counts and two orders
  // make 16 instantiations of f. A channel count other than 4 is taken as 3.
  auto byOrder = [&]<typename S, int C>() {
    a.bgr ? f.template operator()<Layout<S, C, true>>()
          : f.template operator()<Layout<S, C, false>>();
  };
  auto byChannels = [&]<typename S>() {
    a.channels == 4 ? byOrder.template operator()<S, 4>() : byOrder.template operator()<S, 3>();
  };
  // A new SampleType needs a case here, because f not running would leave the job's rows pointer
  // null.
  switch (a.type) {
    case SampleType::U8: byChannels.template operator()<uint8_t>(); break;
    case SampleType::U16: byChannels.template operator()<uint16_t>(); break;
    case SampleType::F32: byChannels.template operator()<float>(); break;
    case SampleType::F64: byChannels.template operator()<double>(); break;
  }
}

// Bytes R, G, B, A in rows of side-by-side pixels: the engine's own RGBA rows.
bool EngineRgbaRows(const SampleArray& a) {
  // Padding after a row is accepted, as 416 bytes for 100 pixels, but a negative rowStride is not:
  // the callers cast it to size_t.
  return a.type == SampleType::U8 && a.channels == 4 && !a.bgr && a.pixelStride == 4 &&
         a.channelStride == 1 && a.rowStride >= int64_t{a.width} * 4;
}

struct ToFrameJob {
  const SampleArray* in;
  kv::Pixel8* frame;
  ToFrameRows rows;
};

struct FromFrameJob {
  const engine::Frame* rendered;
  const KeptSamples* kept;
  const SampleArray* out;
  FromFrameRows rows;
};

}  // namespace

void ArrayToFrame(const SampleArray& in, engine::Frame& frame, PixelPass& pool) noexcept {
  if (EngineRgbaRows(in)) {
    engine::RgbaRowsToFrame(in.data, static_cast<size_t>(in.rowStride), frame, pool);
    return;
  }
  ToFrameJob job{&in, frame.Data(), nullptr};
  WithLayout(in,
             [&]<typename L>() { job.rows = HasAvx2() ? &ToFrameAvx2<L> : &ToFrameBaseline<L>; });
  pool.ForRows(
      in.height, int64_t{in.width} * 4,
      [](void* context, int64_t first, int64_t last) noexcept {
        const auto& j = *static_cast<const ToFrameJob*>(context);
        j.rows(*j.in, first, last, j.frame);
      },
      &job);
}

void FrameToArray(const engine::Frame& rendered, const KeptSamples& kept, const SampleArray& out,
                  PixelPass& pool) noexcept {
  // FrameToRgbaRows is not given the kept samples, so this shortcut is for conversions without a
  // source.
  if (kept.source == nullptr && EngineRgbaRows(out)) {
    engine::FrameToRgbaRows(rendered, out.data, static_cast<size_t>(out.rowStride), pool);
    return;
  }
  FromFrameJob job{&rendered, &kept, &out, nullptr};
  // The layout is chosen from out alone and used to read the source too, so the two must agree in
  // type, channels and order.
  WithLayout(
      out, [&]<typename L>() { job.rows = HasAvx2() ? &FromFrameAvx2<L> : &FromFrameBaseline<L>; });
  pool.ForRows(
      rendered.Height(), int64_t{rendered.Width()} * 4,
      [](void* context, int64_t first, int64_t last) noexcept {
        const auto& j = *static_cast<const FromFrameJob*>(context);
        j.rows(*j.rendered, *j.kept, *j.out, first, last);
      },
      &job);
}

}  // namespace kvhost::python
