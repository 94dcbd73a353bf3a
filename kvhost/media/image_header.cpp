// Each format's declared size, read from the fixed header fields the decoders themselves read
// first, so that a hostile size is seen before a decoder allocates for it. The parsers walk only
// headers and markers; they never touch pixel data.
#include "kvhost/media/image_header.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kvhost/core/text.h"

namespace kvhost::media {
namespace {

// Sequential reads over a ByteSource in blocks, for walks that visit most of a file (JPEG).
class Cursor {
 public:
  explicit Cursor(ByteSource& source) : source_(source), size_(source.Size()) {}
  uint64_t Size() const { return size_; }
  // The byte at `offset`; 0 past the end.
  uint8_t At(uint64_t offset) {
    if (offset >= size_) return 0;
    if (offset < start_ || offset >= start_ + block_.size()) {
      start_ = offset;
      block_.resize(std::min<uint64_t>(BlockSize, size_ - offset));
      block_.resize(source_.ReadAt(offset, block_.data(), block_.size()));
      if (block_.empty()) return 0;
    }
    return block_[offset - start_];
  }

 private:
  static constexpr size_t BlockSize = 64 * 1024;
  ByteSource& source_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::vector<uint8_t> block_;
};

// A fixed-size prefix of the file, zero-filled past its end.
template <size_t N>
std::array<uint8_t, N> Prefix(ByteSource& source, size_t& got) {
  std::array<uint8_t, N> bytes{};
  got = source.ReadAt(0, bytes.data(), N);
  return bytes;
}

// Products of header fields, saturated well before overflow.
uint64_t Product(std::initializer_list<uint64_t> factors) {
  constexpr uint64_t cap = uint64_t{1} << 62;
  uint64_t v = 1;
  for (uint64_t f : factors) {
    if (f != 0 && v > cap / f) return cap;
    v *= f;
  }
  return v;
}

uint32_t Le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }
int32_t LeInt32(const uint8_t* p) { return static_cast<int32_t>(Le32(p)); }
uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }

std::string ReadPng(ByteSource& source, DeclaredSize& out) {
  size_t got = 0;
  const auto b = Prefix<29>(source, got);
  // The signature, then IHDR first with its 13 bytes, as libpng insists.
  if (got < 29 || Be32(&b[8]) != 13 ||
      std::string_view(reinterpret_cast<const char*>(&b[12]), 4) != "IHDR")
    return "corrupt PNG header";
  out.width = Be32(&b[16]);
  out.height = Be32(&b[20]);
  const uint8_t depth = b[24], colourType = b[25];
  uint64_t stored = 0;  // samples a pixel in the file
  switch (colourType) {
    case 0: stored = out.channels = 1; break;
    case 2: stored = out.channels = 3; break;
    case 3: stored = 1, out.channels = 4; break;  // a palette with transparency becomes RGBA
    case 4: stored = out.channels = 2; break;
    case 6: stored = out.channels = 4; break;
    default: return "corrupt PNG header (colour type " + std::to_string(colourType) + ")";
  }
  out.sampleBytes = depth == 16 ? 2 : 1;
  // Deflate packs at most 1032 bytes into one (a 258-byte match in two one-bit codes).
  const uint64_t rowBytes = (Product({static_cast<uint64_t>(out.width), stored, depth}) + 7) / 8;
  out.minimumBytes = Product({rowBytes, static_cast<uint64_t>(out.height)}) / 1032;
  return {};
}

bool IsFrameMarker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

std::string ReadJpeg(ByteSource& source, DeclaredSize& out) {
  Cursor c(source);
  const uint64_t n = c.Size();
  const std::string corrupt = "truncated or corrupt JPEG data";
  if (n < 4 || c.At(0) != 0xFF || c.At(1) != 0xD8) return corrupt;
  bool frame = false;
  uint64_t i = 2;
  while (i + 1 < n) {
    if (c.At(i) != 0xFF) return corrupt;
    const uint8_t marker = c.At(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9) return frame ? std::string() : corrupt;
    if (marker == 0x01 || IsRestart(marker)) {  // no length
      i += 2;
      continue;
    }
    if (i + 3 >= n) return corrupt;
    const uint64_t length = (uint64_t{c.At(i + 2)} << 8) | c.At(i + 3);
    if (IsFrameMarker(marker) && !frame) {
      if (length < 8 || i + 9 >= n) return corrupt;
      out.height = (uint64_t{c.At(i + 5)} << 8) | c.At(i + 6);
      out.width = (uint64_t{c.At(i + 7)} << 8) | c.At(i + 8);
      out.channels = c.At(i + 9);
      out.sampleBytes = c.At(i + 4) > 8 ? 2 : 1;
      frame = true;
    }
    i += 2 + length;
    if (marker != 0xDA) continue;
    if (!frame) return corrupt;
    // Entropy-coded data: 0xFF is followed only by a stuffed 0 or a restart marker.
    while (i + 1 < n && !(c.At(i) == 0xFF && c.At(i + 1) != 0 && !IsRestart(c.At(i + 1)))) ++i;
  }
  return corrupt;
}

std::string ReadBmp(ByteSource& source, DeclaredSize& out) {
  size_t got = 0;
  const auto b = Prefix<34>(source, got);
  if (got < 26) return "corrupt BMP header";
  const uint32_t infoSize = Le32(&b[14]);
  int64_t height = 0;
  uint32_t bits = 0;
  if (infoSize == 12) {  // OS/2 core header: 16-bit sizes
    out.width = Le16(&b[18]);
    height = Le16(&b[20]);
    bits = Le16(&b[24]);
  } else {
    if (got < 30 || infoSize < 16) return "corrupt BMP header";
    out.width = LeInt32(&b[18]);
    height = LeInt32(&b[22]);  // negative: rows stored top down
    bits = Le16(&b[28]);
  }
  out.height = height < 0 ? -height : height;
  out.channels = bits == 32 ? 4 : 3;
  out.sampleBytes = 1;
  const uint32_t compression = infoSize == 12 ? 0 : Le32(&b[30]);
  if (compression == 0 || compression == 3) {  // rows stored plainly, each padded to 4 bytes
    const uint64_t width = static_cast<uint64_t>(std::max<int64_t>(out.width, 0));
    const uint64_t rowBytes = (Product({width, bits}) + 31) / 32 * 4;
    out.minimumBytes = Product({rowBytes, static_cast<uint64_t>(out.height)});
  }
  return {};
}

std::string ReadGif(ByteSource& source, DeclaredSize& out) {
  size_t got = 0;
  const auto b = Prefix<13>(source, got);
  if (got < 13) return "corrupt GIF header";
  // The decoder composes every frame onto a canvas of the logical screen's size.
  out.width = Le16(&b[6]);
  out.height = Le16(&b[8]);
  out.channels = 4;
  out.sampleBytes = 1;
  return {};
}

std::string ReadTarga(ByteSource& source, DeclaredSize& out) {
  size_t got = 0;
  const auto b = Prefix<18>(source, got);
  const uint8_t type = b[2], bits = b[16];
  if (got < 18 || !(type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11))
    return "corrupt Targa header";
  out.width = Le16(&b[12]);
  out.height = Le16(&b[14]);
  const bool grey = type == 3 || type == 11;
  out.channels = grey ? (bits == 16 ? 2 : 1) : (bits == 32 || bits == 16 ? 4 : 3);
  out.sampleBytes = 1;
  // Plain pixels, or run-length packets of at most 128 pixels, each a count and one pixel.
  const uint64_t pixels =
      Product({static_cast<uint64_t>(out.width), static_cast<uint64_t>(out.height)});
  const uint64_t pixelBytes = (bits + 7u) / 8u;
  out.minimumBytes =
      type < 9 ? Product({pixels, pixelBytes}) : Product({(pixels + 127) / 128, 1 + pixelBytes});
  return {};
}

// P1..P6 and PF/Pf: the magic, then width, height and (but for bitmaps) the maximum, separated
// by white space and comments running to the end of the line.
std::string ReadPnm(ByteSource& source, DeclaredSize& out) {
  size_t got = 0;
  const auto b = Prefix<1024>(source, got);
  const std::string corrupt = "corrupt PNM header";
  if (got < 3 || b[0] != 'P') return corrupt;
  const uint8_t kind = b[1];
  const bool bitmap = kind == '1' || kind == '4';
  const bool floating = kind == 'F' || kind == 'f';
  size_t i = 2;
  auto number = [&](int64_t& value) {
    while (i < got && (IsSpace(static_cast<char>(b[i])) || b[i] == '#')) {
      if (b[i] == '#')
        while (i < got && b[i] != '\n' && b[i] != '\r') ++i;
      else
        ++i;
    }
    const size_t first = i;
    value = 0;
    while (i < got && std::isdigit(b[i]) && i - first < 12) value = value * 10 + (b[i++] - '0');
    return i > first && (i >= got || !std::isdigit(b[i]));
  };
  int64_t maximum = 1;
  if (!number(out.width) || !number(out.height)) return corrupt;
  if (!bitmap && !floating && !number(maximum)) return corrupt;
  out.channels = (kind == '3' || kind == '6' || kind == 'F') ? 3 : 1;
  out.sampleBytes = floating ? 4 : (maximum > 255 ? 2 : 1);
  const uint64_t w = static_cast<uint64_t>(out.width), h = static_cast<uint64_t>(out.height);
  const uint64_t samples = Product({w, h, static_cast<uint64_t>(out.channels)});
  if (kind == '4')
    out.minimumBytes = Product({(w + 7) / 8, h});
  else if (kind == '1' || kind == '2' || kind == '3')  // text: a digit at least for each
    out.minimumBytes = samples;
  else
    out.minimumBytes = Product({samples, static_cast<uint64_t>(out.sampleBytes)});
  return {};
}

// DPX: the file header (magic, where the image data starts) and the image information header
// (element count, size, the first element's descriptor, depth, packing, encoding and data
// offset), in the byte order the magic tells. The first element is the image read.
std::string ReadDpx(ByteSource& source, DeclaredSize& out) {
  size_t got = 0;
  const auto b = Prefix<832>(source, got);
  const std::string corrupt = "corrupt DPX header";
  if (got < 832) return corrupt;
  const bool big = b[0] == 'S';
  auto u16 = [&](size_t at) { return big ? Be16(&b[at]) : Le16(&b[at]); };
  auto u32 = [&](size_t at) { return big ? Be32(&b[at]) : Le32(&b[at]); };
  // The reader takes the user data whole before anything else: the format holds it to 1 MB,
  // and it cannot be longer than the file.
  const uint32_t userBytes = u32(32);
  if (userBytes != 0xFFFFFFFFu && (userBytes > (uint32_t{1} << 20) || userBytes > source.Size()))
    return corrupt + " (" + std::to_string(userBytes) +
           " bytes of user data: at most 1 MB, within the file)";
  const uint32_t elements = u16(770);
  if (elements < 1 || elements > 8) return corrupt;
  out.width = u32(772);
  out.height = u32(776);
  const uint8_t descriptor = b[800], bits = b[803];
  const uint32_t packing = u16(804), encoding = u16(806);
  if (bits != 1 && bits != 8 && bits != 10 && bits != 12 && bits != 16 && bits != 32 && bits != 64)
    return corrupt + " (" + std::to_string(bits) + " bits a sample)";
  // Samples a pixel by descriptor: single components, RGB(A), the Y'CbCr layouts (4:2:2 at two
  // a pixel), and the user-defined 2 to 8 components.
  uint32_t channels = 0;
  if (descriptor <= 9) channels = 1;
  if (descriptor == 50 || descriptor == 102) channels = 3;
  if (descriptor == 51 || descriptor == 52 || descriptor == 103) channels = 4;
  if (descriptor == 100) channels = 2;
  if (descriptor == 101) channels = 3;
  if (descriptor >= 150 && descriptor <= 156) channels = descriptor - 148u;
  out.channels = static_cast<int32_t>(channels);
  out.sampleBytes = bits <= 8 ? 1 : bits <= 16 ? 2 : bits / 8;
  if (encoding != 0) return {};  // run-length data has no lower bound
  // The data starts at the element's offset (the file header's when the element gives none) and
  // holds every sample: filled 10-bit packs three in a 32-bit word, filled 12-bit one in 16
  // bits, everything else is as deep as its bits (rows may be padded, never shorter).
  const uint64_t offset = u32(808) != 0 && u32(808) != 0xFFFFFFFFu ? u32(808) : u32(4);
  const uint64_t samples = Product({static_cast<uint64_t>(out.width),
                                    static_cast<uint64_t>(out.height), std::max(channels, 1u)});
  uint64_t dataBytes = 0;
  if (packing != 0 && bits == 10)
    dataBytes = Product({(samples + 2) / 3, 4});
  else if (packing != 0 && bits == 12)
    dataBytes = Product({samples, 2});
  else
    dataBytes = (Product({samples, bits}) + 7) / 8;
  out.minimumBytes = std::min<uint64_t>(offset + dataBytes, uint64_t{1} << 62);
  return {};
}

// TIFF: the first directory's entries, in either byte order, classic or BigTIFF. Tiles may be
// larger than the image, so their size is declared too; strips never are (the library clamps
// them to the image's rows).
class TiffDirectory {
 public:
  explicit TiffDirectory(ByteSource& source) : bytes_(source) {}

  std::string Read(DeclaredSize& out) {
    if (bytes_.Size() < 16) return corrupt_;
    big_ = bytes_.At(0) == 'M';
    const bool bigTiff = Unsigned(2, 2) == 43;
    const uint64_t entrySize = bigTiff ? 20 : 12, countSize = bigTiff ? 8 : 2;
    const uint64_t directory = bigTiff ? Unsigned(8, 8) : Unsigned(4, 4);
    if (directory > bytes_.Size() || countSize > bytes_.Size() - directory) return corrupt_;
    const uint64_t entries = Unsigned(directory, countSize);
    if (entries > (bytes_.Size() - directory - countSize) / entrySize) return corrupt_;
    uint64_t values[324] = {};
    bool present[324] = {};
    for (uint64_t k = 0; k < entries; ++k) {
      const uint64_t e = directory + countSize + k * entrySize;
      const uint32_t tag = static_cast<uint32_t>(Unsigned(e, 2));
      // The first of each tag counts, as the library takes it, and each is looked up once.
      if (tag >= std::size(values) || present[tag]) continue;
      const uint32_t type = static_cast<uint32_t>(Unsigned(e + 2, 2));
      const uint64_t count = Unsigned(e + 4, bigTiff ? 8 : 4);
      const uint64_t field = e + (bigTiff ? 12 : 8), fieldSize = bigTiff ? 8 : 4;
      const uint64_t width = type == 3    ? 2
                             : type == 4  ? 4
                             : type == 16 ? 8
                                          : 0;  // SHORT LONG LONG8
      if (width == 0 || count == 0) continue;
      // The first value: in the entry when all of them fit there, else where it points.
      uint64_t at = field;
      if (count > fieldSize / width) at = Unsigned(field, fieldSize);
      if (at > bytes_.Size() || width > bytes_.Size() - at) return corrupt_;
      values[tag] = Unsigned(at, width);
      present[tag] = true;
    }
    if (!present[256] || !present[257]) return corrupt_;
    out.width = static_cast<int64_t>(std::min<uint64_t>(values[256], uint64_t{1} << 40));
    out.height = static_cast<int64_t>(std::min<uint64_t>(values[257], uint64_t{1} << 40));
    const uint64_t samples = present[277] ? std::min<uint64_t>(values[277], 1 << 16) : 1;
    const bool palette = present[262] && values[262] == 3;
    out.channels = static_cast<int32_t>(palette ? 3 : samples);
    const uint64_t bits = present[258] ? std::min<uint64_t>(values[258], 64) : 1;
    out.sampleBytes = static_cast<int32_t>((bits + 7) / 8);
    if (!present[259] || values[259] == 1) {  // stored without compression
      const uint64_t rowBytes =
          (Product({static_cast<uint64_t>(out.width), samples, bits}) + 7) / 8;
      out.minimumBytes = Product({rowBytes, static_cast<uint64_t>(out.height)});
    }
    if (present[322] || present[323]) {
      out.blockWidth = static_cast<int64_t>(std::min<uint64_t>(values[322], uint64_t{1} << 32));
      out.blockHeight = static_cast<int64_t>(std::min<uint64_t>(values[323], uint64_t{1} << 32));
      out.blockBytes = static_cast<int64_t>(
          Product({static_cast<uint64_t>(out.blockWidth), static_cast<uint64_t>(out.blockHeight),
                   static_cast<uint64_t>(out.channels), static_cast<uint64_t>(out.sampleBytes)}));
    }
    return {};
  }

 private:
  uint64_t Unsigned(uint64_t at, uint64_t size) {
    uint64_t v = 0;
    for (uint64_t k = 0; k < size; ++k) {
      const uint64_t b = at + k < bytes_.Size() ? bytes_.At(at + k) : 0;
      v |= big_ ? b << (8 * (size - 1 - k)) : b << (8 * k);
    }
    return v;
  }

  Cursor bytes_;
  bool big_ = false;
  const std::string corrupt_ = "corrupt TIFF header";
};

// OpenEXR: a version field, then one header per part, each a list of attributes
// (name, type, size, value) ended by an empty name; a multi-part file ends its list of headers
// with an empty header.
class ExrHeaders {
 public:
  explicit ExrHeaders(ByteSource& source) : bytes_(source) {}

  std::string Read(DeclaredSize& out) {
    if (bytes_.Size() < 8) return corrupt_;
    const uint32_t flags =
        (uint32_t{bytes_.At(5)} | uint32_t{bytes_.At(6)} << 8 | uint32_t{bytes_.At(7)} << 16);
    if (flags & 0x08) return "deep images are not supported";
    const bool tiledSinglePart = flags & 0x02, multiPart = flags & 0x10;
    uint64_t at = 8;
    for (int part = 0;; ++part) {
      Part p;
      p.tiled = tiledSinglePart;
      bool empty = true;
      if (std::string e = ReadPart(at, p, empty); !e.empty()) return e;
      if (empty) {
        if (part == 0) return corrupt_;
        break;
      }
      if (p.deep) return "deep images are not supported";
      if (std::string e = Account(p, part == 0, out); !e.empty()) return e;
      if (!multiPart) break;
      if (part > 1024) return corrupt_;
    }
    return {};
  }

 private:
  struct Part {
    bool haveWindow = false, tiled = false, deep = false;
    int64_t width = 0, height = 0;
    int32_t channels = 0, sampleBytes = 0, pixelBytes = 0;
    int64_t tileWidth = 0, tileHeight = 0;
    int32_t linesPerChunk = 1;
  };

  // A NUL-ended string of at most `limit` bytes, starting at `at`.
  bool Text(uint64_t& at, std::string& text, size_t limit) {
    text.clear();
    while (at < bytes_.Size()) {
      const char ch = static_cast<char>(bytes_.At(at++));
      if (ch == '\0') return true;
      if (text.size() == limit) return false;
      text.push_back(ch);
    }
    return false;
  }

  std::string ReadPart(uint64_t& at, Part& p, bool& empty) {
    std::string name, type;
    for (;;) {
      if (!Text(at, name, 255)) return corrupt_;
      if (name.empty()) return {};
      empty = false;
      if (!Text(at, type, 255) || at + 4 > bytes_.Size()) return corrupt_;
      uint8_t sizeBytes[4];
      for (uint8_t& b : sizeBytes) b = bytes_.At(at++);
      const int32_t size = LeInt32(sizeBytes);
      if (size < 0 || at + static_cast<uint64_t>(size) > bytes_.Size()) return corrupt_;
      // Only the attributes that size the decoder's buffers are read; the largest is a short
      // channel list, so a bounded copy serves them all.
      const bool wanted = name == "dataWindow" || name == "channels" || name == "tiles" ||
                          name == "compression" || name == "type";
      if (wanted) {
        if (size > 64 * 1024) return corrupt_;
        std::vector<uint8_t> v(static_cast<size_t>(size));
        for (size_t k = 0; k < v.size(); ++k) v[k] = bytes_.At(at + k);
        if (std::string e = Attribute(name, v, p); !e.empty()) return e;
      }
      at += static_cast<uint64_t>(size);
    }
  }

  std::string Attribute(const std::string& name, const std::vector<uint8_t>& v, Part& p) {
    if (name == "dataWindow") {
      if (v.size() != 16) return corrupt_;
      p.width = int64_t{LeInt32(&v[8])} - LeInt32(&v[0]) + 1;
      p.height = int64_t{LeInt32(&v[12])} - LeInt32(&v[4]) + 1;
      p.haveWindow = true;
    } else if (name == "channels") {
      // name, pixel type (0 uint, 1 half, 2 float), linear flag, 3 reserved, x and y sampling
      size_t i = 0;
      while (i < v.size() && v[i] != 0) {
        while (i < v.size() && v[i] != 0) ++i;
        if (i + 17 > v.size()) return corrupt_;
        const uint32_t pixelType = Le32(&v[i + 1]);
        const int32_t bytes = pixelType == 1 ? 2 : 4;
        ++p.channels;
        p.pixelBytes += bytes;
        p.sampleBytes = std::max(p.sampleBytes, bytes);
        i += 17;
      }
    } else if (name == "tiles") {
      if (v.size() != 9) return corrupt_;
      p.tileWidth = Le32(&v[0]);
      p.tileHeight = Le32(&v[4]);
    } else if (name == "compression") {
      if (v.size() != 1) return corrupt_;
      // Rows a chunk holds, by compression: none, RLE, ZIPS 1; ZIP, PXR24 16; PIZ, B44(A),
      // DWAA 32; DWAB 256.
      static constexpr int32_t lines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
      if (v[0] >= std::size(lines)) return "unknown OpenEXR compression " + std::to_string(v[0]);
      p.linesPerChunk = lines[v[0]];
    } else if (name == "type") {
      const std::string t(v.begin(), std::find(v.begin(), v.end(), 0));
      p.tiled = t == "tiledimage";
      p.deep = t.find("deep") != std::string::npos;
    }
    return {};
  }

  // The first part is the image read; every part sizes the decoder's buffers when opened.
  std::string Account(const Part& p, bool first, DeclaredSize& out) {
    if (!p.haveWindow || p.width <= 0 || p.height <= 0 || p.channels == 0) return corrupt_;
    // The library sizes its buffers for whole chunks even where the image has fewer rows.
    const int64_t blockWidth = p.tiled ? p.tileWidth : p.width;
    const int64_t blockHeight = p.tiled ? p.tileHeight : p.linesPerChunk;
    const int64_t block = static_cast<int64_t>(
        Product({static_cast<uint64_t>(blockWidth), static_cast<uint64_t>(blockHeight),
                 static_cast<uint64_t>(p.pixelBytes)}));
    if (first) {
      out.width = p.width;
      out.height = p.height;
      out.channels = p.channels;
      out.sampleBytes = p.sampleBytes;
    } else {
      out.width = std::max(out.width, p.width);
      out.height = std::max(out.height, p.height);
      out.channels = std::max(out.channels, p.channels);
    }
    if (block > out.blockBytes) {
      out.blockBytes = block;
      out.blockWidth = blockWidth;
      out.blockHeight = blockHeight;
    }
    return {};
  }

  Cursor bytes_;
  const std::string corrupt_ = "corrupt OpenEXR header";
};

}  // namespace

std::optional<ImageFormat> FormatOf(ByteSource& bytes, std::string_view extension) {
  size_t got = 0;
  const auto b = Prefix<8>(bytes, got);
  const std::string_view head(reinterpret_cast<const char*>(b.data()), got);
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts("\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
    return ImageFormat::Tiff;
  if (starts("\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
  if (starts("SDPX") || starts("XPDS")) return ImageFormat::Dpx;
  if (starts("BM")) return ImageFormat::Bmp;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  if (got >= 3 && b[0] == 'P' && std::strchr("123456Ff", b[1]) != nullptr && b[1] != 0 &&
      IsSpace(static_cast<char>(b[2])))
    return ImageFormat::Pnm;
  const std::string ext = AsciiLower(extension);
  if (ext == ".tga" || ext == ".tpic") return ImageFormat::Targa;
  return std::nullopt;
}

const char* ReaderName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::OpenExr: return "openexr";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Targa: return "targa";
    case ImageFormat::Pnm: return "pnm";
    case ImageFormat::Dpx: return "dpx";
  }
  return "";
}

std::string ReadDeclaredSize(ImageFormat format, ByteSource& bytes, DeclaredSize& out) {
  out = DeclaredSize{};
  std::string e;
  switch (format) {
    case ImageFormat::Png: e = ReadPng(bytes, out); break;
    case ImageFormat::Jpeg: e = ReadJpeg(bytes, out); break;
    case ImageFormat::OpenExr: e = ExrHeaders(bytes).Read(out); break;
    case ImageFormat::Bmp: e = ReadBmp(bytes, out); break;
    case ImageFormat::Gif: e = ReadGif(bytes, out); break;
    case ImageFormat::Targa: e = ReadTarga(bytes, out); break;
    case ImageFormat::Pnm: e = ReadPnm(bytes, out); break;
    case ImageFormat::Tiff: e = TiffDirectory(bytes).Read(out); break;
    case ImageFormat::Dpx: e = ReadDpx(bytes, out); break;
  }
  return e;
}

}  // namespace kvhost::media
