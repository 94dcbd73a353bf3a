// The golden cases' files that need no image library, so the Windows suite can check them with
// standard C++ alone: input.argb (the layer exactly as the effect receives it: a 4-byte
// little-endian width, a 4-byte height, then alpha, red, green, blue per pixel) and
// expected.txt ("WIDTHxHEIGHT FNV1A64", the checksum of the expected pixels in the same layout).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/records.h"

struct GoldenPixels {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<kv::Pixel8> pixels;
};

// FNV-1a, 64 bits, over the width, the height and the pixel bytes.
inline uint64_t GoldenChecksum(const GoldenPixels& image) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  for (int32_t v : {image.width, image.height})
    for (int shift = 0; shift < 32; shift += 8) add(static_cast<uint8_t>(uint32_t(v) >> shift));
  for (const kv::Pixel8& p : image.pixels) {
    add(p.alpha);
    add(p.red);
    add(p.green);
    add(p.blue);
  }
  return h;
}

inline std::string GoldenSummary(const GoldenPixels& image) {
  char line[64];
  std::snprintf(line, sizeof line, "%dx%d %016llx", image.width, image.height,
                static_cast<unsigned long long>(GoldenChecksum(image)));
  return line;
}

inline bool WriteGoldenRaw(const std::string& path, const GoldenPixels& image) {
  std::ofstream out(path, std::ios::binary);
  for (int32_t v : {image.width, image.height})
    for (int shift = 0; shift < 32; shift += 8) out.put(static_cast<char>(uint32_t(v) >> shift));
  for (const kv::Pixel8& p : image.pixels) {
    out.put(static_cast<char>(p.alpha));
    out.put(static_cast<char>(p.red));
    out.put(static_cast<char>(p.green));
    out.put(static_cast<char>(p.blue));
  }
  return static_cast<bool>(out);
}

// False when the file is missing, cut short or names an implausible size.
inline bool ReadGoldenRaw(const std::string& path, GoldenPixels& image) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 8) return false;
  auto word = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + size_t(i)]);
    return v;
  };
  const uint32_t w = word(0), h = word(4);
  if (w == 0 || h == 0 || w > 4096 || h > 4096 || bytes.size() != 8 + size_t(w) * h * 4)
    return false;
  image.width = static_cast<int32_t>(w);
  image.height = static_cast<int32_t>(h);
  image.pixels.resize(size_t(w) * h);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + 8 + i * 4;
    image.pixels[i] = kv::Pixel8{b[0], b[1], b[2], b[3]};
  }
  return true;
}

// args.txt: one kvhost render argument per line (so no quoting), blank lines ignored.
inline std::vector<std::string> ReadGoldenArgs(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) args.push_back(line);
  }
  return args;
}
