// The scatter generator: the pure step against a 64-bit reference, the value mapping, and the
// shared state under many threads. The state lives for the whole process and cannot be saved or
// restored, so tests that draw read the state first and compare with a sequence computed from it
// (ctest runs each case in a process of its own, so no other case draws concurrently).
#include "kernels/scatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

using vizorel::ScatterRandom;
using vizorel::ScatterRandomPair;
using vizorel::ScatterState;
using vizorel::ScatterStep;
using vizorel::ScatterValue;

namespace {

uint32_t ReferenceStep(uint32_t s) {
  return static_cast<uint32_t>(uint64_t{742938285} * s % 2147483647u);
}

// Every value ScatterValue makes is exact, so the state can be read back from it.
uint32_t StateOf(double value) { return static_cast<uint32_t>((value + 1.0) * 1073741824.0); }

}  // namespace

TEST(ScatterGenerator, StepTable) {
  struct {
    const char* name;
    uint32_t state;
    uint32_t next;
  } const cases[] = {
      {"first from 1", 1, 742938285},
      {"second", 742938285, 1710921057},
      {"third", 1710921057, 1796558312},
      {"largest state, first correction only", 2147483646, 1404545362},
      {"second correction only", 65535, 711262691},
      {"both corrections", 2119302046, 1159148},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScatterStep(c.state), c.next) << c.name;
    EXPECT_EQ(ReferenceStep(c.state), c.next) << c.name;
  }
}

TEST(ScatterGenerator, StepMatchesReferenceOnRandomStates) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<uint32_t> pick(1, 2147483646);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t s = pick(rng);
    const uint32_t next = ScatterStep(s);
    ASSERT_EQ(next, ReferenceStep(s)) << "state " << s;
    ASSERT_GE(next, 1u);
    ASSERT_LE(next, 2147483646u);
  }
}

TEST(ScatterGenerator, ValueTable) {
  struct {
    uint32_t state;
    double value;
  } const cases[] = {
      {742938285, -0.30808480363339186},
      {1710921057, 0.5934194037690759},
      {1796558312, 0.6731753125786781},
      {1, -1.0 + std::ldexp(1.0, -30)},
      {1073741824, 0.0},
      {2147483646, 1.0 - std::ldexp(1.0, -29)},
  };
  for (const auto& c : cases) EXPECT_EQ(ScatterValue(c.state), c.value) << "state " << c.state;
}

// The offsets of the first pixel drawn from state 1 with both amplitudes 0.5: x first.
TEST(ScatterGenerator, FirstPixelOffsetsFromStateOne) {
  const uint32_t s1 = ScatterStep(1);
  EXPECT_EQ(ScatterValue(s1) * 0.5, -0.15404240181669593);
  EXPECT_EQ(ScatterValue(ScatterStep(s1)) * 0.5, 0.29670970188453794);
}

TEST(ScatterGenerator, DrawsFollowTheSequence) {
  uint32_t s = ScatterState();
  EXPECT_GE(s, 1u);
  EXPECT_LE(s, 2147483646u);
  for (int i = 0; i < 5; ++i) {
    s = ScatterStep(s);
    EXPECT_EQ(ScatterRandom(), ScatterValue(s));
    EXPECT_EQ(ScatterState(), s);
    double first = 0, second = 0;
    ScatterRandomPair(&first, &second);
    s = ScatterStep(s);
    EXPECT_EQ(first, ScatterValue(s));
    s = ScatterStep(s);
    EXPECT_EQ(second, ScatterValue(s));
    EXPECT_EQ(ScatterState(), s);
  }
}

TEST(ScatterGenerator, ManyThreadsNeverShareAState) {
  constexpr int Threads = 8;
  constexpr int Draws = 21000;  // a multiple of 3
  const uint32_t start = ScatterState();
  std::vector<std::vector<uint32_t>> seen(Threads);
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < Threads; ++t) {
      pool.emplace_back([&seen, t] {
        seen[t].reserve(Draws);
        // Single draws and pairs mixed; a pair's two states follow each other.
        for (int i = 0; i < Draws; i += 3) {
          seen[t].push_back(StateOf(ScatterRandom()));
          double first = 0, second = 0;
          ScatterRandomPair(&first, &second);
          seen[t].push_back(StateOf(first));
          seen[t].push_back(StateOf(second));
          EXPECT_EQ(StateOf(second), ScatterStep(StateOf(first)));
        }
      });
    }
    for (std::thread& th : pool) th.join();
  }
  std::vector<uint32_t> all;
  for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());

  std::vector<uint32_t> expected;
  uint32_t s = start;
  for (int i = 0; i < Threads * Draws; ++i) expected.push_back(s = ScatterStep(s));
  EXPECT_EQ(ScatterState(), s);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "a state was handed out twice";
  EXPECT_EQ(all, expected);
}
