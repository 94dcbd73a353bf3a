// The soft sampler: the B-spline's identities, which cells it reads, its edges and its guards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels/soft_sampler.h"
#include "test_images.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

using kv::Pixel8;
using vizorel::PixelAddress;
using vizorel::PixelOrGrey;
using vizorel::SampleSoft;
using vizorel::SoftColumnSum;
using vizorel::SoftRowSum;

namespace {
constexpr Pixel8 Grey{0, 127, 127, 127};
}

TEST(SoftSampler, UniformRegionIsExact) {
  const Pixel8 values[] = {{200, 10, 100, 255}, {1, 254, 0, 128}, {255, 255, 255, 255}};
  for (const Pixel8& v : values) {
    TestImage image(12, 12, v);
    for (double y = 3.0; y < 8.0; y += 0.1875) {
      for (double x = 3.0; x < 8.0; x += 0.0625) {
        const Pixel8 got = SampleSoft(x, y, &image.buffer);
        ASSERT_TRUE(SamePixel(got, v)) << "at " << x << ", " << y << ": " << ShowPixel(got);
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
  EXPECT_TRUE(SamePixel(row, Pixel8{15, 0, 255, 2})) << ShowPixel(row);
  // t = 0: (r0 + 4 r1 + r2) / 6, r3 weighing nothing.
  const Pixel8 column = SoftColumnSum(Pixel8{6, 0, 0, 0}, Pixel8{0, 6, 0, 0}, Pixel8{0, 0, 6, 0},
                                      Pixel8{255, 255, 255, 255}, 0.0);
  EXPECT_TRUE(SamePixel(column, Pixel8{1, 4, 1, 0})) << ShowPixel(column);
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
      {"NaN", nan, 1.0},
      {"infinity", 1.0, -inf},
  };
  for (const auto& c : cases) {
    const Pixel8 got = SampleSoft(c.x, c.y, &image.buffer);
    EXPECT_TRUE(SamePixel(got, Grey)) << c.name << ": " << ShowPixel(got);
  }
  // Near an edge the missing neighbours pull alpha toward 0 and colour toward 127.
  const Pixel8 edge = SampleSoft(0.0, 1.5, &image.buffer);
  EXPECT_LT(edge.alpha, 255);
  EXPECT_GT(edge.alpha, 0);
  EXPECT_LT(edge.red, 255);
  EXPECT_GT(edge.red, 127);
}

TEST(SoftSampler, NullImageGivesZeros) {
  EXPECT_TRUE(SamePixel(SampleSoft(1.5, 1.5, nullptr), Pixel8{0, 0, 0, 0}));
}

TEST(SoftSampler, PixelOrGreyAtTheEdges) {
  TestImage image(3, 2, Pixel8{9, 8, 7, 6});
  const struct {
    int32_t x, y;
    bool stored;
  } cases[] = {
      {2, 1, true},  {3, 1, false}, {2, 2, false}, {0, 0, true},
      {-1, 0, false}, {0, -1, false}, {INT32_MIN, 0, false}, {INT32_MAX, INT32_MAX, false},
  };
  for (const auto& c : cases) {
    const Pixel8 want = c.stored ? Pixel8{9, 8, 7, 6} : Grey;
    EXPECT_TRUE(SamePixel(PixelOrGrey(c.x, c.y, &image.buffer), want)) << c.x << ", " << c.y;
    EXPECT_EQ(PixelAddress(c.x, c.y, &image.buffer) != nullptr, c.stored) << c.x << ", " << c.y;
  }
  // An image without pixel memory has no pixel anywhere.
  kv::ImageBuffer empty = image.buffer;
  empty.data = nullptr;
  EXPECT_EQ(PixelAddress(0, 0, &empty), nullptr);
  EXPECT_TRUE(SamePixel(PixelOrGrey(1, 1, &empty), Grey));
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
  EXPECT_TRUE(SamePixel(PixelOrGrey(1, 4, &image), Pixel8{42, 1, 2, 3}));
  munmap(memory, size);
#else
  GTEST_SKIP() << "needs a sparse mapping";
#endif
}
