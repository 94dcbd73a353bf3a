// The soft sampler: the B-spline's identities, which cells it reads, its edges and its guards.
#include "kernels/soft_sampler.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/test_images.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

using kv::Pixel8;
using vizorel::PixelAddress;
using vizorel::PixelOrGrey;
using vizorel::SampleSoft;
using vizorel::SampleSoftGeneral;
using vizorel::SoftColumnSum;
using vizorel::SoftRowSum;

namespace {
constexpr Pixel8 Grey{0, 127, 127, 127};

// An image of seeded bytes in memory of its own, rows `pad` bytes apart beyond the pixels and
// optionally bottom-up; `extremes` draws only 0 and 255, where the sums sit on rounding edges.
struct RandomImage {
  std::vector<uint8_t> memory;
  kv::ImageBuffer buffer{};
  RandomImage(int32_t width, int32_t height, int32_t pad, bool bottomUp, bool extremes,
              std::mt19937& random) {
    const int32_t stride = 4 * width + pad;
    memory.resize(static_cast<size_t>(stride) * height);
    for (uint8_t& b : memory) {
      b = static_cast<uint8_t>(random());
      if (extremes) b = (b & 1) ? 255 : 0;
    }
    buffer.width = width;
    buffer.height = height;
    buffer.rowBytes = bottomUp ? -stride : stride;
    buffer.data = memory.data() + (bottomUp ? static_cast<size_t>(stride) * (height - 1) : 0);
  }
};
}  // namespace

TEST(SoftSampler, UniformRegionIsExact) {
  const Pixel8 values[] = {{200, 10, 100, 255}, {1, 254, 0, 128}, {255, 255, 255, 255}};
  for (const Pixel8& v : values) {
    TestImage image(12, 12, v);
    for (double y = 3.0; y < 8.0; y += 0.1875) {
      for (double x = 3.0; x < 8.0; x += 0.0625) {
        const Pixel8 got = SampleSoft(x, y, &image.buffer);
        ASSERT_EQ(got, v) << "at " << x << ", " << y;
      }
    }
  }
}

// At an integer position the weights are 1/6, 4/6, 1/6, 0: a blur of the pixel with its
// neighbours, with the column at ix + 2 read but weighing nothing.
TEST(SoftSampler, IntegerPositionBlursWithNeighbours) {
  TestImage image(4, 8);
  const uint8_t alphas[] = {6, 0, 0, 255};
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 4; ++x) image.At(x, y) = Pixel8{alphas[x], 0, 0, 0};
  EXPECT_EQ(SampleSoft(1.0, 4.0, &image.buffer).alpha, 1);
  EXPECT_EQ(SampleSoft(1.5, 4.0, &image.buffer).alpha, 5);
}

// Columns -2..1 in both cases; only columns 0 and 1 exist, with alpha 240 and 0 and red 0.
TEST(SoftSampler, NegativeCoordinatesUseTheFloorCell) {
  TestImage image(2, 8);
  for (int32_t y = 0; y < 8; ++y) {
    image.At(0, y) = Pixel8{240, 0, 0, 0};
    image.At(1, y) = Pixel8{0, 0, 0, 0};
  }
  struct {
    double x;
    uint8_t alpha;
    uint8_t red;
  } const cases[] = {
      {-0.25, 147, 40},  // floor -1, tx 0.75
      {-1.0, 40, 106},   // floor -1, tx 0
  };
  for (const auto& c : cases) {
    const Pixel8 got = SampleSoft(c.x, 4.0, &image.buffer);
    EXPECT_EQ(got.alpha, c.alpha) << "x " << c.x;
    EXPECT_EQ(got.red, c.red) << "x " << c.x;
  }
}

TEST(SoftSampler, RowAndColumnSumsRoundHalvesUp) {
  const Pixel8 a{10, 0, 255, 1};
  const Pixel8 b{20, 0, 255, 2};
  // 0.5 * 10 + 0.5 * 20 = 15; 0.5 * 1 + 0.5 * 2 = 1.5 -> 2.
  const Pixel8 row = SoftRowSum(a, b, b, a, 0.5, 0.5, 0.0, 0.0);
  EXPECT_EQ(row, (Pixel8{15, 0, 255, 2}));
  // t = 0: (r0 + 4 r1 + r2) / 6, r3 weighing nothing.
  const Pixel8 column = SoftColumnSum(Pixel8{6, 0, 0, 0}, Pixel8{0, 6, 0, 0}, Pixel8{0, 0, 6, 0},
                                      Pixel8{255, 255, 255, 255}, 0.0);
  EXPECT_EQ(column, (Pixel8{1, 4, 1, 0}));
}

TEST(SoftSampler, MissingNeighboursAreGrey) {
  TestImage image(4, 4, Pixel8{255, 255, 255, 255});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double x, y;
  } cases[] = {
      {"far outside", 1.0e6, 1.0e6},
      {"far negative", -5000.5, 2.0},
      {"floor beyond int32", 3.0e9, 1.0},
      {"floor below int32", 1.0, -3.0e9},
      {"a floor that fits but not its neighbours", 2147483645.5, 1.0},
      {"the lowest floor taken", 1.0, -2147483646.5},
      {"NaN", nan, 1.0},
      {"infinity", 1.0, -inf},
  };
  for (const auto& c : cases) {
    const Pixel8 got = SampleSoft(c.x, c.y, &image.buffer);
    EXPECT_EQ(got, Grey) << c.name;
  }
  // Near an edge the missing neighbours pull alpha toward 0 and colour toward 127.
  const Pixel8 edge = SampleSoft(0.0, 1.5, &image.buffer);
  EXPECT_LT(edge.alpha, 255);
  EXPECT_GT(edge.alpha, 0);
  EXPECT_LT(edge.red, 255);
  EXPECT_GT(edge.red, 127);
}

TEST(SoftSampler, NullImageGivesZeros) {
  EXPECT_EQ(SampleSoft(1.5, 1.5, nullptr), (Pixel8{0, 0, 0, 0}));
}

TEST(SoftSampler, PixelOrGreyAtTheEdges) {
  TestImage image(3, 2, Pixel8{9, 8, 7, 6});
  const struct {
    int32_t x, y;
    bool stored;
  } cases[] = {
      {2, 1, true},   {3, 1, false},  {2, 2, false},         {0, 0, true},
      {-1, 0, false}, {0, -1, false}, {INT32_MIN, 0, false}, {INT32_MAX, INT32_MAX, false},
  };
  for (const auto& c : cases) {
    const Pixel8 want = c.stored ? Pixel8{9, 8, 7, 6} : Grey;
    EXPECT_EQ(PixelOrGrey(c.x, c.y, &image.buffer), want) << c.x << ", " << c.y;
    EXPECT_EQ(PixelAddress(c.x, c.y, &image.buffer) != nullptr, c.stored) << c.x << ", " << c.y;
  }
  // An image without pixel memory has no pixel anywhere.
  kv::ImageBuffer empty = image.buffer;
  empty.data = nullptr;
  EXPECT_EQ(PixelAddress(0, 0, &empty), nullptr);
  EXPECT_EQ(PixelOrGrey(1, 1, &empty), Grey);
}

TEST(SoftSampler, BottomUpRowsAddressCorrectly) {
  TestImage image(2, 3);
  image.At(1, 0) = Pixel8{1, 1, 1, 1};
  image.At(1, 2) = Pixel8{3, 3, 3, 3};
  // The same memory seen bottom-up: row 0 is the last row in memory.
  kv::ImageBuffer flipped = image.buffer;
  flipped.data = image.buffer.data + 2 * image.buffer.rowBytes;
  flipped.rowBytes = -image.buffer.rowBytes;
  EXPECT_EQ(PixelOrGrey(1, 0, &flipped).alpha, 3);
  EXPECT_EQ(PixelOrGrey(1, 2, &flipped).alpha, 1);
}

// rowBytes * y beyond 2^31: a 32-bit product would wrap and read outside the image.
TEST(SoftSampler, RowOffsetsPastTwoGigabytes) {
#ifdef __linux__
  const int32_t rowBytes = 1 << 30;
  const int32_t height = 5;
  const size_t size = static_cast<size_t>(rowBytes) * height;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) GTEST_SKIP() << "no address space for a 5 GiB mapping";
  kv::ImageBuffer image{};
  image.data = static_cast<uint8_t*>(memory);
  image.rowBytes = rowBytes;
  image.width = 2;
  image.height = height;
  auto* far = reinterpret_cast<Pixel8*>(image.data + static_cast<size_t>(rowBytes) * 4 + 4);
  *far = Pixel8{42, 1, 2, 3};
  EXPECT_EQ(PixelAddress(1, 4, &image), far);
  EXPECT_EQ(PixelOrGrey(1, 4, &image), (Pixel8{42, 1, 2, 3}));
  // A 4 x 4 block reaching row 4 through the interior path, which forms the same offsets.
  image.width = 4;
  for (int32_t y = 1; y < 5; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      auto* p = reinterpret_cast<Pixel8*>(image.data + static_cast<size_t>(rowBytes) * y + 4 * x);
      *p = Pixel8{static_cast<uint8_t>(40 * y + x), static_cast<uint8_t>(7 * x), 200, 9};
    }
  }
  const Pixel8 want = SampleSoftGeneral(1.5, 2.25, &image);
  const Pixel8 got = SampleSoft(1.5, 2.25, &image);
  EXPECT_EQ(got, want);
  EXPECT_GT(want.alpha, 40 * 2);
  munmap(memory, size);
#else
  GTEST_SKIP() << "needs a sparse mapping";
#endif
}

// The general path against the B-spline in exact integers, at fractions k/16, where every
// weight is a whole number of 4096ths: each row is its exact weighted sum rounded half up, and
// the result the same over the rounded rows. Where a sum is exactly a half the doubles may fall
// either way (their order decides, and the shortcut test holds both paths to one order), so
// there both neighbours are accepted.
TEST(SoftSampler, GeneralPathIsTheExactSplineRoundedPerPass) {
  // 4096 * the unscaled weights a0..a3 (they sum to 6) at t = k / 16.
  auto weights = [](int64_t k) {
    return std::array<int64_t, 4>{(16 - k) * (16 - k) * (16 - k),
                                  3 * k * k * k - 6 * 16 * k * k + 4 * 4096,
                                  3 * (16 * k * k + 256 * k - k * k * k) + 4096, k * k * k};
  };
  // The bytes sum / (6 * 4096) may round to: one, or two at a half.
  auto rounded = [](int64_t sum) {
    constexpr int64_t d = 6 * 4096;
    const int64_t up = (2 * sum + d) / (2 * d);
    return (2 * sum + d) % (2 * d) == 0 ? std::vector<int64_t>{up - 1, up}
                                        : std::vector<int64_t>{up};
  };
  auto channel = [](const Pixel8& p, int c) {
    const uint8_t bytes[4] = {p.alpha, p.red, p.green, p.blue};
    return int64_t{bytes[c]};
  };
  std::mt19937 random(7);
  for (const bool extremes : {false, true}) {
    const RandomImage image(7, 5, 0, false, extremes, random);
    auto pixel = [&](int32_t x, int32_t y) {
      if (x < 0 || y < 0 || x >= 7 || y >= 5) return Grey;
      Pixel8 p;
      std::memcpy(&p, image.buffer.data + image.buffer.rowBytes * y + 4 * x, sizeof p);
      return p;
    };
    for (int32_t cy = -3; cy < 8; ++cy) {
      for (int32_t ky = 0; ky < 16; ++ky) {
        for (int32_t cx = -3; cx < 10; ++cx) {
          for (int32_t kx = 0; kx < 16; ++kx) {
            const double x = cx + kx / 16.0, y = cy + ky / 16.0;
            const Pixel8 got = SampleSoftGeneral(x, y, &image.buffer);
            const auto wx = weights(kx), wy = weights(ky);
            for (int c = 0; c < 4; ++c) {
              std::vector<int64_t> rows[4];
              for (int32_t j = 0; j < 4; ++j) {
                int64_t sum = 0;
                for (int32_t i = 0; i < 4; ++i)
                  sum += channel(pixel(cx - 1 + i, cy - 1 + j), c) * wx[i];
                rows[j] = rounded(sum);
              }
              bool possible = false;
              for (int64_t r0 : rows[0])
                for (int64_t r1 : rows[1])
                  for (int64_t r2 : rows[2])
                    for (int64_t r3 : rows[3])
                      for (int64_t v : rounded(r0 * wy[0] + r1 * wy[1] + r2 * wy[2] + r3 * wy[3]))
                        possible = possible || v == channel(got, c);
              ASSERT_TRUE(possible) << (extremes ? "0 and 255" : "seeded") << " at " << x << ", "
                                    << y << ": byte " << c << " of " << testing::PrintToString(got);
            }
          }
        }
      }
    }
  }
}

// The interior shortcut against the general path, over seeded images and positions that cover
// the interior, every edge and beyond, integer and near-integer fractions included.
TEST(SoftSampler, InteriorShortcutMatchesGeneralPath) {
  const struct {
    const char* name;
    vizorel::SoftPath path;
  } paths[] = {{"widest (AVX2 where this machine has it)", vizorel::SoftPath::Widest},
               {"SSE2", vizorel::SoftPath::Sse2}};
  const struct {
    const char* name;
    int32_t width, height, pad;
    bool bottomUp, extremes;
  } layouts[] = {
      {"tight", 61, 47, 0, false, false},           {"padded, odd stride", 40, 33, 7, false, false},
      {"bottom-up", 37, 29, 12, true, false},       {"only 0 and 255", 50, 50, 0, false, true},
      {"smallest interior", 4, 4, 0, false, false},
  };
  for (const auto& path : paths) {
    std::mt19937 random(20261222);
    for (const auto& layout : layouts) {
      const RandomImage image(layout.width, layout.height, layout.pad, layout.bottomUp,
                              layout.extremes, random);
      std::uniform_real_distribution<double> xs(-3.0, layout.width + 3.0);
      std::uniform_real_distribution<double> ys(-3.0, layout.height + 3.0);
      std::uniform_int_distribution<int32_t> cells(-2, layout.width + 2);
      for (int32_t i = 0; i < 200000; ++i) {
        double x = xs(random);
        double y = ys(random);
        switch (i % 4) {  // fractions of 0, just below 1, and a quarter
          case 1: x = std::floor(x); break;
          case 2: y = std::nextafter(std::floor(y) + 1.0, 0.0); break;
          case 3: x = cells(random) + 0.25; break;
          default: break;
        }
        const Pixel8 want = SampleSoftGeneral(x, y, &image.buffer);
        const Pixel8 got = vizorel::SampleSoftOnPath(x, y, &image.buffer, path.path);
        ASSERT_EQ(got, want) << path.name << ", " << layout.name << " at " << x << ", " << y;
      }
    }
    // A uniform white block: sums sit at 255.5 minus rounding, the clamp's edge.
    TestImage white(8, 8, Pixel8{255, 255, 255, 255});
    for (double x = 1.0; x < 5.0; x += 1.0 / 64)
      ASSERT_EQ(vizorel::SampleSoftOnPath(x, x * 0.75 + 1.0, &white.buffer, path.path),
                SampleSoftGeneral(x, x * 0.75 + 1.0, &white.buffer))
          << path.name << " " << x;
  }
}
