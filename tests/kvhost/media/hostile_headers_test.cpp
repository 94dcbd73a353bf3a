// Files whose headers declare more than they carry, read in a child process under an
// address-space limit: a hostile size must be refused with one line naming it and the limit,
// before any decoder allocates for it; sizes within the limits that lie about their data must
// stay within the reading budget. The committed inputs in tests/fixtures/hostile (the first of
// them found by fuzzing) are read the same way.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kvhost/media/image_io.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::media {
namespace {

using HostileHeaders = testing::ScratchDir;

std::string Le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v) + Le16(v >> 16); }
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc32(type + data));
}

// A valid signature and IHDR, then one row's worth of compressed data.
std::string Png(uint32_t width, uint32_t height) {
  const std::string header = Be32(width) + Be32(height) + std::string("\x08\x06\0\0\0", 5);
  return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", header) +
         PngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         PngChunk("IEND", "");
}

// Little-endian TIFF with one directory of SHORT/LONG entries, each one value.
std::string Tiff(std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::sort(entries.begin(), entries.end());
  std::string d = Le16(static_cast<uint32_t>(entries.size()));
  for (auto [tag, type, value] : entries)
    d += Le16(tag) + Le16(type) + Le32(1) + (type == 3 ? Le16(value) + Le16(0) : Le32(value));
  return std::string("II*\0", 4) + Le32(8) + d + Le32(0) + std::string(16, '\0');
}

// Grey 8-bit, one strip or one tile at byte 8 + the directory.
std::string TiffImage(uint32_t width, uint32_t height, uint32_t tileWidth = 0,
                      uint32_t tileHeight = 0) {
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> e = {
      {256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {277, 3, 1}};
  const uint32_t data = 8 + 2 + 10 * 12 + 4;
  if (tileWidth)
    e.insert(e.end(), {{322, 4, tileWidth}, {323, 4, tileHeight}, {324, 4, data}, {325, 4, 16}});
  else
    e.insert(e.end(), {{273, 4, data}, {278, 4, height}, {279, 4, 16}, {284, 3, 1}});
  return Tiff(e);
}

std::string ExrAttribute(const std::string& name, const std::string& type,
                         const std::string& value) {
  return name + '\0' + type + '\0' + Le32(static_cast<uint32_t>(value.size())) + value;
}

// One part (or two, the second with its own window) of float channels named A, B, ...
std::string Exr(int32_t xMax, int32_t yMax, int channels = 1, char compression = 0,
                uint32_t tileSide = 0, int32_t secondYMax = -1) {
  std::string list;
  for (int c = 0; c < channels; ++c)
    list += std::string(1, static_cast<char>('A' + c)) + '\0' + Le32(2) + std::string(4, '\0') +
            Le32(1) + Le32(1);
  list += '\0';
  auto part = [&](int32_t yEnd, const char* name) {
    std::string h =
        ExrAttribute("channels", "chlist", list) +
        ExrAttribute("compression", "compression", std::string(1, compression)) +
        ExrAttribute("dataWindow", "box2i", Le32(0) + Le32(0) + Le32(xMax) + Le32(yEnd)) +
        ExrAttribute("displayWindow", "box2i", std::string(16, '\0')) +
        ExrAttribute("lineOrder", "lineOrder", std::string(1, '\0')) +
        ExrAttribute("pixelAspectRatio", "float", Le32(0x3f800000)) +
        ExrAttribute("screenWindowCenter", "v2f", std::string(8, '\0')) +
        ExrAttribute("screenWindowWidth", "float", Le32(0x3f800000));
    if (tileSide) h += ExrAttribute("tiles", "tiledesc", Le32(tileSide) + Le32(tileSide) + '\0');
    if (name)
      h += ExrAttribute("name", "string", name) +
           ExrAttribute("type", "string", tileSide ? "tiledimage" : "scanlineimage") +
           ExrAttribute("chunkCount", "int", Le32(1));
    return h + '\0';
  };
  const bool multi = secondYMax >= 0;
  const uint32_t flags = (tileSide && !multi ? 0x200 : 0) | (multi ? 0x1000 : 0);
  std::string file = "\x76\x2f\x31\x01" + Le32(2 | flags);
  file += multi ? part(yMax, "first") + part(secondYMax, "second") + '\0' : part(yMax, nullptr);
  return file + std::string(32, '\0');
}

// SOI, a frame header, a scan's header and one byte of data, EOI.
std::string Jpeg(uint16_t width, uint16_t height, bool progressive) {
  std::string sof =
      std::string("\xff") + (progressive ? '\xc2' : '\xc0') + std::string("\0\x11\x08", 3);
  sof += {static_cast<char>(height >> 8), static_cast<char>(height), static_cast<char>(width >> 8),
          static_cast<char>(width)};
  sof += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  const std::string sos("\xff\xda\x00\x0c\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00", 14);
  return std::string("\xff\xd8", 2) + sof + sos + std::string("\x00\xff\xd9", 3);
}

// A real progressive JPEG (with the tables its decoder needs) whose frame header then
// claims another size.
std::string ProgressiveJpeg(const std::string& scratch, uint16_t width, uint16_t height) {
  auto out = OIIO::ImageOutput::create(scratch);
  OIIO::ImageSpec layout(16, 16, 3, OIIO::TypeDesc::UINT8);
  layout.attribute("jpeg:progressive", 1);
  std::vector<uint8_t> pixels(16 * 16 * 3, 128);
  if (!out || !out->open(scratch, layout) ||
      !out->write_image(OIIO::TypeDesc::UINT8, pixels.data()))
    return {};
  out->close();
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  const size_t sof = bytes.find("\xff\xc2");
  if (sof == std::string::npos) return {};
  bytes.replace(sof + 5, 4,
                {static_cast<char>(height >> 8), static_cast<char>(height),
                 static_cast<char>(width >> 8), static_cast<char>(width)});
  return bytes;
}

// A logical screen of the given size, two colours, one 1x1 frame.
std::string Gif(uint16_t width, uint16_t height) {
  return "GIF89a" + Le16(width) + Le16(height) + std::string("\x80\0\0\0\0\0\xff\xff\xff,", 10) +
         Le16(0) + Le16(0) + Le16(1) + Le16(1) + std::string("\0\x02\x02\x44\x01\0;", 7);
}

std::string Targa(uint16_t width, uint16_t height, bool rle) {
  return std::string("\0\0", 2) + (rle ? '\x0a' : '\x02') + std::string(9, '\0') + Le16(width) +
         Le16(height) + std::string("\x20\x08", 2) + std::string(16, '\0');
}

// A DPX file header and image information header for one element whose data starts at byte
// 2048, then `data` bytes of it; big-endian ("SDPX") or little-endian ("XPDS").
std::string Dpx(uint32_t width, uint32_t height, uint8_t descriptor, uint8_t bits, uint16_t packing,
                size_t data, bool big = false, uint16_t encoding = 0) {
  auto u16 = [&](uint32_t v) {
    return big ? std::string{static_cast<char>(v >> 8), static_cast<char>(v)} : Le16(v);
  };
  auto u32 = [&](uint32_t v) { return big ? Be32(v) : Le32(v); };
  std::string h(2048, '\0');
  auto put = [&](size_t at, const std::string& bytes) { h.replace(at, bytes.size(), bytes); };
  put(0, big ? "SDPX" : "XPDS");
  put(4, u32(2048));
  put(8, "V2.0");
  put(16, u32(static_cast<uint32_t>(2048 + data)));
  put(24, u32(1664));
  put(770, u16(1));
  put(772, u32(width));
  put(776, u32(height));
  put(800, std::string{static_cast<char>(descriptor), 0, 0, static_cast<char>(bits)});
  put(804, u16(packing) + u16(encoding) + u32(2048));
  return h + std::string(data, '\0');
}

struct Outcome {
  std::string line;
  int64_t peakKb = -1;
  int64_t ms = -1;
};

// One child reads `paths` in turn with `headroomMb` of address space beyond its warm start;
// with upload limits, from memory as the preview does. A read the child did not finish leaves
// its outcome and those after it empty.
std::vector<Outcome> ReadInChild(const std::vector<std::string>& paths, int64_t headroomMb,
                                 const ReadLimits* upload = nullptr) {
  std::string command = std::string(READ_UNDER_LIMIT_PATH) + " " + std::to_string(headroomMb);
  if (upload)
    command +=
        " --upload " + std::to_string(upload->maxSide) + " " + std::to_string(upload->maxPixels);
  for (const std::string& p : paths) command += " '" + p + "'";
  std::vector<Outcome> outcomes(paths.size());
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return outcomes;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) text.append(buffer, n);
  // A crash or a sanitizer's report ends the child early and shows in its status.
  EXPECT_EQ(::pclose(child), 0) << command;
  std::istringstream lines(text);
  for (Outcome& o : outcomes) {
    std::string peak, ms;
    if (!std::getline(lines, o.line) || !std::getline(lines, peak) || !std::getline(lines, ms))
      break;
    o.peakKb = std::atoll(peak.c_str() + std::strlen("peak_kb "));
    o.ms = std::atoll(ms.c_str() + std::strlen("ms "));
  }
  return outcomes;
}

// Under the sanitizers, shadow memory and freed-memory quarantines dwarf a decoder's own; a
// refusal, which allocates nothing, is measurable still.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool DecodingIsMeasurable = false;
#else
constexpr bool DecodingIsMeasurable = true;
#endif

constexpr int64_t RefusalHeadroomMb = 64;
// What a refusal may add to the child's resident memory.
constexpr int64_t RefusalPeakKb = 16 * 1024;

TEST_F(HostileHeaders, AreRefusedBeforeAnyDecoderAllocates) {
  const std::string tooLarge = " pixels: too large (at most 29999 per side and 67108864 pixels)";
  struct Case {
    const char* file;
    std::string bytes;  // empty: the committed fixture of that name
    std::string says;
  } cases[] = {
      {"bmp_rle_huge_width.bmp", "", "declares 1057128448x2" + tooLarge},
      {"square.png", Png(29999, 29999), "declares 29999x29999" + tooLarge},
      {"tiny_stream.png", Png(8192, 8192),
       "declares 8192x8192 pixels, which take at least 260111 bytes; the data has 66 (truncated)"},
      {"huge_tiles.tif", TiffImage(1, 1, 65536, 65536),
       "declares tiles or chunks of 65536x65536 pixels, 4096 MB each: too large (at most 32 MB)"},
      {"huge_strip.tif", TiffImage(1 << 20, 1 << 20), "declares 1048576x1048576" + tooLarge},
      {"short_strip.tif", TiffImage(8192, 8192),
       "declares 8192x8192 pixels, which take at least 67108864 bytes; the data has 150 "
       "(truncated)"},
      {"window.exr", Exr(65535, 1 << 30), "declares 65536x1073741825" + tooLarge},
      {"tiles.exr", Exr(0, 0, 1, 0, 1 << 16),
       "declares tiles or chunks of 65536x65536 pixels, 16384 MB each: too large (at most 32 MB)"},
      {"chunks.exr", Exr(29998, 1, 16, 9),
       "declares tiles or chunks of 29999x256 pixels, 469 MB each: too large (at most 32 MB)"},
      {"channels.exr", Exr(15, 15, 20),
       "declares 20 channels: unsupported channel count (at most 16)"},
      {"second_part.exr", Exr(15, 15, 1, 0, 0, 1 << 29), "declares 16x536870913" + tooLarge},
      {"frame.jpg", Jpeg(65500, 65500, false), "declares 65500x65500" + tooLarge},
      {"progressive.jpg", Jpeg(65500, 65500, true), "declares 65500x65500" + tooLarge},
      {"screen.gif", Gif(65535, 65535), "declares 65535x65535" + tooLarge},
      {"plain.tga", Targa(65535, 65535, false), "declares 65535x65535" + tooLarge},
      {"rle.tga", Targa(8192, 8192, true),
       "declares 8192x8192 pixels, which take at least 2621440 bytes; the data has 34 "
       "(truncated)"},
      {"huge.ppm", "P6\n65535 65535\n255\n" + std::string(16, '\0'),
       "declares 65535x65535" + tooLarge},
      {"tiny.ppm", "P6\n# a comment\n8192 8192\n65535\n" + std::string(16, '\0'),
       "declares 8192x8192 pixels, which take at least 402653184 bytes; the data has 47 "
       "(truncated)"},
      {"huge.pfm", "PF\n8192 8192\n-1.0\n" + std::string(16, '\0'),
       "declares 8192x8192 pixels, which take at least 805306368 bytes; the data has 34 "
       "(truncated)"},
      {"huge.dpx", Dpx(100000, 100000, 50, 10, 1, 16), "declares 100000x100000" + tooLarge},
      {"undefined.dpx", Dpx(0xFFFFFFFF, 0xFFFFFFFF, 50, 8, 0, 16, true),
       "declares 4294967295x4294967295" + tooLarge},
      // Three 10-bit samples to a 32-bit word: 8192 x 8192 x 3 / 3 x 4 bytes after the header.
      {"filled10.dpx", Dpx(8192, 8192, 50, 10, 1, 16),
       "declares 8192x8192 pixels, which take at least 268437504 bytes; the data has 2064 "
       "(truncated)"},
      {"rgba16.dpx", Dpx(4096, 4096, 51, 16, 1, 16, true),
       "declares 4096x4096 pixels, which take at least 134219776 bytes; the data has 2064 "
       "(truncated)"},
      {"packed12.dpx", Dpx(4096, 4096, 6, 12, 0, 16),
       "declares 4096x4096 pixels, which take at least 25167872 bytes; the data has 2064 "
       "(truncated)"},
      {"depth.dpx", Dpx(64, 64, 50, 7, 1, 64), "corrupt DPX header (7 bits a sample)"},
      {"short.dpx", Dpx(64, 64, 50, 8, 1, 0).substr(0, 600), "corrupt DPX header"},
      // User data the reader would take whole: 2.4 GB of it in a 2 KB file.
      {"user_data.dpx", Dpx(4, 2, 50, 10, 1, 32).replace(32, 4, Le32(0x99000000u)),
       "corrupt DPX header (2566914048 bytes of user data: at most 1 MB, within the file)"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    paths.push_back(VIZOREL_SOURCE_DIR "/tests/fixtures/hostile/" + std::string(c.file));
    if (!c.bytes.empty()) {
      WriteBytes(c.file, c.bytes);
      paths.back() = Path(c.file);
    }
  }
  const std::vector<Outcome> outcomes = ReadInChild(paths, RefusalHeadroomMb);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(outcomes[i].line, paths[i] + ": " + cases[i].says);
    EXPECT_GE(outcomes[i].peakKb, 0);
    EXPECT_LE(outcomes[i].peakKb, RefusalPeakKb);
    RecordProperty(cases[i].file, std::to_string(outcomes[i].ms) + " ms, " +
                                      std::to_string(outcomes[i].peakKb) + " KB");
  }
}

TEST_F(HostileHeaders, AreRefusedAsUploadsToo) {
  WriteBytes("screen.gif", Gif(20000, 20000));
  const ReadLimits upload = UploadLimits;
  const std::vector<Outcome> outcomes = ReadInChild(
      {VIZOREL_SOURCE_DIR "/tests/fixtures/hostile/bmp_rle_huge_width.bmp", Path("screen.gif")},
      RefusalHeadroomMb, &upload);
  const std::string limit = " pixels: too large (at most 16384 per side and 33554432 pixels)";
  EXPECT_EQ(outcomes[0].line, "declares 1057128448x2" + limit);
  EXPECT_EQ(outcomes[1].line, "declares 20000x20000" + limit);
  for (const Outcome& o : outcomes) {
    EXPECT_GE(o.peakKb, 0);
    EXPECT_LE(o.peakKb, RefusalPeakKb);
  }
}

// Sizes within the limits whose data is missing: the decoders whose open allocates for the
// declared size (a GIF's canvas, a progressive JPEG's coefficients) and one whose strip claims
// gigabytes run, fail, and stay within the budget of that size.
TEST_F(HostileHeaders, LyingSizesWithinTheLimitsStayWithinTheBudget) {
  // Decoding 8192x8192 pictures under a sanitizer takes minutes, and its memory says nothing.
  if (!DecodingIsMeasurable) GTEST_SKIP() << "decoding is not measurable under a sanitizer";
  std::string strip = TiffImage(8192, 8192);
  strip.replace(8 + 2 + 8 * 12 + 8, 4, Le32(0xFFFFFF00));  // StripByteCounts
  strip.replace(8 + 2 + 3 * 12 + 8, 2, Le16(8));           // Compression: deflate
  struct Case {
    const char* file;
    std::string bytes;
  } cases[] = {
      {"screen.gif", Gif(8192, 8192)},
      {"progressive.jpg", ProgressiveJpeg(Path("small.jpg"), 8192, 8192)},
      {"strip.tif", strip},
      // Run-length DPX data has no lower bound on its size.
      {"rle.dpx", Dpx(8192, 8192, 50, 10, 1, 16, false, 1)},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    WriteBytes(c.file, c.bytes);
    paths.push_back(Path(c.file));
  }
  const int64_t budgetMb = ReadBudgetBytes(int64_t{8192} * 8192) >> 20;
  const std::vector<Outcome> outcomes = ReadInChild(paths, budgetMb);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    // libjpeg fills what a scan lacks with grey, so the JPEG may even read.
    const std::string& line = outcomes[i].line;
    EXPECT_TRUE(line.rfind(paths[i] + ": ", 0) == 0 || line == "read 8192x8192") << line;
    EXPECT_EQ(line.find("out of memory"), std::string::npos) << line;
    EXPECT_GE(outcomes[i].peakKb, 0);
    EXPECT_LE(outcomes[i].peakKb, budgetMb * 1024);
    RecordProperty(cases[i].file, std::to_string(outcomes[i].ms) + " ms, " +
                                      std::to_string(outcomes[i].peakKb) + " KB");
  }
}

// Every kept input gets one line within the budget of the largest frame a file may have.
TEST_F(HostileHeaders, KeptFindingsGetOneLineWithinTheBudget) {
  std::vector<std::string> paths;
  for (const auto& entry :
       std::filesystem::directory_iterator(VIZOREL_SOURCE_DIR "/tests/fixtures/hostile"))
    paths.push_back(entry.path().string());
  const int64_t budgetMb = ReadBudgetBytes(MaxImagePixels) >> 20;
  const std::vector<Outcome> outcomes = ReadInChild(paths, budgetMb);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_FALSE(outcomes[i].line.empty());
    EXPECT_EQ(outcomes[i].line.find("out of memory"), std::string::npos) << outcomes[i].line;
    EXPECT_GE(outcomes[i].peakKb, 0);
    if (DecodingIsMeasurable) {
      EXPECT_LE(outcomes[i].peakKb, budgetMb * 1024);
    }
  }
}

}  // namespace
}  // namespace kvhost::media
