// Makes the demo picture kvhost/assets/demo.png: a photo-like test pattern (sky and hills,
// colour patches, a zone plate, a checker, lines of text-like strokes) with a soft transparent
// edge on the left. Deterministic; regenerate with
//   build/linux/kvhost_make_demo kvhost/assets/demo.png
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kvhost/media/image_io.h"

namespace {

constexpr int Width = 960;
constexpr int Height = 540;
constexpr double Pi = 3.14159265358979323846;

struct Rgb {
  double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Coverage of a shape edge from a signed distance (negative inside), one pixel wide.
double Cover(double distance) { return Clamp01(0.5 - distance); }

double Smooth(double e0, double e1, double x) {
  const double t = Clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

// A small deterministic generator for the text strokes.
uint32_t Next(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

Rgb Background(double x, double y) {
  // Sky: deep blue at the top to a warm haze at the horizon.
  const double horizon = 330;
  Rgb c = Mix({0.10, 0.22, 0.48}, {0.93, 0.72, 0.52}, Smooth(0, horizon, y));
  // A low sun with a soft glow.
  const double sun = std::hypot(x - 700, y - 300);
  c = Mix(c, {1.0, 0.93, 0.75}, 0.85 * std::exp(-sun * sun / (2 * 60.0 * 60.0)));
  c = Mix(c, {1.0, 0.98, 0.92}, Cover(sun - 28));
  // Two ranges of hills, the far one hazier.
  const double far = 330 - 40 * std::sin(x * 0.011 + 0.6) - 18 * std::sin(x * 0.031);
  c = Mix(c, Mix({0.42, 0.45, 0.55}, {0.30, 0.34, 0.44}, Smooth(far, 540, y)), Cover(far - y));
  const double near = 390 - 55 * std::sin(x * 0.006 + 2.0) - 12 * std::sin(x * 0.05 + 1.0);
  c = Mix(c, Mix({0.20, 0.36, 0.16}, {0.07, 0.15, 0.06}, Smooth(near, 540, y)), Cover(near - y));
  return c;
}

double RoundedBoxDistance(double x, double y, double cx, double cy, double hw, double hh,
                          double r) {
  const double qx = std::abs(x - cx) - hw + r, qy = std::abs(y - cy) - hh + r;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvhost_make_demo OUTPUT.png\n");
    return 2;
  }
  // Colour patches in the manner of a colour chart: 6 x 3 cells.
  static const Rgb patches[18] = {{0.45, 0.32, 0.26}, {0.76, 0.58, 0.50}, {0.36, 0.48, 0.61},
                                  {0.35, 0.42, 0.26}, {0.51, 0.50, 0.69}, {0.39, 0.74, 0.67},
                                  {0.85, 0.48, 0.18}, {0.28, 0.36, 0.65}, {0.76, 0.33, 0.38},
                                  {0.36, 0.24, 0.42}, {0.62, 0.73, 0.25}, {0.89, 0.63, 0.18},
                                  {0.96, 0.96, 0.96}, {0.78, 0.78, 0.78}, {0.63, 0.63, 0.63},
                                  {0.47, 0.47, 0.47}, {0.33, 0.33, 0.33}, {0.20, 0.20, 0.20}};

  // Text-like strokes: a card of six lines of "words" made of thin strokes.
  static uint8_t strokes[120][300];
  uint32_t seed = 20240607u;
  for (int line = 0; line < 6; ++line) {
    int x = 4;
    const int top = 8 + line * 18;
    while (x < 290) {
      const int word = 3 + static_cast<int>(Next(seed) % 7);
      for (int ch = 0; ch < word && x < 292; ++ch, x += 6) {
        const uint32_t shape = Next(seed);
        for (int k = 0; k < 9; ++k) {  // up to 9 strokes in a 4x9 glyph cell
          if (!((shape >> k) & 1)) continue;
          const bool vertical = k < 4;
          for (int t = 0; t < (vertical ? 9 : 4); ++t) {
            const int px = vertical ? x + (k % 2) * 3 : x + t;
            const int py = vertical ? top + t : top + (k - 4) * 2;
            if (px < 300 && py < 120) strokes[py][px] = 1;
          }
        }
      }
      x += 6;
    }
  }

  kvhost::media::Image img(Width, Height);
  for (int py = 0; py < Height; ++py) {
    for (int px = 0; px < Width; ++px) {
      const double x = px + 0.5, y = py + 0.5;
      Rgb c = Background(x, y);

      // Colour chart, bottom left.
      c = Mix(c, {0.05, 0.05, 0.05}, 0.9 * Cover(RoundedBoxDistance(x, y, 315, 454, 145, 74, 8)));
      for (int i = 0; i < 18; ++i) {
        const double cx = 200 + (i % 6) * 46, cy = 410 + (i / 6) * 44;
        c = Mix(c, patches[i], Cover(RoundedBoxDistance(x, y, cx, cy, 20, 20, 4)));
      }

      // Zone plate, right: rings finer and finer towards the rim.
      const double zx = x - 820, zy = y - 130, zr = std::hypot(zx, zy);
      if (zr < 110) {
        const double v = 0.5 + 0.5 * std::cos(Pi * (zx * zx + zy * zy) / 300.0);
        c = Mix(c, {v, v, v}, Cover(zr - 109));
      }

      // Checker, middle: 8-pixel squares on a tilted card.
      const double ux = (x - 520) * 0.966 + (y - 140) * 0.259;
      const double uy = -(x - 520) * 0.259 + (y - 140) * 0.966;
      const double cardDist = RoundedBoxDistance(ux, uy, 0, 0, 80, 56, 6);
      if (cardDist < 1) {
        const bool dark =
            (static_cast<int>(std::floor(ux / 8)) + static_cast<int>(std::floor(uy / 8))) & 1;
        c = Mix(c, dark ? Rgb{0.08, 0.08, 0.10} : Rgb{0.95, 0.95, 0.92}, Cover(cardDist));
      }

      // Text card, top left.
      const double textDist = RoundedBoxDistance(x, y, 320, 110, 156, 64, 6);
      if (textDist < 1) {
        c = Mix(c, {0.97, 0.96, 0.91}, Cover(textDist));
        const int tx = px - 170, ty = py - 56;
        if (tx >= 0 && tx < 300 && ty >= 0 && ty < 120 && strokes[ty][tx])
          c = Mix(c, {0.12, 0.12, 0.16}, 0.9);
      }

      // Alpha: a soft transparent edge over the left fifth, and softened top and bottom corners.
      double alpha = Smooth(0, 200, x);
      alpha *= Smooth(0, 40, std::min(y, Height - y) + 30);

      kv::Pixel8& p = img.At(px, py);
      p.alpha = static_cast<uint8_t>(Clamp01(alpha) * 255.0 + 0.5);
      p.red = static_cast<uint8_t>(Clamp01(c.r) * 255.0 + 0.5);
      p.green = static_cast<uint8_t>(Clamp01(c.g) * 255.0 + 0.5);
      p.blue = static_cast<uint8_t>(Clamp01(c.b) * 255.0 + 0.5);
    }
  }
  img.SetAttribute("ImageDescription", "Vizorel demo picture, made by kvhost_make_demo");
  img.SetAttribute("oiio:ColorSpace", "sRGB");
  const std::string error = kvhost::media::WriteImage(argv[1], img);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
