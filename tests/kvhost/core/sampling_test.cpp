// The host's bilinear SampleAt: exact pixels at integer positions and in uniform regions,
// premultiplied interpolation, and transparent black outside the layer.
#include <gtest/gtest.h>

#include "kvhost/core/host.h"
#include "kvhost/core/pixel_services.h"
#include "tests/support/test_images.h"

using kv::Pixel8;
using kvhost::SampleBilinear;

namespace {

constexpr kv::Fixed16 At(double v) { return static_cast<kv::Fixed16>(v * 65536.0); }

Pixel8 Sample(const TestImage& image, kv::Fixed16 x, kv::Fixed16 y,
              kvhost::SamplePath path = kvhost::SamplePath::Widest) {
  Pixel8 p{1, 2, 3, 4};
  EXPECT_EQ(kvhost::SampleBilinearOnPath(image.buffer, x, y, &p, path), 0);
  return p;
}

// The interior's vector paths: AVX2 where this machine has it, and SSE2.
const struct {
  const char* name;
  kvhost::SamplePath path;
} Paths[] = {{"widest", kvhost::SamplePath::Widest}, {"SSE2", kvhost::SamplePath::Sse2}};

}  // namespace

TEST(Bilinear, IntegerPositionIsThatPixel) {
  TestImage image(3, 2);
  image.At(0, 0) = Pixel8{255, 10, 20, 30};
  image.At(1, 0) = Pixel8{0, 99, 98, 97};  // transparent, colour kept as stored
  image.At(2, 1) = Pixel8{128, 200, 0, 50};
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) {
      const Pixel8 got = Sample(image, x << 16, y << 16);
      EXPECT_EQ(got, image.At(x, y)) << x << ", " << y;
    }
}

TEST(Bilinear, UniformRegionIsExact) {
  TestImage image(6, 6, Pixel8{77, 10, 200, 33});
  for (kv::Fixed16 y = At(0.0); y <= At(5.0); y += 0x2F31)
    for (kv::Fixed16 x = At(0.0); x <= At(5.0); x += 0x1C07) {
      const Pixel8 got = Sample(image, x, y);
      ASSERT_EQ(got, (Pixel8{77, 10, 200, 33})) << x << ", " << y;
    }
}

// Half way between opaque red and transparent black: alpha halves, the colour stays red.
TEST(Bilinear, InterpolatesPremultiplied) {
  TestImage image(2, 1);
  image.At(0, 0) = Pixel8{255, 255, 0, 0};
  image.At(1, 0) = Pixel8{0, 0, 0, 255};
  EXPECT_EQ(Sample(image, At(0.5), 0), (Pixel8{128, 255, 0, 0}));
  image.At(1, 0) = Pixel8{255, 0, 0, 255};
  EXPECT_EQ(Sample(image, At(0.25), 0), (Pixel8{255, 191, 0, 64}));
}

TEST(Bilinear, OutsideIsTransparentBlack) {
  TestImage image(2, 2, Pixel8{255, 50, 60, 70});
  const struct {
    kv::Fixed16 x, y;
  } outside[] = {{At(-1.0), 0},          {At(2.0), 0},           {0, At(2.0)},
                 {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {At(-1.0), At(-1.0)}};
  for (const auto& c : outside)
    EXPECT_EQ(Sample(image, c.x, c.y), (Pixel8{0, 0, 0, 0})) << c.x << ", " << c.y;
  // Straddling the edge: half the weight is missing, the colour is the layer's.
  EXPECT_EQ(Sample(image, At(-0.5), 0), (Pixel8{128, 50, 60, 70}));
  EXPECT_EQ(Sample(image, At(1.5), At(1.5)), (Pixel8{64, 50, 60, 70}));

  kv::ImageBuffer noMemory = image.buffer;
  noMemory.data = nullptr;
  Pixel8 p{1, 2, 3, 4};
  EXPECT_EQ(SampleBilinear(noMemory, 0, 0, &p), 0);
  EXPECT_EQ(p, (Pixel8{0, 0, 0, 0}));
}

namespace {

// The definition, written plainly: every neighbour tested, integer division for the colours.
Pixel8 ReferenceBilinear(const TestImage& image, kv::Fixed16 x, kv::Fixed16 y) {
  const int64_t px = x >> 16, py = y >> 16;
  const uint64_t fx = static_cast<uint32_t>(x) & 0xFFFFu, fy = static_cast<uint32_t>(y) & 0xFFFFu;
  auto inside = [&](int64_t i, int64_t j) {
    return i >= 0 && j >= 0 && i < image.buffer.width && j < image.buffer.height;
  };
  if (fx == 0 && fy == 0) {
    return inside(px, py) ? image.pixels[static_cast<size_t>(py * image.buffer.width + px)]
                          : Pixel8{0, 0, 0, 0};
  }
  uint64_t a = 0, c[3] = {0, 0, 0};
  const uint64_t w[4] = {(65536 - fx) * (65536 - fy), fx * (65536 - fy), (65536 - fx) * fy,
                         fx * fy};
  for (int k = 0; k < 4; ++k) {
    const int64_t i = px + (k & 1), j = py + (k >> 1);
    if (!inside(i, j)) continue;
    const Pixel8& p = image.pixels[static_cast<size_t>(j * image.buffer.width + i)];
    const uint64_t wa = w[k] * p.alpha;
    a += wa;
    c[0] += wa * p.red;
    c[1] += wa * p.green;
    c[2] += wa * p.blue;
  }
  if (a == 0) return Pixel8{0, 0, 0, 0};
  auto straight = [&](uint64_t v) { return static_cast<uint8_t>((v + a / 2) / a); };
  return Pixel8{static_cast<uint8_t>((a + (uint64_t{1} << 31)) >> 32), straight(c[0]),
                straight(c[1]), straight(c[2])};
}

}  // namespace

// Inside the layer, across its edges and beyond them, on pixels of every alpha.
TEST(Bilinear, MatchesTheIntegerDefinitionEverywhere) {
  TestImage image(9, 7);
  uint32_t s = 12345;
  for (Pixel8& p : image.pixels) {
    s = s * 1664525u + 1013904223u;
    p = Pixel8{static_cast<uint8_t>((s >> 24) % 5 == 0   ? 0
                                    : (s >> 24) % 7 == 0 ? 255
                                                         : s >> 24),
               static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
               static_cast<uint8_t>(s)};
  }
  for (const auto& path : Paths) {
    for (int32_t n = 0; n < 200000; ++n) {
      s = s * 1664525u + 1013904223u;
      const kv::Fixed16 x = static_cast<kv::Fixed16>((s % (12u << 16))) - (2 << 16);
      s = s * 1664525u + 1013904223u;
      const kv::Fixed16 y = static_cast<kv::Fixed16>((s % (10u << 16))) - (2 << 16);
      const Pixel8 want = ReferenceBilinear(image, x, y);
      const Pixel8 got = Sample(image, x, y, path.path);
      ASSERT_EQ(got, want) << path.name << " " << x << ", " << y;
    }
  }
}

// The shortcuts of the inside: four opaque neighbours, and positions on a pixel row or column
// (two neighbours of zero weight), on a mostly opaque image with a few translucent pixels and
// on one of every alpha.
TEST(Bilinear, ShortcutsMatchTheIntegerDefinition) {
  for (const auto& path : Paths) {
    for (const int translucentOneIn : {23, 2}) {
      TestImage image(33, 17);
      uint32_t s = 777;
      for (Pixel8& p : image.pixels) {
        s = s * 1664525u + 1013904223u;
        p = Pixel8{static_cast<uint8_t>((s >> 24) % translucentOneIn == 0 ? s >> 8 : 255),
                   static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 5),
                   static_cast<uint8_t>(s)};
      }
      for (int32_t n = 0; n < 300000; ++n) {
        s = s * 1664525u + 1013904223u;
        auto x = static_cast<kv::Fixed16>(s % (32u << 16));
        s = s * 1664525u + 1013904223u;
        auto y = static_cast<kv::Fixed16>(s % (16u << 16));
        if (n % 3 == 0) x &= ~0xFFFF;  // on a pixel column
        if (n % 3 == 1) y &= ~0xFFFF;  // on a pixel row
        const Pixel8 want = ReferenceBilinear(image, x, y);
        const Pixel8 got = Sample(image, x, y, path.path);
        ASSERT_EQ(got, want) << path.name << " " << x << ", " << y;
      }
    }
  }
}

// Halfway between two colours one apart the mean rounds up, on every path and whatever the
// shared alpha: the sums sit exactly on the rounding edge.
TEST(Bilinear, HalfwayBetweenNeighboursRoundsUp) {
  for (const auto& path : Paths) {
    for (const uint8_t alpha : {255, 77, 1}) {
      TestImage image(4, 3);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 4; ++x)
          image.At(x, y) = Pixel8{alpha, static_cast<uint8_t>(100 + x), static_cast<uint8_t>(7 + x),
                                  static_cast<uint8_t>(250 - x)};
      for (int32_t x = 0; x < 3; ++x) {
        const kv::Fixed16 fx = (x << 16) + 0x8000;
        for (const kv::Fixed16 fy : {kv::Fixed16{1 << 16}, kv::Fixed16{(1 << 16) + 0x4000}}) {
          const Pixel8 got = Sample(image, fx, fy, path.path);
          const Pixel8 want{alpha, static_cast<uint8_t>(101 + x), static_cast<uint8_t>(8 + x),
                            static_cast<uint8_t>(250 - x)};
          EXPECT_EQ(want, ReferenceBilinear(image, fx, fy)) << "alpha " << int{alpha};
          EXPECT_EQ(got, want) << path.name << " alpha " << int{alpha} << " at " << fx << ", "
                               << fy;
        }
      }
    }
  }
}

// SampleAt as the effect reaches it, through the host's table: the same bytes as the sampler
// inside, at the edges and on whole pixels, each call counted once; and a buffer the sampler
// could not read is refused at a position well inside it, as at the edge.
TEST(Bilinear, TheServiceEntryGivesTheSamplersBytesAndCountsEveryCall) {
  kvhost::Host host(1);
  kvhost::CurrentHostScope scope(&host);
  const kv::HostInput& in = host.Input();
  TestImage image(9, 7);
  uint32_t s = 4242;
  for (Pixel8& p : image.pixels) {
    s = s * 1664525u + 1013904223u;
    p = Pixel8{static_cast<uint8_t>((s >> 24) % 4 == 0 ? 0 : s >> 24),
               static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
               static_cast<uint8_t>(s)};
  }
  kv::SamplingBlock block{};
  block.source = &image.buffer;
  constexpr int32_t Calls = 50000;
  for (int32_t n = 0; n < Calls; ++n) {
    s = s * 1664525u + 1013904223u;
    kv::Fixed16 x = static_cast<kv::Fixed16>(s % (13u << 16)) - (2 << 16);
    s = s * 1664525u + 1013904223u;
    kv::Fixed16 y = static_cast<kv::Fixed16>(s % (11u << 16)) - (2 << 16);
    if (n % 4 == 0) x &= ~0xFFFF;
    if (n % 8 == 0) y &= ~0xFFFF;
    Pixel8 want{1, 2, 3, 4}, got{5, 6, 7, 8};
    SampleBilinear(image.buffer, x, y, &want);
    ASSERT_EQ(in.utilities->sampleAt(in.effectRef, x, y, &block, &got), 0) << x << ", " << y;
    ASSERT_EQ(got, want) << x << ", " << y;
  }
  EXPECT_EQ(host.Calls(kvhost::Service::SampleAt), Calls);
  EXPECT_TRUE(host.Faults().empty());

  const struct {
    const char* name;
    void (*spoil)(kv::ImageBuffer&);
  } unreadable[] = {
      {"rows closer than a row of pixels",
       [](kv::ImageBuffer& b) { b.rowBytes = 4 * b.width - 4; }},
      {"upward rows closer than a row", [](kv::ImageBuffer& b) { b.rowBytes = 4 - 4 * b.width; }},
      {"no pixel memory", [](kv::ImageBuffer& b) { b.data = nullptr; }},
      {"a negative width", [](kv::ImageBuffer& b) { b.width = -b.width; }},
  };
  for (const auto& c : unreadable) {
    kv::ImageBuffer spoilt = image.buffer;
    c.spoil(spoilt);
    kv::SamplingBlock bad{};
    bad.source = &spoilt;
    Pixel8 p{};
    EXPECT_EQ(in.utilities->sampleAt(in.effectRef, 3 << 15, 3 << 15, &bad, &p), 1) << c.name;
  }
  EXPECT_EQ(host.Faults().size(), std::size(unreadable));
}
