// The host's pixel services as plain functions over the records: sampling, copying, clearing,
// compositing, buffer ownership and the per-pixel pass. The Host wires them into its service
// table; none of them knows which plug-in it serves.
#pragma once

#include <cstdint>
#include <memory>

#include "host/records.h"
#include "host/services.h"

namespace kvhost {

// Result of a pixel service asked something it cannot do: a null or malformed buffer, an
// inverted rectangle, an unknown transfer mode, a missing pixel function.
constexpr int32_t ErrBadArgument = 1;

// The one rule for a buffer handed to a pixel service, at the service table and inside: width
// and height not negative; an empty buffer (0 wide or 0 high) is valid and nothing is done with
// it; any other has pixel memory and rows at least 4 * width bytes apart, in either direction.
// A negative rowBytes runs the rows upward in memory from data, which is always the top row.
inline bool UsableBuffer(const kv::ImageBuffer& b) noexcept {
  if (b.width < 0 || b.height < 0) return false;
  if (b.width == 0 || b.height == 0) return true;
  const int64_t rowBytes = b.rowBytes;
  const int64_t packed = 4 * int64_t{b.width};
  return b.data != nullptr && (rowBytes >= packed || -rowBytes >= packed);
}

// Bilinear sample at a 16.16 position (an integer position is that pixel), interpolated in
// premultiplied space and returned straight; pixels outside the layer are transparent black.
int32_t SampleBilinear(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                       kv::Pixel8* dest) noexcept;
// The same sample with the interior's vector code chosen: the widest this processor has (AVX2
// or SSE2), or SSE2 alone. Both give the same bytes; the tests hold each to the definition.
enum class SamplePath { Widest, Sse2 };
int32_t SampleBilinearOnPath(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                             kv::Pixel8* dest, SamplePath path) noexcept;

class PixelPass;

// Copy srcRect of src (whole when null) to dstRect of dst (whole when null), clipped to both.
// With a pool, a large copy between buffers that do not overlap is split over its threads.
int32_t CopyImage(const kv::ImageBuffer& src, kv::ImageBuffer& dst, const kv::IntRect* srcRect,
                  const kv::IntRect* dstRect, PixelPass* pool = nullptr) noexcept;

// Fill rect (whole when null) with colour (all bytes 0 when null); a large fill uses the pool.
int32_t ClearImage(const kv::Pixel8* colour, const kv::IntRect* rect, kv::ImageBuffer& dst,
                   PixelPass* pool = nullptr) noexcept;

// Composite srcRect of src over dst at (destX, destY) with a host transfer mode and opacity.
// Unknown mode numbers fail with a non-zero result. With a pool, the rows of buffers that do not
// share memory are shared over its threads.
int32_t CompositeImage(const kv::IntRect* srcRect, const kv::ImageBuffer& src,
                       const kv::CompositeMode& mode, int32_t destX, int32_t destY,
                       kv::ImageBuffer& dst, PixelPass* pool = nullptr) noexcept;
// The same composite with the plain per-pixel formula and no shortcut: the oracle of the
// tests, which pin CompositeImage to it byte for byte.
int32_t CompositeImageGeneral(const kv::IntRect* srcRect, const kv::ImageBuffer& src,
                              const kv::CompositeMode& mode, int32_t destX, int32_t destY,
                              kv::ImageBuffer& dst) noexcept;

// Owns the pixel memory of every buffer the host hands out, and knows which are still alive.
class ImageStore {
 public:
  ImageStore();
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // Fills `out` with a new zeroed buffer; non-zero when the size is invalid or memory is short.
  // Memory of a released buffer of the same size may be used again, zeroed on the pool.
  int32_t Create(int32_t width, int32_t height, kv::ImageBuffer* out,
                 PixelPass* pool = nullptr) noexcept;
  // Frees a buffer made by Create; non-zero when `buffer` is not a live buffer of this store.
  int32_t Release(kv::ImageBuffer* buffer) noexcept;
  int32_t LiveCount() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct PassJob;

// Runs a pixel function over every pixel of dst (or of area, clipped to dst), split by rows
// over a persistent pool of threads. The first non-zero result (lowest row first) is returned.
// In order, it visits the pixels in raster order on the calling thread alone, as one thread
// does: for pixel functions whose result depends on the order of their calls. The pool runs one
// pass at a time, whichever thread asks; the asking thread's current host (current_host.h) is
// current on the pool threads while they work on its pass.
class PixelPass {
 public:
  explicit PixelPass(int32_t threads);  // 0: all cores
  ~PixelPass();
  PixelPass(const PixelPass&) = delete;
  PixelPass& operator=(const PixelPass&) = delete;

  int32_t Run(const kv::ImageBuffer* source, const kv::IntRect* area, void* user, kv::PixelFn fn,
              kv::ImageBuffer& dst, bool inOrder = false) noexcept;
  int32_t Threads() const noexcept;

  // Calls fn(context, first, last) over bands covering rows [0, rows) on the pool (on the
  // calling thread alone when the work, rows * rowBytes, is small). For row-wise copies, fills
  // and composites whose rows are independent; rows of uneven cost want more bands a thread.
  using RowsFn = void (*)(void* context, int64_t first, int64_t last) noexcept;
  void ForRows(int64_t rows, int64_t rowBytes, RowsFn fn, void* context,
               int64_t bandsPerThread = 2) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  void RunShared(struct PassJob& job) noexcept;
};

}  // namespace kvhost
