// The scatter generator: a Lehmer generator modulo 2^31 - 1 with one process-wide state.
// ScatterStep is the pure step; ScatterRandom is only the atomic update around it.
#pragma once

#include <cstdint>

namespace vizorel {

// 742938285 * s mod (2^31 - 1), for s in 1 .. 2^31 - 2, in 32-bit arithmetic.
uint32_t ScatterStep(uint32_t s) noexcept;

// The double a state stands for: s * 2^-30 - 1, in (-1, 1).
double ScatterValue(uint32_t s) noexcept;

// Advances the shared state by one indivisible step and returns the new state's value.
double ScatterRandom() noexcept;

// Two draws in one indivisible update: the values of the next two states, in order, as two
// calls of ScatterRandom with no other draw between them. A lens pixel takes its two this way,
// so that the shared state is updated once a pixel instead of twice.
void ScatterRandomPair(double* first, double* second) noexcept;

// The current shared state, for observers; nothing can set it.
uint32_t ScatterState() noexcept;

}  // namespace vizorel
