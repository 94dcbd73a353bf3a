// The host's buffer services: rectangle copies and fills clipped to the buffers, and the store
// that owns every buffer handed to the effect. Transfer modes and the pixel pass live elsewhere.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kvhost/core/pixel_services.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvhost {
namespace {

// A copy or fill of more than this many bytes goes past the caches: its rows are written with
// streaming stores, which spare the reads a cached store makes of every line it fills (a third
// of a large copy's memory traffic). Below it, the lines written stay cached for what reads them
// next.
constexpr int64_t StreamingBytes = int64_t{4} << 20;

#if defined(__SSE2__)
// `bytes` from src (any alignment, or null for zeros) to dst with streaming stores for the
// 16-byte aligned middle, plain stores for the ends.
void StreamRow(uint8_t* dst, const uint8_t* src, size_t bytes) noexcept {
  size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
  if (head > bytes) head = bytes;
  if (src) {
    std::memcpy(dst, src, head);
  } else {
    std::memset(dst, 0, head);
  }
  size_t i = head;
  if (src) {
    for (; i + 16 <= bytes; i += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    }
    std::memcpy(dst + i, src + i, bytes - i);
  } else {
    for (; i + 16 <= bytes; i += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_setzero_si128());
    }
    std::memset(dst + i, 0, bytes - i);
  }
}
// Streaming stores are weakly ordered: a band's are made visible before the pass can end.
void EndStreaming() noexcept { _mm_sfence(); }
#else
void StreamRow(uint8_t* dst, const uint8_t* src, size_t bytes) noexcept {
  if (src) {
    std::memcpy(dst, src, bytes);
  } else {
    std::memset(dst, 0, bytes);
  }
}
void EndStreaming() noexcept {}
#endif

// Rectangles in 64 bits, so that clipping arithmetic on any i32 input cannot overflow.
struct Rect64 {
  int64_t left, top, right, bottom;
};

bool Inverted(const kv::IntRect& r) noexcept { return r.right < r.left || r.bottom < r.top; }

Rect64 WholeOr(const kv::IntRect* r, const kv::ImageBuffer& b) noexcept {
  if (!r) return Rect64{0, 0, b.width, b.height};
  return Rect64{r->left, r->top, r->right, r->bottom};
}

uint8_t* RowAt(const kv::ImageBuffer& b, int64_t y) noexcept { return b.data + y * b.rowBytes; }

// The bytes a buffer's rows span, whichever way its rows run.
struct Span {
  const uint8_t* begin;
  const uint8_t* end;
};
Span SpanOf(const kv::ImageBuffer& b) noexcept {
  const int64_t last = (int64_t{b.height} - 1) * b.rowBytes;
  return Span{b.data + std::min<int64_t>(0, last),
              b.data + std::max<int64_t>(0, last) + 4 * int64_t{b.width}};
}
bool Disjoint(const kv::ImageBuffer& a, const kv::ImageBuffer& b) noexcept {
  const Span x = SpanOf(a), y = SpanOf(b);
  return x.end <= y.begin || y.end <= x.begin;
}

// Rows of a copy between buffers that do not overlap, so bands can run in any order.
struct RowCopy {
  const kv::ImageBuffer* src;
  kv::ImageBuffer* dst;
  int64_t srcTop, dstTop, srcByte, dstByte;
  size_t length;
  bool streaming;
};
void CopyRows(void* context, int64_t first, int64_t last) noexcept {
  const auto& c = *static_cast<const RowCopy*>(context);
  for (int64_t j = first; j < last; ++j) {
    uint8_t* to = RowAt(*c.dst, c.dstTop + j) + c.dstByte;
    const uint8_t* from = RowAt(*c.src, c.srcTop + j) + c.srcByte;
    if (c.streaming) {
      StreamRow(to, from, c.length);
    } else {
      std::memcpy(to, from, c.length);
    }
  }
  if (c.streaming) EndStreaming();
}

struct RowFill {
  kv::ImageBuffer* dst;
  int64_t top, left, right;
  kv::Pixel8 fill;
  bool streaming;
};
void FillRows(void* context, int64_t first, int64_t last) noexcept {
  const auto& c = *static_cast<const RowFill*>(context);
  const bool zero = (c.fill.alpha | c.fill.red | c.fill.green | c.fill.blue) == 0;
  const size_t bytes = 4 * static_cast<size_t>(c.right - c.left);
  for (int64_t y = c.top + first; y < c.top + last; ++y) {
    auto* row = reinterpret_cast<kv::Pixel8*>(RowAt(*c.dst, y));
    if (zero && c.streaming) {
      StreamRow(reinterpret_cast<uint8_t*>(row + c.left), nullptr, bytes);
    } else if (zero) {
      std::memset(row + c.left, 0, bytes);
    } else {
      std::fill(row + c.left, row + c.right, c.fill);
    }
  }
  if (zero && c.streaming) EndStreaming();
}

}  // namespace

// The two rectangles are matched from their top-left corners over the smaller of their sizes,
// and every pixel whose source or destination falls outside its buffer is skipped.
int32_t CopyImage(const kv::ImageBuffer& src, kv::ImageBuffer& dst, const kv::IntRect* srcRect,
                  const kv::IntRect* dstRect, PixelPass* pool) noexcept {
  if (!UsableBuffer(src) || !UsableBuffer(dst)) return ErrBadArgument;
  if ((srcRect && Inverted(*srcRect)) || (dstRect && Inverted(*dstRect))) return ErrBadArgument;
  const Rect64 s = WholeOr(srcRect, src);
  const Rect64 d = WholeOr(dstRect, dst);

  // Offsets i, j from the rectangles' corners that land inside both buffers.
  const int64_t iBegin = std::max({int64_t{0}, -s.left, -d.left});
  const int64_t iEnd =
      std::min({s.right - s.left, d.right - d.left, src.width - s.left, dst.width - d.left});
  const int64_t jBegin = std::max({int64_t{0}, -s.top, -d.top});
  const int64_t jEnd =
      std::min({s.bottom - s.top, d.bottom - d.top, src.height - s.top, dst.height - d.top});
  if (iEnd <= iBegin || jEnd <= jBegin) return kv::ErrNone;

  const size_t rowLength = 4 * static_cast<size_t>(iEnd - iBegin);
  if (pool != nullptr && Disjoint(src, dst)) {
    RowCopy copy{&src,
                 &dst,
                 s.top + jBegin,
                 d.top + jBegin,
                 4 * (s.left + iBegin),
                 4 * (d.left + iBegin),
                 rowLength,
                 (jEnd - jBegin) * static_cast<int64_t>(rowLength) > StreamingBytes};
    pool->ForRows(jEnd - jBegin, static_cast<int64_t>(rowLength), CopyRows, &copy);
    return kv::ErrNone;
  }
  // A copy within one buffer moving rows downwards must run bottom-up not to read its output.
  const bool bottomUp = src.data == dst.data && d.top > s.top;
  for (int64_t n = 0; n < jEnd - jBegin; ++n) {
    const int64_t j = bottomUp ? jEnd - 1 - n : jBegin + n;
    std::memmove(RowAt(dst, d.top + j) + 4 * (d.left + iBegin),
                 RowAt(src, s.top + j) + 4 * (s.left + iBegin), rowLength);
  }
  return kv::ErrNone;
}

int32_t ClearImage(const kv::Pixel8* colour, const kv::IntRect* rect, kv::ImageBuffer& dst,
                   PixelPass* pool) noexcept {
  if (!UsableBuffer(dst)) return ErrBadArgument;
  if (rect && Inverted(*rect)) return ErrBadArgument;
  const Rect64 r = WholeOr(rect, dst);
  const int64_t left = std::max<int64_t>(r.left, 0), right = std::min<int64_t>(r.right, dst.width);
  const int64_t top = std::max<int64_t>(r.top, 0), bottom = std::min<int64_t>(r.bottom, dst.height);
  if (right <= left || bottom <= top) return kv::ErrNone;

  RowFill fill{&dst,
               top,
               left,
               right,
               colour ? *colour : kv::Pixel8{0, 0, 0, 0},
               (bottom - top) * 4 * (right - left) > StreamingBytes};
  if (pool != nullptr) {
    pool->ForRows(bottom - top, 4 * (right - left), FillRows, &fill);
  } else {
    FillRows(&fill, 0, bottom - top);
  }
  return kv::ErrNone;
}

// A released buffer of a frame's size is kept for the next Create of that size (a transfer-mode
// render asks for one every frame): the memory is zeroed again, on the pool, instead of being
// returned to the system and faulted in page by page the next time.
constexpr size_t KeptBufferBytes = size_t{1} << 20;

struct ImageStore::State {
  std::mutex lock;
  std::map<uint8_t*, size_t> live;  // memory handed out, with its size in bytes
  uint8_t* kept = nullptr;          // a released buffer's memory, or null
  size_t keptBytes = 0;
};

ImageStore::ImageStore() : state_(std::make_unique<State>()) {}

ImageStore::~ImageStore() {
  for (const auto& [p, bytes] : state_->live) std::free(p);
  std::free(state_->kept);
}

int32_t ImageStore::Create(int32_t width, int32_t height, kv::ImageBuffer* out,
                           PixelPass* pool) noexcept {
  if (!out) return ErrBadArgument;
  if (width <= 0 || height <= 0 || width > kv::MaxLayerSide || height > kv::MaxLayerSide) {
    return kv::ErrOutOfMemory;
  }
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  uint8_t* pixels = nullptr;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->kept != nullptr && state_->keptBytes == bytes) {
      pixels = state_->kept;
      state_->kept = nullptr;
    }
  }
  kv::ImageBuffer made{};
  made.rowBytes = width * 4;
  made.width = width;
  made.height = height;
  if (pixels != nullptr) {
    made.data = pixels;
    ClearImage(nullptr, nullptr, made, pool);
  } else {
    // calloc: zeroed pages arrive lazily, so a large buffer costs only what is touched.
    pixels = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (!pixels) return kv::ErrOutOfMemory;
    made.data = pixels;
  }
  try {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->live.emplace(pixels, bytes);
  } catch (...) {
    std::free(pixels);
    return kv::ErrOutOfMemory;
  }
  *out = made;
  return kv::ErrNone;
}

int32_t ImageStore::Release(kv::ImageBuffer* buffer) noexcept {
  if (!buffer) return ErrBadArgument;
  uint8_t* freed = buffer->data;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    auto it = state_->live.find(buffer->data);
    if (it == state_->live.end()) return ErrBadArgument;
    // The size is the store's own record of it: the effect may have changed the buffer's.
    const size_t bytes = it->second;
    state_->live.erase(it);
    if (bytes >= KeptBufferBytes) {
      std::swap(freed, state_->kept);
      state_->keptBytes = bytes;
    }
  }
  std::free(freed);
  buffer->data = nullptr;
  return kv::ErrNone;
}

int32_t ImageStore::LiveCount() const noexcept {
  std::lock_guard<std::mutex> hold(state_->lock);
  return static_cast<int32_t>(state_->live.size());
}

}  // namespace kvhost
