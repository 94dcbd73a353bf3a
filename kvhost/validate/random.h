// The validator's random numbers: splitmix64, the same on every build, so a seed names a case on
// Linux and Windows alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvhost::validate {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int32_t Below(int32_t n) {
    return n <= 0 ? 0 : static_cast<int32_t>(Next() % static_cast<uint64_t>(n));
  }
  int32_t Between(int32_t lo, int32_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(int32_t percent) { return Below(100) < percent; }
  template <typename T, size_t N>
  T Pick(const T (&v)[N]) {
    return v[Below(static_cast<int32_t>(N))];
  }

 private:
  uint64_t state_;
};

// The seed of the i-th case of a run with `seed`: every case can be rerun on its own.
inline uint64_t MixSeed(uint64_t seed, uint64_t i) {
  Random r(seed * 0x100000001B3ull + i);
  return r.Next();
}

}  // namespace kvhost::validate
