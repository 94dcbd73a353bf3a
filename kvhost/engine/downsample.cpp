// --downsample parsing and the alpha-weighted box reduction of a layer.
#include "kvhost/engine/downsample.h"

#include <algorithm>
#include <cstdint>

#include "kvhost/core/text.h"

namespace kvhost::engine {

namespace {

bool ParseRatio(std::string_view s, int32_t& factor) {
  if (s == "1") {
    factor = 1;
    return true;
  }
  // The shortest ratio after plain "1" is three characters, as "1/2"; "1/1" is accepted too and
  // means the same as "1".
  if (s.size() < 3 || s.substr(0, 2) != "1/") return false;
  int64_t n = 0;
  // The range is checked on the 64-bit number, before it is narrowed.
  if (!ParseWhole(s.substr(2), n) || n < 1 || n > MaxDownsampleFactor) return false;
  factor = static_cast<int32_t>(n);
  return true;
}

}  // namespace

std::string ParseDownsample(std::string_view text, Downsample& out) {
  const size_t x = text.find('x');
  // Parsed into a local, so out is untouched when either axis is refused.
  Downsample d;
  // Without an 'x' the one ratio is read for both axes; "1/2x1/4" gives factorX 2 and factorY 4.
  const bool ok =
      x == std::string_view::npos
          ? ParseRatio(text, d.factorX) && ParseRatio(text, d.factorY)
          : ParseRatio(text.substr(0, x), d.factorX) && ParseRatio(text.substr(x + 1), d.factorY);
  if (!ok)
    return "--downsample \"" + std::string(text) +
           "\": expected 1, 1/N or 1/Nx1/M (per axis), N from 1 to " +
           std::to_string(MaxDownsampleFactor);
  out = d;
  return {};
}

std::string DownsampleText(const Downsample& d) {
  auto one = [](int32_t f) { return f == 1 ? std::string("1") : "1/" + std::to_string(f); };
  return d.factorX == d.factorY ? one(d.factorX) : one(d.factorX) + "x" + one(d.factorY);
}

// Rounds up, so a partial block at the edge still gets its pixel: 1921 by 2 gives 961.
int32_t ReducedSide(int32_t full, int32_t factor) { return (full + factor - 1) / factor; }

namespace {

// Handed to ReduceRows as its untyped context. It owns neither frame, so both must outlive the
// pass.
struct Reduction {
  const Frame* full;
  Frame* out;
  Downsample d;
};

// Output rows [first, last). Every sum is below 2^32 (a block holds at most 64 x 64 pixels,
// 255 x 255 x 4096 x 2 + 2^20 for a colour), so the arithmetic is 32-bit and each quotient the
// exact integer one.
void ReduceRows(void* context, int64_t first, int64_t last) noexcept {
  const Reduction& r = *static_cast<const Reduction*>(context);
  const Frame& full = *r.full;
  const int32_t fx = r.d.factorX, fy = r.d.factorY;
  const int32_t w = r.out->Width();
  for (auto y = static_cast<int32_t>(first); y < last; ++y) {
    const int32_t y0 = y * fy;
    // Cuts the last block at the edge: 5 rows by 2 end with a block of row 4 alone.
    const int32_t y1 = std::min(full.Height(), y0 + fy);
    kv::Pixel8* row = &r.out->At(0, y);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t x0 = x * fx;
      const int32_t x1 = std::min(full.Width(), x0 + fx);
      uint32_t a = 0, red = 0, green = 0, blue = 0;
      for (int32_t sy = y0; sy < y1; ++sy) {
        const kv::Pixel8* p = &full.At(x0, sy);
        for (int32_t i = 0; i < x1 - x0; ++i) {
          a += p[i].alpha;
          red += uint32_t{p[i].red} * p[i].alpha;
          green += uint32_t{p[i].green} * p[i].alpha;
          blue += uint32_t{p[i].blue} * p[i].alpha;
        }
      }
      // Counts the pixels really in the block, at least one because ReducedSide adds a pixel only
      // for a started block.
      const auto n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
      kv::Pixel8& q = row[x];
      // Doubling both sides adds the half that rounds to nearest: alphas 255 and 0 give (510 + 2)
      // / 4 = 128.
      q.alpha = static_cast<uint8_t>((a * 2 + n) / (n * 2));
      // Colours are divided by the alpha sum, not the pixel count, so a red of 255 beside a
      // transparent pixel stays 255. A wholly transparent block would divide by zero and keeps the
      // transparent black of the new frame.
      if (a > 0) {
        q.red = static_cast<uint8_t>((red * 2 + a) / (a * 2));
        q.green = static_cast<uint8_t>((green * 2 + a) / (a * 2));
        q.blue = static_cast<uint8_t>((blue * 2 + a) / (a * 2));
      }
    }
  }
}

}  // namespace

Frame ReduceFrame(const Frame& full, const Downsample& d, PixelPass* pool) {
  if (d.factorX == 1 && d.factorY == 1) return full;
  const int32_t w = ReducedSide(full.Width(), d.factorX);
  const int32_t h = ReducedSide(full.Height(), d.factorY);
  Frame out(w, h);
  // Lives on this stack frame, so the rows must all be done before the function returns.
  Reduction reduction{&full, &out, d};
  if (pool != nullptr) {
    // Each output row reads factorY rows of the input.
    pool->ForRows(h, int64_t{4} * full.Width() * d.factorY, ReduceRows, &reduction);
  } else {
    ReduceRows(&reduction, 0, h);
  }
  return out;
}

}  // namespace kvhost::engine
