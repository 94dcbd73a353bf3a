// The host's transfer modes: hand-computed pixels per mode, alpha and opacity handling, clipping,
// and agreement with a slow single-precision reference written from the blend formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kvhost/core/pixel_services.h"
#include "tests/support/test_images.h"

namespace {

using kv::Pixel8;

kv::CompositeMode Mode(int32_t number, uint8_t opacity = 255) {
  kv::CompositeMode m{};
  m.mode = number;
  m.opacity = opacity;
  return m;
}

Pixel8 CompositeOne(int32_t mode, Pixel8 source, Pixel8 backdrop, uint8_t opacity = 255) {
  TestImage src(1, 1, source), dst(1, 1, backdrop);
  EXPECT_EQ(kvhost::CompositeImage(nullptr, src.buffer, Mode(mode, opacity), 0, 0, dst.buffer), 0);
  return dst.At(0, 0);
}

constexpr int32_t AllModes[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 23, 24, 25};

// Opaque pairs, so each channel is the blend function itself, rounded: worked by hand from
// source (200, 100, 60) over backdrop (100, 150, 250).
TEST(TransferModes, OpaquePairsMatchHandComputedValues) {
  const Pixel8 s{255, 200, 100, 60}, b{255, 100, 150, 250};
  const struct {
    const char* name;
    int32_t mode;
    Pixel8 source, backdrop, expected;
  } cases[] = {
      {"plain over", 0, s, b, {255, 200, 100, 60}},
      {"add clamps", 4, s, b, {255, 255, 250, 255}},
      {"multiply", 5, s, b, {255, 78, 59, 59}},
      {"screen", 6, s, b, {255, 222, 191, 251}},
      {"overlay", 7, s, b, {255, 157, 127, 247}},
      {"soft light", 8, s, b, {255, 134, 137, 247}},
      {"hard light", 9, s, b, {255, 188, 118, 118}},
      {"darken", 10, s, b, {255, 100, 100, 60}},
      {"lighten", 11, s, b, {255, 200, 150, 250}},
      {"difference", 12, s, b, {255, 100, 50, 190}},
      {"hue", 13, s, b, {255, 226, 119, 76}},
      {"saturation", 14, s, b, {255, 103, 150, 243}},
      {"color", 15, s, b, {255, 220, 120, 80}},
      {"color, clipped to white side",
       15,
       {255, 255, 0, 0},
       {255, 128, 128, 128},
       {255, 255, 74, 74}},
      {"luminosity", 16, s, b, {255, 80, 130, 230}},
      {"luminosity, clipped", 16, {255, 255, 255, 255}, {255, 255, 0, 0}, {255, 255, 255, 255}},
      {"color dodge", 23, s, b, {255, 255, 247, 255}},
      {"color dodge of black stays black",
       23,
       {255, 255, 255, 255},
       {255, 0, 0, 0},
       {255, 0, 0, 0}},
      {"color burn", 24, s, b, {255, 57, 0, 234}},
      {"color burn of white stays white",
       24,
       {255, 0, 0, 0},
       {255, 255, 255, 255},
       {255, 255, 255, 255}},
      {"exclusion", 25, s, b, {255, 143, 132, 192}},
  };
  for (const auto& c : cases) {
    const Pixel8 got = CompositeOne(c.mode, c.source, c.backdrop);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(TransferModes, AlphaAndOpacityFollowSourceOver) {
  const struct {
    const char* name;
    int32_t mode;
    Pixel8 source, backdrop;
    uint8_t opacity;
    Pixel8 expected;
  } cases[] = {
      // as = 128/255 over opaque blue: co = (1 - as) * Cb for the blue channel.
      {"half red multiplied over blue",
       5,
       {128, 255, 0, 0},
       {255, 0, 0, 255},
       255,
       {255, 0, 0, 127}},
      {"opacity scales the source alpha",
       0,
       {255, 255, 255, 255},
       {255, 0, 0, 0},
       51,
       {255, 51, 51, 51}},
      {"opacity 0 leaves the backdrop", 5, {255, 9, 9, 9}, {200, 10, 20, 30}, 0, {200, 10, 20, 30}},
      {"both transparent", 12, {0, 5, 5, 5}, {0, 7, 7, 7}, 255, {0, 0, 0, 0}},
      // a = 128/255: ao = a + a (1 - a) = 0.75196; red a / ao = 0.66754, blue 0.25 / ao
      {"half over half, plain", 0, {128, 255, 0, 0}, {128, 0, 0, 255}, 255, {192, 170, 0, 85}},
  };
  for (const auto& c : cases) {
    const Pixel8 got = CompositeOne(c.mode, c.source, c.backdrop, c.opacity);
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Over a transparent backdrop no mode blends: the source comes through as it is.
  for (int32_t mode : AllModes) {
    const Pixel8 got = CompositeOne(mode, {128, 200, 100, 60}, {0, 1, 2, 3});
    EXPECT_EQ(got, (Pixel8{128, 200, 100, 60})) << "mode " << mode;
  }
}

TEST(TransferModes, UnknownModeNumbersFail) {
  TestImage src(1, 1, {255, 1, 2, 3}), dst(1, 1, {255, 4, 5, 6});
  for (int32_t mode : {1, 2, 3, 17, 20, 22, 26, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_NE(kvhost::CompositeImage(nullptr, src.buffer, Mode(mode), 0, 0, dst.buffer), 0) << mode;
    EXPECT_EQ(dst.At(0, 0), (Pixel8{255, 4, 5, 6})) << mode;
  }
}

TEST(TransferModes, SourceRectangleAndDestinationPointAreClipped) {
  TestImage src(3, 2, {255, 200, 0, 0});
  src.At(2, 1) = {255, 0, 200, 0};
  TestImage dst(4, 4, {255, 0, 0, 0});
  const kv::IntRect rect{1, 0, 3, 2};  // columns 1 and 2 of the source
  ASSERT_EQ(kvhost::CompositeImage(&rect, src.buffer, Mode(0), 3, 3, dst.buffer), 0);
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      const Pixel8 want = (x == 3 && y == 3) ? Pixel8{255, 200, 0, 0} : Pixel8{255, 0, 0, 0};
      EXPECT_EQ(dst.At(x, y), want) << x << "," << y;
    }
  }
  ASSERT_EQ(kvhost::CompositeImage(&rect, src.buffer, Mode(0), -1, -1, dst.buffer), 0);
  EXPECT_EQ(dst.At(0, 0), (Pixel8{255, 0, 200, 0}));
  const kv::IntRect inverted{2, 0, 1, 2};
  EXPECT_NE(kvhost::CompositeImage(&inverted, src.buffer, Mode(0), 0, 0, dst.buffer), 0);
}

// ---- slow reference: single precision, premultiplied form of the same compositing ----

struct RefRgb {
  float c[3];
};

float RefSeparable(int32_t mode, float b, float s) {
  switch (mode) {
    case 0: return s;
    case 4: return std::min(1.0f, b + s);
    case 5: return b * s;
    case 6: return 1 - (1 - b) * (1 - s);
    case 7: return b <= 0.5f ? 2 * s * b : 1 - 2 * (1 - s) * (1 - b);
    case 9: return s <= 0.5f ? 2 * s * b : 1 - 2 * (1 - s) * (1 - b);
    case 8: {
      if (s <= 0.5f) return b - (1 - 2 * s) * b * (1 - b);
      const float d = b <= 0.25f ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
      return b + (2 * s - 1) * (d - b);
    }
    case 10: return std::min(b, s);
    case 11: return std::max(b, s);
    case 12: return std::fabs(b - s);
    case 25: return b + s - 2 * b * s;
    case 23: return b == 0 ? 0 : s == 1 ? 1 : std::min(1.0f, b / (1 - s));
    case 24: return b == 1 ? 1 : s == 0 ? 0 : 1 - std::min(1.0f, (1 - b) / s);
  }
  return -1;
}

float RefLum(RefRgb x) { return 0.3f * x.c[0] + 0.59f * x.c[1] + 0.11f * x.c[2]; }
RefRgb RefClip(RefRgb x) {
  const float l = RefLum(x);
  const float n = std::min({x.c[0], x.c[1], x.c[2]}), m = std::max({x.c[0], x.c[1], x.c[2]});
  for (float& v : x.c) {
    if (n < 0) v = l + (v - l) * l / (l - n);
  }
  for (float& v : x.c) {
    if (m > 1) v = l + (v - l) * (1 - l) / (m - l);
  }
  return x;
}
RefRgb RefSetLum(RefRgb x, float l) {
  const float d = l - RefLum(x);
  for (float& v : x.c) v += d;
  return RefClip(x);
}
float RefSat(RefRgb x) {
  return std::max({x.c[0], x.c[1], x.c[2]}) - std::min({x.c[0], x.c[1], x.c[2]});
}
RefRgb RefSetSat(RefRgb x, float s) {
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int a, int b) { return x.c[a] < x.c[b]; });
  float& lo = x.c[order[0]];
  float& mid = x.c[order[1]];
  float& hi = x.c[order[2]];
  if (hi > lo) {
    mid = (mid - lo) * s / (hi - lo);
    hi = s;
  } else {
    mid = hi = 0;
  }
  lo = 0;
  return x;
}
RefRgb RefBlend(int32_t mode, RefRgb b, RefRgb s) {
  switch (mode) {
    case 13: return RefSetLum(RefSetSat(s, RefSat(b)), RefLum(b));
    case 14: return RefSetLum(RefSetSat(b, RefSat(s)), RefLum(b));
    case 15: return RefSetLum(s, RefLum(b));
    case 16: return RefSetLum(b, RefLum(s));
  }
  RefRgb out;
  for (int i = 0; i < 3; ++i) out.c[i] = RefSeparable(mode, b.c[i], s.c[i]);
  return out;
}

// co = cs (1 - ab) + cb (1 - as) + as ab B(Cb, Cs), with cs, cb premultiplied.
Pixel8 Reference(int32_t mode, Pixel8 s, Pixel8 b, uint8_t opacity) {
  const float as = s.alpha / 255.0f * (opacity / 255.0f), ab = b.alpha / 255.0f;
  const RefRgb cs{{s.red / 255.0f, s.green / 255.0f, s.blue / 255.0f}};
  const RefRgb cb{{b.red / 255.0f, b.green / 255.0f, b.blue / 255.0f}};
  const RefRgb mixed = RefBlend(mode, cb, cs);
  const float ao = as + ab - as * ab;
  if (ao <= 0) return {0, 0, 0, 0};
  uint8_t out[3];
  for (int i = 0; i < 3; ++i) {
    const float co = as * cs.c[i] * (1 - ab) + ab * cb.c[i] * (1 - as) + as * ab * mixed.c[i];
    out[i] = static_cast<uint8_t>(std::lround(std::clamp(co / ao, 0.0f, 1.0f) * 255));
  }
  return {static_cast<uint8_t>(std::lround(ao * 255)), out[0], out[1], out[2]};
}

TEST(TransferModes, AgreeWithSlowReferenceWithinOneStep) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> byte(0, 255);
  auto pick = [&] {
    // Every fourth alpha is at an end, where the cases differ the most.
    const int a = byte(random);
    const uint8_t alpha = a < 32 ? 0 : a < 64 ? 255 : static_cast<uint8_t>(a);
    return Pixel8{alpha, static_cast<uint8_t>(byte(random)), static_cast<uint8_t>(byte(random)),
                  static_cast<uint8_t>(byte(random))};
  };
  for (int32_t mode : AllModes) {
    int worst = 0;
    for (int n = 0; n < 4000; ++n) {
      const Pixel8 s = pick(), b = pick();
      const uint8_t opacity = n % 3 == 0 ? static_cast<uint8_t>(byte(random)) : 255;
      const Pixel8 got = CompositeOne(mode, s, b, opacity);
      const Pixel8 want = Reference(mode, s, b, opacity);
      const int diff = std::max({std::abs(got.alpha - want.alpha), std::abs(got.red - want.red),
                                 std::abs(got.green - want.green), std::abs(got.blue - want.blue)});
      if (diff > 1) {
        ADD_FAILURE() << "mode " << mode << " source " << testing::PrintToString(s) << " backdrop "
                      << testing::PrintToString(b) << " opacity " << int{opacity} << ": got "
                      << testing::PrintToString(got) << ", reference "
                      << testing::PrintToString(want);
        break;
      }
      worst = std::max(worst, diff);
    }
    EXPECT_LE(worst, 1) << "mode " << mode;
  }
}

}  // namespace

namespace {

// Every byte of the composites whose cost matters most (a transparent source, an opaque source
// on an opaque backdrop, for every pair of colour bytes) and a seeded sample of the rest,
// summarised by one FNV-1a checksum per mode. The values were taken from the straightforward
// per-pixel formula; any faster path must keep them, and so must the rows shared over a pool.
uint64_t CompositeChecksum(int32_t mode, kvhost::PixelPass* pool = nullptr) {
  TestImage src(256, 256 * 3, Pixel8{0, 0, 0, 0}), dst(256, 256 * 3, Pixel8{0, 0, 0, 0});
  uint32_t seed = 977;
  for (int32_t y = 0; y < 256; ++y) {
    for (int32_t x = 0; x < 256; ++x) {
      const auto b = static_cast<uint8_t>(y), s = static_cast<uint8_t>(x);
      src.At(x, y) = Pixel8{255, s, static_cast<uint8_t>(s ^ 0x5A), static_cast<uint8_t>(255 - s)};
      dst.At(x, y) = Pixel8{255, b, static_cast<uint8_t>(255 - b), static_cast<uint8_t>(b ^ 0xA5)};
      src.At(x, 256 + y) = Pixel8{0, s, static_cast<uint8_t>(s + 7), static_cast<uint8_t>(s * 3)};
      dst.At(x, 256 + y) = Pixel8{b, s, static_cast<uint8_t>(255 - s), b};
      seed = seed * 1664525u + 1013904223u;
      src.At(x, 512 + y) =
          Pixel8{static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>(seed >> 16),
                 static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
      seed = seed * 1664525u + 1013904223u;
      dst.At(x, 512 + y) =
          Pixel8{static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>(seed >> 16),
                 static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
    }
  }
  EXPECT_EQ(kvhost::CompositeImage(nullptr, src.buffer, Mode(mode), 0, 0, dst.buffer, pool), 0);
  uint64_t h = 14695981039346656037ull;
  for (const Pixel8& p : dst.pixels) {
    for (const uint8_t byte : {p.alpha, p.red, p.green, p.blue}) h = (h ^ byte) * 1099511628211ull;
  }
  return h;
}

}  // namespace

TEST(TransferModes, EveryByteStaysAsTheFormulaGaveIt) {
  const struct {
    int32_t mode;
    uint64_t checksum;
  } expected[] = {
      {0, 0x69ee2e94968ad2fcull},  {4, 0xd597c08e8f8fce94ull},  {5, 0xd14a1e4381753b2aull},
      {6, 0xbb8f8e02be45aef8ull},  {7, 0x0259f98f053994d5ull},  {8, 0xecb18524658a89bfull},
      {9, 0xbd090a60d5065510ull},  {10, 0xba1441252e2ae437ull}, {11, 0x7956c73ea0370987ull},
      {12, 0x1720911583089da4ull}, {13, 0xebb2d542f97f8347ull}, {14, 0x0b0e742d845e1c45ull},
      {15, 0x08e4abfba5a29569ull}, {16, 0xe17e3773d33ed207ull}, {23, 0xdde86b98472257e0ull},
      {24, 0x410fc213f461cb60ull}, {25, 0x8e1fcd290cc07768ull},
  };
  kvhost::PixelPass pool(7);
  for (const auto& e : expected) {
    EXPECT_EQ(CompositeChecksum(e.mode), e.checksum) << "mode " << e.mode;
    EXPECT_EQ(CompositeChecksum(e.mode, &pool), e.checksum) << "mode " << e.mode << " on a pool";
  }
}

// The fast composite against the plain formula on every pixel, for every mode, at several
// opacities, on seeded pixels whose alphas cluster at the ends where the shortcuts apply.
TEST(TransferModes, FastPathEqualsThePlainFormula) {
  std::mt19937 random(8088);
  std::uniform_int_distribution<int> byte(0, 255);
  auto pick = [&] {
    const int a = byte(random);
    const uint8_t alpha = a < 40 ? 0 : a < 100 ? 255 : static_cast<uint8_t>(byte(random));
    return Pixel8{alpha, static_cast<uint8_t>(byte(random)), static_cast<uint8_t>(byte(random)),
                  static_cast<uint8_t>(byte(random))};
  };
  TestImage src(192, 160, Pixel8{0, 0, 0, 0}), lower(192, 160, Pixel8{0, 0, 0, 0});
  for (Pixel8& p : src.pixels) p = pick();
  for (Pixel8& p : lower.pixels) p = pick();
  for (int32_t mode : AllModes) {
    for (const uint8_t opacity : {255, 254, 128, 1, 0}) {
      TestImage fast = lower, plain = lower;
      ASSERT_EQ(kvhost::CompositeImage(nullptr, src.buffer, Mode(mode, opacity), 0, 0, fast.buffer),
                0);
      ASSERT_EQ(kvhost::CompositeImageGeneral(nullptr, src.buffer, Mode(mode, opacity), 0, 0,
                                              plain.buffer),
                0);
      for (size_t i = 0; i < fast.pixels.size(); ++i) {
        ASSERT_EQ(fast.pixels[i], plain.pixels[i])
            << "mode " << mode << " opacity " << int{opacity} << " source "
            << testing::PrintToString(src.pixels[i]) << " backdrop "
            << testing::PrintToString(lower.pixels[i]);
      }
    }
  }
}

// The modes whose general pixels go two to a vector, against the plain formula: large seeded
// frames of mostly partial alphas (so nearly every pixel pairs up, odd leftovers included),
// every pair of alphas with colours that hit the rounding edges, pixels whose channels tie, and
// a source that is the destination itself, where pairing would change the order of reads and
// writes.
TEST(TransferModes, PairedPixelsEqualThePlainFormula) {
  std::mt19937 random(5150);
  std::uniform_int_distribution<int> byte(0, 255);
  auto pick = [&] {
    const int a = byte(random);
    const uint8_t alpha = a < 8 ? 0 : a < 16 ? 255 : static_cast<uint8_t>(byte(random));
    return Pixel8{alpha, static_cast<uint8_t>(byte(random)), static_cast<uint8_t>(byte(random)),
                  static_cast<uint8_t>(byte(random))};
  };
  TestImage seeded(1023, 512, Pixel8{0, 0, 0, 0}), seededLower = seeded;
  for (Pixel8& p : seeded.pixels) p = pick();
  for (Pixel8& p : seededLower.pixels) p = pick();
  // Every (source alpha, backdrop alpha) with colours at 0, 255, 128 and a seeded byte.
  TestImage grid(256, 256, Pixel8{0, 0, 0, 0}), gridLower = grid;
  for (int32_t y = 0; y < 256; ++y) {
    for (int32_t x = 0; x < 256; ++x) {
      const auto c = static_cast<uint8_t>(byte(random));
      grid.At(x, y) = Pixel8{static_cast<uint8_t>(x), 255, 0, c};
      gridLower.At(x, y) = Pixel8{static_cast<uint8_t>(y), 128, 255, static_cast<uint8_t>(255 - c)};
    }
  }
  // Channels from five values, so that two or three of a pixel's are often equal: where the
  // non-separable modes rank channels, a tie decides which takes which value.
  TestImage ties(512, 256, Pixel8{0, 0, 0, 0}), tiesLower = ties;
  const uint8_t few[] = {0, 1, 128, 254, 255};
  auto fewPick = [&] {
    return Pixel8{static_cast<uint8_t>(byte(random)), few[byte(random) % 5], few[byte(random) % 5],
                  few[byte(random) % 5]};
  };
  for (Pixel8& p : ties.pixels) p = fewPick();
  for (Pixel8& p : tiesLower.pixels) p = fewPick();
  const struct {
    const char* name;
    const TestImage* source;
    const TestImage* lower;
  } frames[] = {{"seeded", &seeded, &seededLower},
                {"alpha grid", &grid, &gridLower},
                {"tied channels", &ties, &tiesLower}};
  for (const int32_t mode : {5, 13, 23}) {
    for (const auto& frame : frames) {
      for (const uint8_t opacity : {255, 200, 77, 1}) {
        TestImage fast = *frame.lower, plain = *frame.lower;
        const kv::ImageBuffer& src = frame.source->buffer;
        ASSERT_EQ(kvhost::CompositeImage(nullptr, src, Mode(mode, opacity), 0, 0, fast.buffer), 0);
        ASSERT_EQ(
            kvhost::CompositeImageGeneral(nullptr, src, Mode(mode, opacity), 0, 0, plain.buffer),
            0);
        for (size_t i = 0; i < fast.pixels.size(); ++i) {
          ASSERT_EQ(fast.pixels[i], plain.pixels[i])
              << frame.name << " mode " << mode << " opacity " << int{opacity} << " source "
              << testing::PrintToString(frame.source->pixels[i]) << " backdrop "
              << testing::PrintToString(frame.lower->pixels[i]);
        }
      }
    }
    // The frame composited onto itself, one pixel to the right, and one row down with a pool
    // at hand (each row then reads the row above as the composite left it).
    kvhost::PixelPass pool(7);
    const struct {
      kv::IntRect rect;
      int32_t dx, dy;
    } shifts[] = {{{0, 0, 1022, 512}, 1, 0}, {{0, 0, 1023, 511}, 0, 1}};
    for (const auto& shift : shifts) {
      TestImage fast = seeded, plain = seeded;
      ASSERT_EQ(kvhost::CompositeImage(&shift.rect, fast.buffer, Mode(mode), shift.dx, shift.dy,
                                       fast.buffer, &pool),
                0);
      ASSERT_EQ(kvhost::CompositeImageGeneral(&shift.rect, plain.buffer, Mode(mode), shift.dx,
                                              shift.dy, plain.buffer),
                0);
      for (size_t i = 0; i < fast.pixels.size(); ++i)
        ASSERT_EQ(fast.pixels[i], plain.pixels[i])
            << "in place by " << shift.dx << ", " << shift.dy << ", mode " << mode << " at " << i;
    }
  }
}
