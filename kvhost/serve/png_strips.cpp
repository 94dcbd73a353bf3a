// PNG encoding in strips: each thread filters and deflates its own rows with a fresh raw deflate
// stream that ends in a sync flush (the last one finishes the stream), computes the Adler-32 of
// its rows and the CRC of its IDAT chunk; the caller joins them with the zlib header and the
// combined Adler-32.
#include "kvhost/serve/png_strips.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "kvhost/core/cores.h"

namespace kvhost::serve {
namespace {

constexpr int32_t MinStripRows = 16;
constexpr unsigned char FilterUp = 2;

void PutU32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}

void AppendU32(std::vector<unsigned char>& out, uint32_t v) {
  unsigned char b[4];
  PutU32(b, v);
  out.insert(out.end(), b, b + 4);
}

void AppendChunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data,
                 size_t size) {
  AppendU32(out, static_cast<uint32_t>(size));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  AppendU32(out, static_cast<uint32_t>(crc32_z(0, out.data() + at, size + 4)));
}

// The two bytes zlib writes before a stream deflated at `level` with a 32 KiB window.
void ZlibHeader(int level, unsigned char header[2]) {
  const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned value = (0x78u << 8) | (flags << 6);
  value += 31 - value % 31;
  header[0] = static_cast<unsigned char>(value >> 8);
  header[1] = static_cast<unsigned char>(value);
}

struct Strip {
  int32_t firstRow = 0;
  int32_t endRow = 0;
  std::vector<unsigned char> filtered;  // a filter byte and the row's RGBA bytes, per row
  std::vector<unsigned char> deflated;
  uLong adler = 1;
  uLong crc = 0;  // of "IDAT", the zlib header for the first strip, and the deflated bytes
  bool ok = false;
};

// Up: each byte less the byte above it, modulo 256; the first row is left as it is.
void FilterRows(const engine::Frame& image, Strip& s) {
  const int32_t w = image.Width();
  const size_t rowBytes = 1 + size_t{4} * static_cast<size_t>(w);
  s.filtered.resize(rowBytes * static_cast<size_t>(s.endRow - s.firstRow));
  unsigned char* out = s.filtered.data();
  for (int32_t y = s.firstRow; y < s.endRow; ++y) {
    const kv::Pixel8* row = image.Data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    *out++ = FilterUp;
    if (y == 0) {
      for (int32_t x = 0; x < w; ++x, out += 4)
        out[0] = row[x].red, out[1] = row[x].green, out[2] = row[x].blue, out[3] = row[x].alpha;
      continue;
    }
    const kv::Pixel8* above = row - w;
    for (int32_t x = 0; x < w; ++x, out += 4) {
      out[0] = static_cast<unsigned char>(row[x].red - above[x].red);
      out[1] = static_cast<unsigned char>(row[x].green - above[x].green);
      out[2] = static_cast<unsigned char>(row[x].blue - above[x].blue);
      out[3] = static_cast<unsigned char>(row[x].alpha - above[x].alpha);
    }
  }
}

void DeflateStrip(Strip& s, int level, bool last, const unsigned char* header) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // The bound covers a whole stream; a sync flush adds at most an empty stored block.
  s.deflated.resize(deflateBound(&z, s.filtered.size()) + 16);
  z.next_in = s.filtered.data();
  z.avail_in = static_cast<uInt>(s.filtered.size());
  z.next_out = s.deflated.data();
  z.avail_out = static_cast<uInt>(s.deflated.size());
  const int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  s.ok = last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  s.deflated.resize(z.total_out);
  deflateEnd(&z);
  s.adler = adler32_z(1, s.filtered.data(), s.filtered.size());
  s.crc = crc32_z(0, reinterpret_cast<const unsigned char*>("IDAT"), 4);
  if (header != nullptr) s.crc = crc32_z(s.crc, header, 2);
  s.crc = crc32_z(s.crc, s.deflated.data(), s.deflated.size());
  s.filtered = {};
}

}  // namespace

std::string EncodePngInStrips(const engine::Frame& image, std::vector<unsigned char>& out,
                              int level, int32_t threads) {
  if (image.Empty()) return "nothing to encode";
  level = std::clamp(level, 1, 9);
  if (threads <= 0) threads = UsableCores();
  const int32_t h = image.Height();
  const int32_t count = std::clamp(h / MinStripRows, 1, std::min(threads, 64));
  std::vector<Strip> strips(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    strips[static_cast<size_t>(i)].firstRow = static_cast<int32_t>(int64_t{h} * i / count);
    strips[static_cast<size_t>(i)].endRow = static_cast<int32_t>(int64_t{h} * (i + 1) / count);
  }
  unsigned char header[2];
  ZlibHeader(level, header);
  auto work = [&](int32_t i) {
    Strip& s = strips[static_cast<size_t>(i)];
    try {
      FilterRows(image, s);
      DeflateStrip(s, level, i == count - 1, i == 0 ? header : nullptr);
    } catch (const std::exception&) {
      s.ok = false;
    }
  };
  try {
    {
      std::vector<std::jthread> helpers;
      for (int32_t i = 1; i < count; ++i) helpers.emplace_back(work, i);
      work(0);
    }
    uLong adler = strips[0].adler;
    size_t total = 8 + 25 + 12;  // signature, IHDR, IEND
    for (size_t i = 0; i < strips.size(); ++i) {
      if (!strips[i].ok) return "the PNG encoder failed";
      if (i > 0)
        adler = adler32_combine(adler, strips[i].adler,
                                static_cast<z_off_t>((1 + size_t{4} * image.Width()) *
                                                     (strips[i].endRow - strips[i].firstRow)));
      total += 12 + strips[i].deflated.size();
    }
    out.clear();
    out.reserve(total + 6);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.insert(out.end(), signature, signature + 8);
    unsigned char ihdr[13] = {};
    PutU32(ihdr, static_cast<uint32_t>(image.Width()));
    PutU32(ihdr + 4, static_cast<uint32_t>(h));
    ihdr[8] = 8;  // bits a channel
    ihdr[9] = 6;  // RGBA
    AppendChunk(out, "IHDR", ihdr, sizeof ihdr);
    unsigned char trailer[4];
    PutU32(trailer, static_cast<uint32_t>(adler));
    for (size_t i = 0; i < strips.size(); ++i) {
      const Strip& s = strips[i];
      const bool first = i == 0, last = i + 1 == strips.size();
      const size_t size = s.deflated.size() + (first ? 2 : 0) + (last ? 4 : 0);
      AppendU32(out, static_cast<uint32_t>(size));
      out.insert(out.end(), {'I', 'D', 'A', 'T'});
      if (first) out.insert(out.end(), header, header + 2);
      out.insert(out.end(), s.deflated.begin(), s.deflated.end());
      uLong crc = s.crc;
      if (last) {
        out.insert(out.end(), trailer, trailer + 4);
        crc = crc32_z(crc, trailer, 4);
      }
      AppendU32(out, static_cast<uint32_t>(crc));
    }
    AppendChunk(out, "IEND", nullptr, 0);
    return {};
  } catch (const std::exception& e) {
    return std::string("the PNG encoder failed: ") + e.what();
  }
}

}  // namespace kvhost::serve
