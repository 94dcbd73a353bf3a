// The floor's pixel functions read the lens record the effect builds, as the kernels do, and
// reach the host only through its table; the plain-thread pass has no pool, spin or band
// sizing of its own beyond a fixed band of rows.
#include "bench/pass_cases.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "host/services.h"
#include "kernels/conversions.h"
#include "kvhost/core/current_host.h"

namespace bench {

namespace {

// Compares squares and so needs no root. The test is strict: a pixel exactly on the radius is
// outside. The floor functions and LensPixels share it, which keeps the count equal to the pixels
// they treat as lens.
bool InsideCircle(const vizorel::LensRecord& lens, double dx, double dy) noexcept {
  return dy * dy + dx * dx < lens.outerRadiusSquared;
}

}  // namespace

int32_t FloorInsideOutside(void* user, int32_t x, int32_t y, kv::Pixel8*,
                           kv::Pixel8* out) noexcept {
  const auto& lens = *static_cast<const vizorel::LensRecord*>(user);
  const double dx = static_cast<double>(x) - lens.centerX;
  const double dy = static_cast<double>(y) - lens.centerY;
  if (!InsideCircle(lens, dx, dy)) return 0;
  *out = kv::Pixel8{255, 255, 255, 255};
  return 0;
}

int32_t FloorSampleOnly(void* user, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  const auto& lens = *static_cast<const vizorel::LensRecord*>(user);
  const double dx = static_cast<double>(x) - lens.centerX;
  const double dy = static_cast<double>(y) - lens.centerY;
  if (!InsideCircle(lens, dx, dy)) return 0;
  // Scales the offset from the lens centre. At 200 % the inverse is 0.5, so a pixel 100 to the
  // right of the centre reads 50 to the right of the source centre.
  const double sx = lens.inverseMagnification * dx + lens.sourceCenterX;
  const double sy = lens.inverseMagnification * dy + lens.sourceCenterY;
  const kv::HostInput& host = *lens.host;
  // The host's result code is passed on unchanged.
  return host.utilities->sampleAt(host.effectRef, vizorel::ToFixed16(sx), vizorel::ToFixed16(sy),
                                  &lens.sampling, out);
}

int64_t LensPixels(const vizorel::LensRecord& lens, int32_t width, int32_t height, bool circle) {
  int64_t n = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const double dx = static_cast<double>(x) - lens.centerX;
      const double dy = static_cast<double>(y) - lens.centerY;
      // The square uses the same outer radius as half its side, again with strict limits.
      const bool inside =
          circle ? InsideCircle(lens, dx, dy)
                 : std::fabs(dx) < lens.outerRadius && std::fabs(dy) < lens.outerRadius;
      n += inside ? 1 : 0;
    }
  }
  return n;
}

void PlainThreadPass(int32_t threads, void* user, kv::PixelFn fn, kv::ImageBuffer& out) {
  constexpr int32_t BandRows = 8;
  std::atomic<int32_t> nextRow{0};
  // The services the kernel calls find the caller's host on these threads too, as on the pool's.
  kvhost::Host* const host = kvhost::ThreadCurrentHost();
  auto work = [&] {
    const kvhost::CurrentHostScope carried(host);
    for (;;) {
      const int32_t first = nextRow.fetch_add(BandRows, std::memory_order_relaxed);
      if (first >= out.height) return;
      const int32_t last = std::min(first + BandRows, out.height);
      for (int32_t y = first; y < last; ++y) {
        auto* row = reinterpret_cast<kv::Pixel8*>(out.data + int64_t{y} * out.rowBytes);
        for (int32_t x = 0; x < out.width; ++x) fn(user, x, y, &row[x], &row[x]);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int32_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace bench
