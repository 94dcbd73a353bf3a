// --downsample parsing and the alpha-weighted box reduction of a layer.
#include "kvhost/engine/downsample.h"

#include <algorithm>
#include <charconv>

namespace kvhost::engine {

namespace {

// Accepts "1" or "1/N". A failed call may still have changed `factor`: "1/65" stores 65 and then
// returns false.
bool ParseRatio(std::string_view s, int32_t& factor) {
  if (s == "1") {
    factor = 1;
    return true;
  }
  if (s.size() < 3 || s.substr(0, 2) != "1/") return false;
  s.remove_prefix(2);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), factor);
  // The `end` test refuses trailing text such as "1/2a". A minus sign does parse, so the lower
  // bound is what refuses "1/-2"; a number too big for int32_t shows in `ec`.
  return ec == std::errc() && end == s.data() + s.size() && factor >= 1 &&
         factor <= MaxDownsampleFactor;
}

}  // namespace

std::string ParseDownsample(std::string_view text, Downsample& out) {
  const size_t x = text.find('x');
  Downsample d;
  // Only the first "x" splits, so a third ratio stays in the y part and fails there. Without an
  // "x" the one ratio is parsed once for each axis.
  const bool ok =
      x == std::string_view::npos
          ? ParseRatio(text, d.factorX) && ParseRatio(text, d.factorY)
          : ParseRatio(text.substr(0, x), d.factorX) && ParseRatio(text.substr(x + 1), d.factorY);
  if (!ok)
    return "--downsample \"" + std::string(text) +
           "\": expected 1, 1/N or 1/Nx1/M (per axis), N from 1 to " +
           std::to_string(MaxDownsampleFactor);
  // Assigned only on success, so the caller's value survives a bad setting.
  out = d;
  return {};
}

std::string DownsampleText(const Downsample& d) {
  auto one = [](int32_t f) { return f == 1 ? std::string("1") : "1/" + std::to_string(f); };
  return d.factorX == d.factorY ? one(d.factorX) : one(d.factorX) + "x" + one(d.factorY);
}

// Rounds up: 1921 at factor 2 gives 1922 / 2 = 961, the last pixel covering a single column.
int32_t ReducedSide(int32_t full, int32_t factor) { return (full + factor - 1) / factor; }

Frame ReduceFrame(const Frame& full, const Downsample& d) {
  if (d.factorX == 1 && d.factorY == 1) return full;
  const int32_t w = ReducedSide(full.Width(), d.factorX);
  const int32_t h = ReducedSide(full.Height(), d.factorY);
  Frame out(w, h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint64_t a = 0, r = 0, g = 0, b = 0, n = 0;
      // Clamps the edge blocks: with height 5 and factor 2, row 2 covers only source row 4. `n`
      // counts the pixels really read.
      const int32_t y1 = std::min(full.Height(), (y + 1) * d.factorY);
      const int32_t x1 = std::min(full.Width(), (x + 1) * d.factorX);
      for (int32_t sy = y * d.factorY; sy < y1; ++sy)
        for (int32_t sx = x * d.factorX; sx < x1; ++sx) {
          const kv::Pixel8 p = full.At(sx, sy);
          a += p.alpha;
          r += uint64_t{p.red} * p.alpha;
          g += uint64_t{p.green} * p.alpha;
          b += uint64_t{p.blue} * p.alpha;
          ++n;
        }
      kv::Pixel8& q = out.At(x, y);
      // Adds half the divisor before dividing: alphas 255, 255, 0, 0 give (1020 + 4) / 8 = 128.
      q.alpha = static_cast<uint8_t>((a * 2 + n) / (n * 2));
      // A wholly transparent block would divide by zero here; it keeps the constructor's black
      // instead.
      if (a > 0) {
        q.red = static_cast<uint8_t>((r * 2 + a) / (a * 2));
        q.green = static_cast<uint8_t>((g * 2 + a) / (a * 2));
        q.blue = static_cast<uint8_t>((b * 2 + a) / (a * 2));
      }
    }
  }
  return out;
}

}  // namespace kvhost::engine
