// The host's copy, clear and buffer store: rectangles clipped to both buffers, the placed-layer
// copy partly outside, and the store's bookkeeping of live buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvhost/core/pixel_services.h"
#include "tests/support/test_images.h"

namespace {

using kv::Pixel8;

constexpr Pixel8 Marker{9, 9, 9, 9};

// An image of w x h marker pixels, so a pixel nothing wrote to shows.
struct Image : TestImage {
  Image(int32_t w, int32_t h) : TestImage(w, h, Marker) {}
};

Pixel8 Pattern(int32_t x, int32_t y) {
  return Pixel8{255, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 77};
}

TEST(CopyImage, RectanglesAreClippedToBothBuffers) {
  const struct {
    const char* name;
    bool wholeSource, wholeDest;
    kv::IntRect src, dst;
  } cases[] = {
      {"whole onto whole of another size", true, true, {}, {}},
      {"placed layer inside", false, false, {0, 0, 4, 3}, {1, 1, 5, 4}},
      {"placed layer past the right and bottom", false, false, {0, 0, 4, 3}, {3, 4, 7, 7}},
      {"placed layer past the left and top", false, false, {0, 0, 4, 3}, {-2, -1, 2, 2}},
      {"placed layer entirely outside", false, false, {0, 0, 4, 3}, {9, 0, 13, 3}},
      {"source rectangle past its buffer", false, false, {2, 1, 6, 5}, {0, 0, 4, 4}},
      {"smaller destination rectangle limits the copy", false, false, {0, 0, 4, 3}, {1, 1, 3, 2}},
      {"empty rectangle copies nothing", false, false, {1, 1, 1, 3}, {0, 0, 4, 3}},
      {"whole source into a rectangle", true, false, {}, {2, 2, 6, 5}},
  };
  for (const auto& c : cases) {
    Image src(4, 3), dst(5, 6);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) src.At(x, y) = Pattern(x, y);
    const kv::IntRect s = c.wholeSource ? kv::IntRect{0, 0, 4, 3} : c.src;
    const kv::IntRect d = c.wholeDest ? kv::IntRect{0, 0, 5, 6} : c.dst;
    ASSERT_EQ(kvhost::CopyImage(src.buffer, dst.buffer, c.wholeSource ? nullptr : &c.src,
                                c.wholeDest ? nullptr : &c.dst),
              0)
        << c.name;
    for (int32_t y = 0; y < 6; ++y) {
      for (int32_t x = 0; x < 5; ++x) {
        // Offsets from both rectangles' corners; copied only where both pixels exist.
        const int32_t i = x - d.left, j = y - d.top;
        const int32_t sx = s.left + i, sy = s.top + j;
        const bool copied = i >= 0 && j >= 0 && i < d.right - d.left && j < d.bottom - d.top &&
                            i < s.right - s.left && j < s.bottom - s.top && sx >= 0 && sy >= 0 &&
                            sx < 4 && sy < 3;
        const Pixel8 want = copied ? Pattern(sx, sy) : Marker;
        EXPECT_EQ(dst.At(x, y), want) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(CopyImage, RejectsMalformedRequests) {
  Image src(4, 3), dst(4, 3);
  const kv::IntRect inverted{3, 0, 1, 3};
  EXPECT_NE(kvhost::CopyImage(src.buffer, dst.buffer, &inverted, nullptr), 0);
  EXPECT_NE(kvhost::CopyImage(src.buffer, dst.buffer, nullptr, &inverted), 0);
  kv::ImageBuffer noData = src.buffer;
  noData.data = nullptr;
  EXPECT_NE(kvhost::CopyImage(noData, dst.buffer, nullptr, nullptr), 0);
  kv::ImageBuffer shortRows = src.buffer;
  shortRows.rowBytes = 8;
  EXPECT_NE(kvhost::CopyImage(shortRows, dst.buffer, nullptr, nullptr), 0);
  const kv::IntRect huge{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  EXPECT_EQ(kvhost::CopyImage(src.buffer, dst.buffer, &huge, &huge), 0);
}

TEST(ClearImage, FillsTheClippedRectangle) {
  Image img(4, 4);
  ASSERT_EQ(kvhost::ClearImage(nullptr, nullptr, img.buffer), 0);
  for (const Pixel8& p : img.pixels) EXPECT_EQ(p, (Pixel8{0, 0, 0, 0}));

  const Pixel8 colour{255, 1, 2, 3};
  const kv::IntRect rect{2, -5, 9, 1};
  ASSERT_EQ(kvhost::ClearImage(&colour, &rect, img.buffer), 0);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x)
      EXPECT_EQ(img.At(x, y), ((x >= 2 && y < 1) ? colour : Pixel8{0, 0, 0, 0})) << x << "," << y;

  const kv::IntRect inverted{0, 3, 4, 1};
  EXPECT_NE(kvhost::ClearImage(&colour, &inverted, img.buffer), 0);
}

TEST(ImageStore, TracksEveryBufferItHandsOut) {
  kvhost::ImageStore store;
  kv::ImageBuffer a{}, b{};
  ASSERT_EQ(store.Create(3, 2, &a), 0);
  ASSERT_EQ(store.Create(29999, 1, &b), 0);
  EXPECT_EQ(store.LiveCount(), 2);
  EXPECT_EQ(a.width, 3);
  EXPECT_EQ(a.height, 2);
  EXPECT_GE(a.rowBytes, 12);
  for (int32_t i = 0; i < 2 * a.rowBytes; ++i) EXPECT_EQ(a.data[i], 0) << i;

  kv::ImageBuffer copyOfA = a;
  EXPECT_EQ(store.Release(&a), 0);
  EXPECT_NE(store.Release(&copyOfA), 0) << "double release";
  EXPECT_EQ(store.LiveCount(), 1);
  kv::ImageBuffer stranger{};
  EXPECT_NE(store.Release(&stranger), 0);
  EXPECT_EQ(store.Release(&b), 0);
  EXPECT_EQ(store.LiveCount(), 0);
}

// A frame-sized buffer released and asked for again comes back zeroed, on a pool too; its memory
// goes only to a buffer of its own size, whatever the effect wrote into the record it released.
TEST(ImageStore, MemoryGivenAgainIsZeroedAndOfItsOwnSize) {
  kvhost::ImageStore store;
  kvhost::PixelPass pool(4);
  for (kvhost::PixelPass* p : {static_cast<kvhost::PixelPass*>(nullptr), &pool}) {
    kv::ImageBuffer a{};
    ASSERT_EQ(store.Create(1500, 1000, &a, p), 0);
    std::memset(a.data, 0xA7, size_t{1500} * 1000 * 4);
    uint8_t* memory = a.data;
    a.width = 3000;  // the effect's own business; the store keeps the size it gave
    ASSERT_EQ(store.Release(&a), 0);
    kv::ImageBuffer wider{}, same{};
    ASSERT_EQ(store.Create(3000, 1000, &wider, p), 0);
    EXPECT_NE(wider.data, memory);
    ASSERT_EQ(store.Create(1500, 1000, &same, p), 0);
    EXPECT_EQ(same.data, memory);
    size_t nonZero = 0;
    for (size_t i = 0; i < size_t{1500} * 1000 * 4; ++i) nonZero += same.data[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(store.Release(&wider), 0);
    EXPECT_EQ(store.Release(&same), 0);
  }
  EXPECT_EQ(store.LiveCount(), 0);
}

TEST(ImageStore, RefusesSizesItCannotMake) {
  kvhost::ImageStore store;
  const struct {
    int32_t w, h;
  } cases[] = {{0, 5},        {5, 0}, {-1, 5}, {30000, 1}, {1, 30000}, {INT32_MAX, INT32_MAX},
               {INT32_MIN, 1}};
  for (const auto& c : cases) {
    kv::ImageBuffer out{};
    EXPECT_EQ(store.Create(c.w, c.h, &out), kv::ErrOutOfMemory) << c.w << "x" << c.h;
  }
  EXPECT_EQ(store.LiveCount(), 0);
}

}  // namespace

// Copies and fills large enough to be split over a pool give the bytes of the one-thread loop,
// with rectangles partly outside both buffers and for a copy within one buffer; between buffers
// the copy and the clear are large enough for streaming stores, from rows that start off the
// 16-byte grid.
TEST(CopyImage, SplitOverThePoolGivesTheSameBytes) {
  kvhost::PixelPass pool(7);
  const kv::IntRect srcRect{-5, 3, 1340, 1050}, dstRect{9, -7, 1202, 1040};
  const Pixel8 colour{1, 2, 3, 4};
  auto filled = [] {
    Image im(1280, 1000);
    for (int32_t y = 0; y < 1000; ++y)
      for (int32_t x = 0; x < 1280; ++x) im.At(x, y) = Pattern(x * 7 + y, y);
    return im;
  };
  for (const bool sameBuffer : {false, true}) {
    Image src = filled(), alone(1280, 1000), split(1280, 1000);
    if (sameBuffer) alone = filled(), split = filled();
    const kv::ImageBuffer& fromAlone = sameBuffer ? alone.buffer : src.buffer;
    const kv::ImageBuffer& fromSplit = sameBuffer ? split.buffer : src.buffer;
    ASSERT_EQ(kvhost::CopyImage(fromAlone, alone.buffer, &srcRect, &dstRect), 0);
    ASSERT_EQ(kvhost::CopyImage(fromSplit, split.buffer, &srcRect, &dstRect, &pool), 0);
    EXPECT_TRUE(alone.pixels == split.pixels)
        << (sameBuffer ? "within one buffer" : "between buffers");
  }
  for (const Pixel8* fill : {static_cast<const Pixel8*>(nullptr), &colour}) {
    Image alone = filled(), split = filled();
    ASSERT_EQ(kvhost::ClearImage(fill, &dstRect, alone.buffer), 0);
    ASSERT_EQ(kvhost::ClearImage(fill, &dstRect, split.buffer, &pool), 0);
    EXPECT_TRUE(alone.pixels == split.pixels);
  }
}
