// Owns ScatterSeed, the generator state shared by every instance and render of the process.
// It starts at 1 when the library loads and is never reset; each update is one compare-exchange.
#include "kernels/scatter.h"

#include <atomic>

namespace vizorel {

namespace {

constexpr uint32_t Modulus = 2147483647u;  // 2^31 - 1
constexpr uint32_t TwoTo31 = 2147483648u;

// Constant-initialized, so the state is 1 before any code of the library runs.
constinit std::atomic<uint32_t> ScatterSeed{1};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

uint32_t ScatterStep(uint32_t s) noexcept {
  // 742938285 = 22672 * 32768 + 22189, and 2^31 is 1 modulo 2^31 - 1: the product splits into
  // 16-bit halves without a 64-bit product or a division, and no sum reaches 2^32.
  const uint32_t lo = s & 0xFFFFu;
  const uint32_t hi = s >> 16;
  const uint32_t a = 22672u * lo + 44378u * hi;
  const uint32_t b = 22672u * hi + 22189u * lo;
  uint32_t t = b + (a >> 16);
  if (t >= TwoTo31) t -= Modulus;
  t = t + (a & 0xFFFFu) * 32768u;
  if (t >= TwoTo31) t -= Modulus;
  return t;
}

double ScatterValue(uint32_t s) noexcept {
  return static_cast<double>(s) * 9.313225746154785e-10 - 1.0;
}

double ScatterRandom() noexcept {
  uint32_t current = ScatterSeed.load(std::memory_order_relaxed);
  uint32_t next = ScatterStep(current);
  // Only the state itself is shared; no other memory is published through it.
  while (!ScatterSeed.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    next = ScatterStep(current);
  }
  return ScatterValue(next);
}

void ScatterRandomPair(double* first, double* second) noexcept {
  uint32_t current = ScatterSeed.load(std::memory_order_relaxed);
  uint32_t middle = ScatterStep(current);
  uint32_t next = ScatterStep(middle);
  while (!ScatterSeed.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    middle = ScatterStep(current);
    next = ScatterStep(middle);
  }
  *first = ScatterValue(middle);
  *second = ScatterValue(next);
}

uint32_t ScatterState() noexcept { return ScatterSeed.load(std::memory_order_relaxed); }

}  // namespace vizorel
