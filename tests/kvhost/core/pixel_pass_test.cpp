// The host's per-pixel pass: every pixel exactly once on any number of threads, the failure
// reported always that of the lowest failing row, and a pass in order in raster order.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "kvhost/core/pixel_services.h"
#include "tests/support/test_images.h"

namespace {

constexpr int32_t W = 37, H = 53;

struct Visits {
  std::vector<std::atomic<int>> count = std::vector<std::atomic<int>>(W * H);
  std::atomic<int> wrongPixel{0};
  kv::Pixel8* base = nullptr;
};

int32_t CountVisit(void* user, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  auto& v = *static_cast<Visits*>(user);
  if (out != v.base + y * W + x) v.wrongPixel.fetch_add(1);
  v.count[y * W + x].fetch_add(1);
  return 0;
}

// Fails at a few pixels with a code naming the pixel.
int32_t FailAtSomePixels(void*, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8*) noexcept {
  if ((y == 17 && (x == 3 || x == 20)) || (y == 29 && x == 0) || (y == 44 && x == 36)) {
    return 1000 * y + x;
  }
  return 0;
}

struct Target : TestImage {
  Target() : TestImage(W, H) {}
};

TEST(PixelPass, VisitsEveryPixelExactlyOnce) {
  for (int32_t threads : {1, 2, 3, 8}) {
    kvhost::PixelPass pass(threads);
    EXPECT_EQ(pass.Threads(), threads);
    Target t;
    for (int round = 0; round < 3; ++round) {  // the pool is reused between passes
      Visits v;
      v.base = t.pixels.data();
      ASSERT_EQ(pass.Run(nullptr, nullptr, &v, CountVisit, t.buffer), 0);
      for (int i = 0; i < W * H; ++i) {
        ASSERT_EQ(v.count[i].load(), 1) << threads << " threads, pixel " << i % W << "," << i / W;
      }
      EXPECT_EQ(v.wrongPixel.load(), 0);
    }
  }
}

TEST(PixelPass, AreaIsClippedToTheDestination) {
  for (int32_t threads : {1, 3}) {
    kvhost::PixelPass pass(threads);
    Target t;
    Visits v;
    v.base = t.pixels.data();
    const kv::IntRect area{30, -4, 60, 2};
    ASSERT_EQ(pass.Run(nullptr, &area, &v, CountVisit, t.buffer), 0);
    for (int i = 0; i < W * H; ++i) {
      const bool inside = i % W >= 30 && i / W < 2;
      EXPECT_EQ(v.count[i].load(), inside ? 1 : 0) << i % W << "," << i / W;
    }
  }
}

TEST(PixelPass, ReturnsTheFirstFailureOfTheLowestFailingRow) {
  for (int32_t threads : {1, 2, 3, 8}) {
    kvhost::PixelPass pass(threads);
    Target t;
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(pass.Run(nullptr, nullptr, nullptr, FailAtSomePixels, t.buffer), 17003)
          << threads << " threads";
    }
  }
}

// The input pixel is the source's pixel at the same place, and a transparent one past its edge.
int32_t CopyInput(void*, int32_t, int32_t, kv::Pixel8* in, kv::Pixel8* out) noexcept {
  *out = *in;
  return 0;
}

TEST(PixelPass, HandsOverTheSourcePixel) {
  for (int32_t threads : {1, 3}) {
    kvhost::PixelPass pass(threads);
    std::vector<kv::Pixel8> sourcePixels(10 * 5);
    for (size_t i = 0; i < sourcePixels.size(); ++i) {
      sourcePixels[i] = kv::Pixel8{255, static_cast<uint8_t>(i), 1, 2};
    }
    kv::ImageBuffer source{};
    source.data = reinterpret_cast<uint8_t*>(sourcePixels.data());
    source.width = 10;
    source.height = 5;
    source.rowBytes = 40;
    Target t;
    ASSERT_EQ(pass.Run(&source, nullptr, nullptr, CopyInput, t.buffer), 0);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        const kv::Pixel8 p = t.pixels[y * W + x];
        const bool inside = x < 10 && y < 5;
        EXPECT_EQ(p.alpha, inside ? 255 : 0) << x << "," << y;
        EXPECT_EQ(p.red, inside ? y * 10 + x : 0) << x << "," << y;
      }
    }
  }
}

// The order of the calls, as a pixel function drawing from shared state sees it.
struct CallOrder {
  std::atomic<int32_t> next{0};
  std::vector<int32_t> at = std::vector<int32_t>(W * H, -1);
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
};

int32_t NoteCall(void* user, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8*) noexcept {
  auto& o = *static_cast<CallOrder*>(user);
  o.at[y * W + x] = o.next.fetch_add(1);
  if (std::this_thread::get_id() != o.caller) o.elsewhere.fetch_add(1);
  return 0;
}

TEST(PixelPass, InOrderVisitsInRasterOrderOnTheCallingThread) {
  kvhost::PixelPass pass(8);
  Target t;
  const kv::IntRect area{3, 2, 30, 50};
  for (const kv::IntRect* a : {static_cast<const kv::IntRect*>(nullptr), &area}) {
    const kv::IntRect r = a ? *a : kv::IntRect{0, 0, W, H};
    CallOrder o;
    ASSERT_EQ(pass.Run(nullptr, a, &o, NoteCall, t.buffer, true), 0);
    int32_t expected = 0;
    for (int32_t y = r.top; y < r.bottom; ++y)
      for (int32_t x = r.left; x < r.right; ++x)
        ASSERT_EQ(o.at[y * W + x], expected++) << x << "," << y;
    EXPECT_EQ(o.next.load(), expected);
    EXPECT_EQ(o.elsewhere.load(), 0);
    // The pool's own passes, in between, still cover everything.
    Visits v;
    v.base = t.pixels.data();
    ASSERT_EQ(pass.Run(nullptr, nullptr, &v, CountVisit, t.buffer), 0);
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(v.count[i].load(), 1);
  }
}

#ifdef __linux__
// "All cores" are those the process may run on: pinned to two CPUs (taskset, a container's
// cpuset), a pool of fifteen would only make its threads take turns.
TEST(PixelPass, AllCoresAreTheCpusThisMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&pinned) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &pinned);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
  const int32_t threads = kvhost::PixelPass(0).Threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(threads, CPU_COUNT(&pinned));
}
#endif

TEST(PixelPass, AllCoresWhenAskedForZeroAndBadRequestsFail) {
  kvhost::PixelPass pass(0);
  EXPECT_GE(pass.Threads(), 1);
  Target t;
  EXPECT_NE(pass.Run(nullptr, nullptr, nullptr, nullptr, t.buffer), 0);
  const kv::IntRect inverted{5, 0, 2, 3};
  EXPECT_NE(pass.Run(nullptr, &inverted, nullptr, FailAtSomePixels, t.buffer), 0);
  kv::ImageBuffer empty{};
  EXPECT_EQ(pass.Run(nullptr, nullptr, nullptr, FailAtSomePixels, empty), 0);
}

}  // namespace

namespace {

void AddToRows(void* context, int64_t first, int64_t last) noexcept {
  auto& rows = *static_cast<std::vector<std::atomic<int>>*>(context);
  for (int64_t j = first; j < last; ++j) rows[static_cast<size_t>(j)].fetch_add(1);
}

}  // namespace

// Passes back to back, of pixels and of row bands, as a render asks for them: the pool hands
// each one over whole whether its threads are spinning, asleep or not yet scheduled.
TEST(PixelPass, BackToBackPassesEachCoverEverything) {
  kvhost::PixelPass pass(7);
  Target t;
  for (int round = 0; round < 300; ++round) {
    Visits v;
    v.base = t.pixels.data();
    ASSERT_EQ(pass.Run(nullptr, nullptr, &v, CountVisit, t.buffer), 0);
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(v.count[i].load(), 1) << "round " << round;
    std::vector<std::atomic<int>> rows(4096);
    pass.ForRows(4096, 4096, AddToRows, &rows);
    for (size_t j = 0; j < rows.size(); ++j) ASSERT_EQ(rows[j].load(), 1) << "round " << round;
  }
}
