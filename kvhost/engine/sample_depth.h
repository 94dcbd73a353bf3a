// Samples deeper than the engine's 8 bits, both ways: rounded to the byte the effect is given,
// and a byte the effect wrote put back at the sample's depth. Every reader and writer of deep
// pictures (image files, numpy arrays) rounds through these, so one picture gives one frame.
#pragma once

#include <cstdint>

namespace kvhost::engine {

// (v * 255 + 32767) / 65535: the division is written as shifts, exact for every v, so that
// loops over many samples vectorise.
inline uint8_t SixteenToByte(uint16_t v) {
  const uint32_t x = static_cast<uint32_t>(v) * 255u + 32767u;
  return static_cast<uint8_t>((x + 1u + (x >> 16)) >> 16);
}

// [0, 1] onto 0..255, rounded; below 0 and NaN give 0, 1 and above 255. Written without
// branches so that loops over many samples vectorise.
inline uint8_t UnitToByte(float v) {
  const float inside = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(inside * 255.0f + 0.5f));
}

inline uint16_t ByteToSixteen(uint8_t v) { return static_cast<uint16_t>(v * 257u); }

inline float ByteToUnit(uint8_t v) { return v / 255.0f; }

}  // namespace kvhost::engine
