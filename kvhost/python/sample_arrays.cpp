// Conversions between numpy-shaped samples and the engine's frames, a band of rows per pool
// thread. Every layout gets its own instantiation, so packed arrays (the common case) run with
// their strides known to the compiler.
#include "kvhost/python/sample_arrays.h"

#include <algorithm>
#include <cstring>

#include "kvhost/engine/sample_depth.h"

namespace kvhost::python {
namespace {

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
  std::memcpy(&v, p, sizeof(S));  // numpy views need not be aligned
  return v;
}

template <typename S>
void Store(uint8_t* p, S v) noexcept {
  std::memcpy(p, &v, sizeof(S));
}

bool Same(const kv::Pixel8& a, const kv::Pixel8& b) noexcept {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// One layout: sample type, channel count and order, and whether the samples are packed (each
// pixel's channels side by side, pixels side by side), which fixes the strides.
template <typename S, int C, bool Bgr, bool Packed>
struct Layout {
  static constexpr int Red = Bgr ? 2 : 0;
  static constexpr int Blue = Bgr ? 0 : 2;
  static int64_t PixelStride(const SampleArray& a) {
    return Packed ? int64_t{C} * int64_t{sizeof(S)} : a.pixelStride;
  }
  static int64_t ChannelStride(const SampleArray& a) {
    return Packed ? int64_t{sizeof(S)} : a.channelStride;
  }

  static void ToFrame(const SampleArray& a, int64_t first, int64_t last,
                      kv::Pixel8* frame) noexcept {
    const int64_t ps = PixelStride(a), cs = ChannelStride(a);
    for (int64_t y = first; y < last; ++y) {
      const uint8_t* row = a.data + y * a.rowStride;
      kv::Pixel8* dst = frame + y * a.width;
      for (int32_t x = 0; x < a.width; ++x) {
        const uint8_t* p = row + x * ps;
        dst[x] = kv::Pixel8{C == 4 ? ToByte(Load<S>(p + 3 * cs)) : uint8_t{255},
                            ToByte(Load<S>(p + Red * cs)), ToByte(Load<S>(p + cs)),
                            ToByte(Load<S>(p + Blue * cs))};
      }
    }
  }

  static void Put(uint8_t* p, int64_t cs, const kv::Pixel8& v) noexcept {
    Store<S>(p + Red * cs, FromByte<S>(v.red));
    Store<S>(p + cs, FromByte<S>(v.green));
    Store<S>(p + Blue * cs, FromByte<S>(v.blue));
    if constexpr (C == 4) Store<S>(p + 3 * cs, FromByte<S>(v.alpha));
  }

  static void FromFrame(const engine::Frame& rendered, const KeptSamples& kept,
                        const SampleArray& out, int64_t first, int64_t last) noexcept {
    const int64_t ps = PixelStride(out), cs = ChannelStride(out);
    const int32_t w = rendered.Width();
    for (int64_t y = first; y < last; ++y) {
      const kv::Pixel8* px = rendered.Data() + y * w;
      uint8_t* row = out.data + y * out.rowStride;
      const int64_t sy = y - kept.originY;
      const SampleArray* source = kept.source;
      if (source == nullptr || sy < 0 || sy >= source->height) {
        for (int32_t x = 0; x < w; ++x) Put(row + x * ps, cs, px[x]);
        continue;
      }
      // Only the columns over the source can keep its samples.
      const int32_t from = std::clamp(kept.originX, 0, w);
      const int32_t to = std::clamp(kept.originX + source->width, from, w);
      for (int32_t x = 0; x < from; ++x) Put(row + x * ps, cs, px[x]);
      for (int32_t x = to; x < w; ++x) Put(row + x * ps, cs, px[x]);
      const kv::Pixel8* given = kept.given->Data() + sy * source->width;
      const uint8_t* src = source->data + sy * source->rowStride;
      for (int32_t x = from; x < to; ++x) {
        uint8_t* p = row + x * ps;
        if (!Same(px[x], given[x - kept.originX])) {
          Put(p, cs, px[x]);
          continue;
        }
        const uint8_t* s = src + (x - kept.originX) * source->pixelStride;
        for (int c = 0; c < C; ++c)
          Store<S>(p + c * cs, Load<S>(s + c * source->channelStride));
      }
    }
  }
};

// Calls f.template operator()<Layout<...>>() for the array's layout.
template <typename F>
void WithLayout(const SampleArray& a, F&& f) {
  auto byOrder = [&]<typename S, int C>() {
    const bool packed = a.channelStride == int64_t{sizeof(S)} &&
                        a.pixelStride == int64_t{C} * int64_t{sizeof(S)};
    if (a.bgr) {
      packed ? f.template operator()<Layout<S, C, true, true>>()
             : f.template operator()<Layout<S, C, true, false>>();
    } else {
      packed ? f.template operator()<Layout<S, C, false, true>>()
             : f.template operator()<Layout<S, C, false, false>>();
    }
  };
  auto byChannels = [&]<typename S>() {
    a.channels == 4 ? byOrder.template operator()<S, 4>() : byOrder.template operator()<S, 3>();
  };
  switch (a.type) {
    case SampleType::U8: byChannels.template operator()<uint8_t>(); break;
    case SampleType::U16: byChannels.template operator()<uint16_t>(); break;
    case SampleType::F32: byChannels.template operator()<float>(); break;
    case SampleType::F64: byChannels.template operator()<double>(); break;
  }
}

struct ToFrameJob {
  const SampleArray* in;
  kv::Pixel8* frame;
  void (*rows)(const SampleArray&, int64_t, int64_t, kv::Pixel8*) noexcept;
};

struct FromFrameJob {
  const engine::Frame* rendered;
  const KeptSamples* kept;
  const SampleArray* out;
  void (*rows)(const engine::Frame&, const KeptSamples&, const SampleArray&, int64_t,
               int64_t) noexcept;
};

}  // namespace

void ArrayToFrame(const SampleArray& in, engine::Frame& frame, PixelPass& pool) noexcept {
  ToFrameJob job{&in, frame.Data(), nullptr};
  WithLayout(in, [&]<typename L>() { job.rows = &L::ToFrame; });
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
  FromFrameJob job{&rendered, &kept, &out, nullptr};
  WithLayout(out, [&]<typename L>() { job.rows = &L::FromFrame; });
  pool.ForRows(
      rendered.Height(), int64_t{rendered.Width()} * 4,
      [](void* context, int64_t first, int64_t last) noexcept {
        const auto& j = *static_cast<const FromFrameJob*>(context);
        j.rows(*j.rendered, *j.kept, *j.out, first, last);
      },
      &job);
}

}  // namespace kvhost::python
