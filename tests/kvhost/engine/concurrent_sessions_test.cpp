// Sessions on different threads render at the same time: each finds its own host in the
// services the effect calls, on its own thread and on the pool threads of its passes, whether
// each has a pool of its own or they share one (the frei0r filter's and the OBS module's way).
// Every frame must be the one the session renders alone, and every service call must be counted
// by the host that made it.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kvhost/core/host.h"
#include "kvhost/engine/session.h"

namespace kvhost::engine {
namespace {

Frame Pattern(int32_t width, int32_t height, int32_t seed) {
  Frame f(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      f.At(x, y) = kv::Pixel8{static_cast<uint8_t>(128 + (x * y + seed) % 128),
                              static_cast<uint8_t>(x * 3 + seed), static_cast<uint8_t>(y * 5),
                              static_cast<uint8_t>((x ^ y) * 7 + seed)};
  return f;
}

void StartWith(Session& s, const std::vector<const char*>& settings) {
  ASSERT_EQ(s.Start(VIZOREL_PLUGIN_PATH), "");
  Animation a(s.Lookup());
  for (const char* setting : settings) ASSERT_EQ(a.AddSetting(setting), "") << setting;
  ASSERT_EQ(s.SetAnimation(a), "");
}

struct Side {
  std::vector<const char*> settings;
  int32_t width, height;
};

// Two setups that call different services (the second composites through a transfer mode and
// grows the layer) on layers of different sizes.
const Side A{{"Center=30,20", "Size=40", "Magnification=250", "Feather=6"}, 96, 64};
const Side B{{"Shape=Square", "Size=30", "Magnification=400", "Blending Mode=Multiply",
              "Opacity=70", "Scaling=Soft", "Resize Layer=On"},
             80,
             72};

std::array<int64_t, ServiceCount> Counts(const Host& h) {
  std::array<int64_t, ServiceCount> n{};
  for (int32_t i = 0; i < ServiceCount; ++i) n[i] = h.Calls(static_cast<Service>(i));
  return n;
}

// Each session's frame alone: its pixels, and the service calls of one frame once its values
// are in place (the first frame also sends them).
struct Alone {
  Frame frame;
  std::array<int64_t, ServiceCount> before{}, perFrame{};
};
Alone RenderAlone(Session& s, const Frame& input) {
  Alone alone;
  EXPECT_EQ(s.Render(input, 0, alone.frame), "");
  alone.before = Counts(s.host());
  EXPECT_EQ(s.Render(input, 0, alone.frame), "");
  const std::array<int64_t, ServiceCount> after = Counts(s.host());
  for (int32_t i = 0; i < ServiceCount; ++i) alone.perFrame[i] = after[i] - alone.before[i];
  return alone;
}

TEST(ConcurrentSessions, EachRendersItsOwnFramesAndCountsItsOwnCalls) {
  constexpr int32_t Rounds = 25;
  const struct {
    const char* name;
    int32_t threads;  // of each session's own pool
    bool sharedPool;  // one pool of three threads for both instead
  } cases[] = {
      {"one thread each", 1, false},
      {"a pool each", 3, false},
      {"one pool for both", 1, true},
  };
  const Frame inputA = Pattern(A.width, A.height, 1), inputB = Pattern(B.width, B.height, 2);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session a(c.threads), b(c.threads);
    if (c.sharedPool) {
      auto pool = std::make_shared<PixelPass>(3);
      a.host().UsePool(pool);
      b.host().UsePool(pool);
    }
    StartWith(a, A.settings);
    StartWith(b, B.settings);
    const Alone aloneA = RenderAlone(a, inputA), aloneB = RenderAlone(b, inputB);
    ASSERT_GT(aloneA.perFrame[static_cast<size_t>(Service::SampleAt)], 0);
    ASSERT_GT(aloneB.perFrame[static_cast<size_t>(Service::CompositeRect)], 0);
    ASSERT_NE(aloneA.frame.Width(), aloneB.frame.Width());

    struct Outcome {
      int32_t wrong = 0;
      std::string error;
    } outA, outB;
    auto run = [](Session& s, const Frame& input, const Alone& alone, Outcome& o) {
      Frame out;
      for (int32_t i = 0; i < Rounds && o.error.empty(); ++i) {
        o.error = s.Render(input, 0, out);
        if (!SamePixels(out, alone.frame)) ++o.wrong;
      }
    };
    std::thread ta([&] { run(a, inputA, aloneA, outA); });
    std::thread tb([&] { run(b, inputB, aloneB, outB); });
    ta.join();
    tb.join();

    for (const auto& [s, alone, o] : {std::tie(a, aloneA, outA), std::tie(b, aloneB, outB)}) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.wrong, 0);
      const std::array<int64_t, ServiceCount> now = Counts(s.host());
      for (int32_t i = 0; i < ServiceCount; ++i)
        EXPECT_EQ(now[i] - alone.before[i], (Rounds + 1) * alone.perFrame[i])
            << ServiceName(static_cast<Service>(i));
      const std::vector<std::string> faults = s.Stop();
      EXPECT_TRUE(faults.empty()) << faults.front();
    }
  }
}

}  // namespace
}  // namespace kvhost::engine
