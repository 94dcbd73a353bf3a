// Reading and writing still images through OpenImageIO; converting samples to and from the
// effect's straight 8-bit ARGB. The size a file declares is checked (image_header.h) before any
// decoder sees it, again on the library's own header, and pixels arrive in bands, so a read
// holds little beyond the frame. Writes go to a temporary name through a file that keeps every
// failed write, then are renamed. The only place that reads images through OpenImageIO.
#include "kvhost/tool/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "kvhost/engine/sample_depth.h"
#include "kvhost/engine/whole_file.h"
#include "kvhost/tool/image_header.h"

namespace fs = std::filesystem;

namespace kvhost::tool {

namespace {

struct ChannelMap {
  int red, green, blue, alpha;  // -1 when absent
};

}  // namespace

// How a file stored its samples, and the samples themselves where 8 bits lose them: the grey or
// red, green and blue channels, then alpha when there is one, as the file gave them.
struct SourceSamples {
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;  // UINT8, UINT16, HALF or FLOAT
  int bits = 0;  // the file's bits a sample where fewer than the type holds (10-bit DPX); else 0
  bool grey = false;
  bool alpha = false;
  bool associated = false;  // colour multiplied by alpha, as in OpenEXR
  int32_t width = 0, height = 0;
  std::vector<uint8_t> samples;  // row after row in `type`; empty when 8 bits hold them exactly

  int Channels() const { return (grey ? 1 : 3) + (alpha ? 1 : 0); }
  size_t PixelBytes() const { return static_cast<size_t>(Channels()) * type.size(); }
  ChannelMap Map() const {
    return grey ? ChannelMap{0, 0, 0, alpha ? 1 : -1} : ChannelMap{0, 1, 2, alpha ? 3 : -1};
  }
  bool Kept() const { return !samples.empty(); }
};

struct ImageMetadata {
  OIIO::ParamValueList attributes;
  std::shared_ptr<const SourceSamples> source;
};

namespace {

constexpr int MaxChannels = 16;

using engine::SixteenToByte;
using engine::UnitToByte;

// Attributes that describe how the source file was stored rather than the picture; carrying
// them into another file would, say, turn a JPEG's "Compression" into a lossy TIFF.
bool IsStorageAttribute(std::string_view name) {
  if (name == "oiio:ColorSpace" || name == "oiio:Gamma") return false;
  static constexpr std::string_view prefixes[] = {"oiio:", "tiff:", "openexr:chunk"};
  for (std::string_view p : prefixes)
    if (name.substr(0, p.size()) == p) return true;
  static constexpr std::string_view names[] = {"compression", "Compression", "CompressionQuality",
                                               "planarconfig", "openexr:lineOrder"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string TakeError(OIIO::ImageInput& in) {
  std::string e = in.geterror();
  return e.empty() ? std::string("unreadable or truncated data") : e;
}

std::string FirstLine(std::string text) {
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

ChannelMap MapChannels(const OIIO::ImageSpec& header) {
  ChannelMap m{-1, -1, -1, header.alpha_channel};
  // The GIF reader of the 2.4 series names an alpha channel one past the last.
  if (m.alpha < -1 || m.alpha >= header.nchannels) m.alpha = header.channelindex("A");
  if (m.alpha < 0 && header.nchannels == 2) m.alpha = 1;  // grey + alpha without names
  m.red = header.channelindex("R");
  m.green = header.channelindex("G");
  m.blue = header.channelindex("B");
  if (m.red >= 0 && m.green >= 0 && m.blue >= 0) return m;
  std::vector<int> colour;
  for (int c = 0; c < header.nchannels; ++c)
    if (c != m.alpha) colour.push_back(c);
  if (colour.size() >= 3) {
    m.red = colour[0], m.green = colour[1], m.blue = colour[2];
  } else if (!colour.empty()) {
    m.red = m.green = m.blue = colour[0];  // grey
  } else {
    m.red = m.green = m.blue = -1;  // alpha alone: black
  }
  return m;
}

template <typename Sample, typename ToUnit>
void Convert(const Sample* samples, int64_t count, int nch, const ChannelMap& m, bool associated,
             ToUnit toUnit, kv::Pixel8* dst) {
  for (int64_t i = 0; i < count; ++i) {
    const Sample* s = samples + i * nch;
    float a = m.alpha >= 0 ? toUnit(s[m.alpha]) : 1.0f;
    float r = m.red >= 0 ? toUnit(s[m.red]) : 0.0f;
    float g = m.green >= 0 ? toUnit(s[m.green]) : 0.0f;
    float b = m.blue >= 0 ? toUnit(s[m.blue]) : 0.0f;
    if (associated) {
      float k = a > 0.0f ? 1.0f / a : 0.0f;
      r *= k, g *= k, b *= k;
    }
    dst[i] = kv::Pixel8{UnitToByte(a), UnitToByte(r), UnitToByte(g), UnitToByte(b)};
  }
}

// 8- and 16-bit unassociated inputs convert exactly in integers; this is the common case.
template <typename Sample, typename ToByte>
void ConvertInteger(const Sample* samples, int64_t count, int nch, const ChannelMap& m,
                    ToByte toByte, kv::Pixel8* dst) {
  for (int64_t i = 0; i < count; ++i) {
    const Sample* s = samples + i * nch;
    dst[i] = kv::Pixel8{m.alpha >= 0 ? toByte(s[m.alpha]) : uint8_t{255},
                        m.red >= 0 ? toByte(s[m.red]) : uint8_t{0},
                        m.green >= 0 ? toByte(s[m.green]) : uint8_t{0},
                        m.blue >= 0 ? toByte(s[m.blue]) : uint8_t{0}};
  }
}

// Beyond the pixel limits: samples, channels and the blocks a decoder holds at once. The
// library keeps a few blocks per decoding thread, so they count against the budget's constant.
constexpr int64_t MaxSamples = int64_t{1} << 28;
constexpr int64_t MaxBlockBytes = int64_t{32} << 20;
// Samples travel to the frame in bands of about this many bytes.
constexpr int64_t BandBytes = int64_t{16} << 20;

std::string Megabytes(int64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// The one line for a size over the limits: what the file declares and what is accepted.
std::string CheckDeclared(const DeclaredSize& d, const ReadLimits& limits, uint64_t fileBytes) {
  const std::string size = std::to_string(d.width) + "x" + std::to_string(d.height);
  if (d.width <= 0 || d.height <= 0) return "declares " + size + " pixels: the image has no pixels";
  if (d.width > limits.maxSide || d.height > limits.maxSide ||
      d.width * d.height > limits.maxPixels) {
    if (!limits.limitsText.empty())
      return size + " is too large: " + std::string(limits.limitsText);
    return "declares " + size + " pixels: too large (at most " + std::to_string(limits.maxSide) +
           " per side and " + std::to_string(limits.maxPixels) + " pixels)";
  }
  if (d.channels > MaxChannels)
    return "declares " + std::to_string(d.channels) +
           " channels: unsupported channel count (at most " + std::to_string(MaxChannels) + ")";
  if (int64_t{d.channels} * d.width * d.height > MaxSamples)
    return "declares " + std::to_string(d.channels) + " channels of " + size +
           ": too large (at most " + std::to_string(MaxSamples) + " samples)";
  if (d.blockBytes > MaxBlockBytes)
    return "declares tiles or chunks of " + std::to_string(d.blockWidth) + "x" +
           std::to_string(d.blockHeight) + " pixels, " + Megabytes(d.blockBytes) +
           " each: too large (at most " + Megabytes(MaxBlockBytes) + ")";
  if (fileBytes < d.minimumBytes)
    return "declares " + size + " pixels, which take at least " + std::to_string(d.minimumBytes) +
           " bytes; the data has " + std::to_string(fileBytes) + " (truncated)";
  return {};
}

// The limit on a header's uncompressed size (honoured by the TIFF reader in the 2.4 series)
// sits above anything our checks accept, so it only backs them up.
void SetLibraryLimits() {
  static const bool done = [] {
    return OIIO::attribute("limits:imagesize_MB", static_cast<int>((MaxSamples * 8) >> 20));
  }();
  (void)done;
}

// OpenEXR keeps two chunk buffers per thread of its pool while a file is open, and the pool is
// sized from this attribute at each open. Two threads decode as fast as all of them here (the
// conversion to bytes is the slower part) and keep those buffers within the budget's constant;
// writing compresses in parallel, so writes get the whole pool back. Nothing reads and writes
// OpenEXR at the same time in one process.
// Files worked on by several threads at once (ConcurrentImageFiles) share that one pool, so it
// is left out: each file is then decoded or encoded on its own thread, with the buffers of one.
std::mutex exrThreadsMutex;
int concurrentFileUsers = 0;

int ExrThreadsByDefault() {
  static const int threads = OIIO::get_int_attribute("exr_threads", 0);
  return threads;
}
void SetExrThreads(int wanted) {
  if (OIIO::get_int_attribute("exr_threads", 0) != wanted) OIIO::attribute("exr_threads", wanted);
}
void UseExrThreads(bool reading) {
  const std::lock_guard lock(exrThreadsMutex);
  if (concurrentFileUsers > 0) return;
  SetExrThreads(reading ? 2 : ExrThreadsByDefault());
}

class ProxyBytes : public ByteSource {
 public:
  explicit ProxyBytes(OIIO::Filesystem::IOProxy& proxy) : proxy_(proxy) {}
  uint64_t Size() const override { return proxy_.size(); }
  size_t ReadAt(uint64_t offset, void* into, size_t count) override {
    return proxy_.pread(into, count, static_cast<int64_t>(offset));
  }

 private:
  OIIO::Filesystem::IOProxy& proxy_;
};

// A band's rows and columns: about BandBytes of samples, in whole tiles or whole chunks of
// `blockRows` rows where the file has them, so that no block is decoded twice.
struct BandShape {
  int32_t rows, columns;
};

BandShape ShapeBands(const OIIO::ImageSpec& header, int64_t blockRows, int64_t pixelBytes) {
  const int64_t width = header.width, height = header.height;
  if (header.tile_width > 0) {
    const int64_t tiles =
        BandBytes / (int64_t{header.tile_width} * header.tile_height * pixelBytes);
    return {static_cast<int32_t>(std::min<int64_t>(header.tile_height, height)),
            static_cast<int32_t>(std::min(width, std::max<int64_t>(tiles, 1) * header.tile_width))};
  }
  const int64_t wanted = std::max<int64_t>(1, BandBytes / (width * pixelBytes));
  const int64_t step = std::clamp<int64_t>(blockRows, 1, height);
  return {static_cast<int32_t>(std::min(height, (wanted + step - 1) / step * step)),
          static_cast<int32_t>(width)};
}

// Reads the image band by band into `out`, which is made once the first band has arrived (a
// header that lies about its data then costs no frame).
template <typename Sample, typename ConvertRow>
std::string ReadBands(OIIO::ImageInput& in, const OIIO::ImageSpec& header, int64_t blockRows,
                      OIIO::TypeDesc type, ConvertRow convert, Image& out) {
  const int nch = header.nchannels;
  const BandShape shape =
      ShapeBands(header, blockRows, int64_t{nch} * static_cast<int64_t>(sizeof(Sample)));
  std::vector<Sample> band(static_cast<size_t>(int64_t{shape.rows} * shape.columns * nch));
  Image image;
  for (int32_t y = 0; y < header.height; y += shape.rows) {
    const int32_t yEnd = std::min(header.height, y + shape.rows);
    for (int32_t x = 0; x < header.width; x += shape.columns) {
      const int32_t xEnd = std::min(header.width, x + shape.columns);
      const bool ok =
          header.tile_width > 0
              ? in.read_tiles(0, 0, header.x + x, header.x + xEnd, header.y + y, header.y + yEnd,
                              header.z, header.z + 1, 0, nch, type, band.data())
              : in.read_scanlines(0, 0, header.y + y, header.y + yEnd, header.z, 0, nch, type,
                                  band.data());
      if (!ok) return "unreadable image data (" + FirstLine(TakeError(in)) + ")";
      if (image.Empty()) image = Image(header.width, header.height);
      const int32_t columns = xEnd - x;
      for (int32_t row = 0; row < yEnd - y; ++row)
        convert(band.data() + static_cast<size_t>(row) * static_cast<size_t>(columns) * nch,
                columns, &image.At(x, y + row), x, y + row);
    }
  }
  out = std::move(image);
  return {};
}

// Where the pixel (u, v) of the upright picture lies in a picture stored w x h under an EXIF
// orientation, which names the sides of the upright picture its first row and column show:
// 2 top and right, 3 bottom and right, 4 bottom and left, 5 left and top (transposed), 6 right
// and top, 7 right and bottom (transverse), 8 left and bottom. (OpenImageIO 2.4's own
// reorientation swaps 5 and 7.)
void StoredPixel(int orientation, int64_t w, int64_t h, int64_t u, int64_t v, int64_t& x,
                 int64_t& y) {
  switch (orientation) {
    case 2: x = w - 1 - u, y = v; break;
    case 3: x = w - 1 - u, y = h - 1 - v; break;
    case 4: x = u, y = h - 1 - v; break;
    case 5: x = v, y = u; break;
    case 6: x = v, y = h - 1 - u; break;
    case 7: x = w - 1 - v, y = h - 1 - u; break;
    case 8: x = w - 1 - v, y = u; break;
    default: x = u, y = v;
  }
}

// The pixels of a w x h picture, `pixelBytes` each, upright into `dst`.
void Reorient(const uint8_t* src, int32_t w, int32_t h, size_t pixelBytes, int orientation,
              uint8_t* dst) {
  const bool turned = orientation >= 5;
  const int64_t uprightWidth = turned ? h : w, uprightHeight = turned ? w : h;
  for (int64_t v = 0; v < uprightHeight; ++v)
    for (int64_t u = 0; u < uprightWidth; ++u) {
      int64_t x = 0, y = 0;
      StoredPixel(orientation, w, h, u, v, x, y);
      std::memcpy(dst + static_cast<size_t>(v * uprightWidth + u) * pixelBytes,
                  src + static_cast<size_t>(y * w + x) * pixelBytes, pixelBytes);
    }
}

void TurnUpright(Image& image, SourceSamples& source, int orientation) {
  const int32_t w = image.Width(), h = image.Height();
  const bool turned = orientation >= 5;
  Image upright(turned ? h : w, turned ? w : h);
  Reorient(reinterpret_cast<const uint8_t*>(image.Data()), w, h, sizeof(kv::Pixel8), orientation,
           reinterpret_cast<uint8_t*>(upright.Data()));
  image = std::move(upright);
  if (source.Kept()) {
    std::vector<uint8_t> samples(source.samples.size());
    Reorient(source.samples.data(), w, h, source.PixelBytes(), orientation, samples.data());
    source.samples = std::move(samples);
  }
  source.width = image.Width();
  source.height = image.Height();
}

// The whole read from a proxy (a file's or a buffer's). `name` is only for the library's own
// messages; the line returned names no file.
std::string ReadFromProxy(OIIO::Filesystem::IOProxy& proxy, const std::string& name,
                          std::string_view extension, const ReadLimits& limits, Image& out) {
  ProxyBytes bytes(proxy);
  const std::optional<ImageFormat> format = FormatOf(bytes, extension);
  if (!format) return std::string("not an image kvhost reads (") + ReadableFormats + ")";
  DeclaredSize declared;
  if (std::string e = ReadDeclaredSize(*format, bytes, declared); !e.empty()) return e;
  if (std::string e = CheckDeclared(declared, limits, bytes.Size()); !e.empty()) return e;

  SetLibraryLimits();
  if (*format == ImageFormat::OpenExr) UseExrThreads(true);
  // The reader is chosen by name: given only the bytes, OpenImageIO would try every format on
  // them, and some readers allocate for whatever size they find.
  auto in = OIIO::ImageInput::create(ReaderName(*format));
  if (!in || !in->set_ioproxy(&proxy)) {
    OIIO::geterror();
    return std::string("no reader for ") + ReaderName(*format);
  }
  // Ask for straight colour where the file stores it; OpenImageIO would premultiply otherwise.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  const void* proxyAddress = &proxy;  // the attribute holds the pointer's value
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxyAddress);
  OIIO::ImageSpec header;
  if (!in->open(name, header, config))
    return "not a readable image (" + FirstLine(TakeError(*in)) + ")";
  if (header.deep) return "deep images are not supported";
  if (header.depth > 1) return "volume images are not supported";
  // The library's view of the size, checked again.
  DeclaredSize seen;
  seen.width = header.width;
  seen.height = header.height;
  seen.channels = header.nchannels;
  seen.blockWidth = header.tile_width;
  seen.blockHeight = header.tile_height;
  seen.blockBytes = int64_t{header.tile_width} * header.tile_height *
                    std::max(header.tile_depth, 1) * static_cast<int64_t>(header.pixel_bytes(true));
  if (std::string e = CheckDeclared(seen, limits, bytes.Size()); !e.empty()) return e;
  if (header.nchannels < 1) return "unsupported channel count " + std::to_string(header.nchannels);

  const int nch = header.nchannels;
  const ChannelMap map = MapChannels(header);
  const bool associated =
      map.alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  const bool uniform = header.channelformats.empty();
  const OIIO::TypeDesc stored = header.format;
  // Bands in whole chunks (OpenEXR's compressed rows, TIFF's strips) unless a chunk is itself
  // larger than a band would be.
  int64_t blockRows = header.get_int_attribute("tiff:RowsPerStrip", 0);
  if (blockRows <= 0) blockRows = declared.blockHeight;
  if (blockRows * header.width * nch * 4 > 4 * BandBytes) blockRows = 1;

  // Samples are read in the type the file stores (any other as float) and kept in it where 8
  // bits lose them.
  auto source = std::make_shared<SourceSamples>();
  const bool native =
      uniform && (stored == OIIO::TypeDesc::UINT8 || stored == OIIO::TypeDesc::UINT16 ||
                  stored == OIIO::TypeDesc::HALF);
  source->type = native ? stored : OIIO::TypeDesc(OIIO::TypeDesc::FLOAT);
  source->bits = header.get_int_attribute("oiio:BitsPerSample", 0);
  if (source->bits >= static_cast<int>(source->type.size() * 8)) source->bits = 0;
  source->grey = map.red == map.green && map.green == map.blue;
  source->alpha = map.alpha >= 0;
  source->associated = associated;
  source->width = header.width;
  source->height = header.height;
  const bool keep = limits.keepSamples && !(source->type == OIIO::TypeDesc::UINT8 && !associated);
  const int kept = source->Channels();
  const int keptFrom[4] = {map.red, source->grey ? map.alpha : map.green, map.blue, map.alpha};
  // Copies one row's kept channels to the source's samples, made with the first band.
  auto keepRow = [&]<typename Sample>(const Sample* s, int64_t n, int32_t x, int32_t y) {
    if (!keep) return;
    if (source->samples.empty())
      source->samples.resize(static_cast<size_t>(header.width) * header.height *
                             source->PixelBytes());
    Sample* d = reinterpret_cast<Sample*>(source->samples.data()) +
                (static_cast<size_t>(y) * header.width + x) * kept;
    for (int64_t i = 0; i < n; ++i)
      for (int k = 0; k < kept; ++k)
        d[i * kept + k] = keptFrom[k] >= 0 ? s[i * nch + keptFrom[k]] : Sample{};
  };
  Image image;
  std::string e;
  if (source->type == OIIO::TypeDesc::UINT8 && !associated) {
    e = ReadBands<uint8_t>(
        *in, header, blockRows, OIIO::TypeDesc::UINT8,
        [&](const uint8_t* s, int64_t n, kv::Pixel8* d, int32_t, int32_t) {
          ConvertInteger(
              s, n, nch, map, [](uint8_t v) { return v; }, d);
        },
        image);
  } else if (source->type == OIIO::TypeDesc::UINT16 && !associated) {
    e = ReadBands<uint16_t>(
        *in, header, blockRows, OIIO::TypeDesc::UINT16,
        [&](const uint16_t* s, int64_t n, kv::Pixel8* d, int32_t x, int32_t y) {
          keepRow(s, n, x, y);
          ConvertInteger(s, n, nch, map, SixteenToByte, d);
        },
        image);
  } else if (source->type == OIIO::TypeDesc::FLOAT) {
    e = ReadBands<float>(
        *in, header, blockRows, OIIO::TypeDesc::FLOAT,
        [&](const float* s, int64_t n, kv::Pixel8* d, int32_t x, int32_t y) {
          keepRow(s, n, x, y);
          Convert(
              s, n, nch, map, associated, [](float v) { return v; }, d);
        },
        image);
  } else {
    // Halves, and bytes with associated alpha: as stored, then through float.
    std::vector<float> unit;
    auto convertRow = [&]<typename Sample>(const Sample* s, int64_t n, kv::Pixel8* d, int32_t x,
                                           int32_t y) {
      keepRow(s, n, x, y);
      unit.resize(static_cast<size_t>(n) * nch);
      OIIO::convert_pixel_values(source->type, s, OIIO::TypeDesc::FLOAT, unit.data(),
                                 static_cast<int>(n * nch));
      Convert(
          unit.data(), n, nch, map, associated, [](float v) { return v; }, d);
    };
    if (source->type == OIIO::TypeDesc::HALF)
      e = ReadBands<uint16_t>(*in, header, blockRows, OIIO::TypeDesc::HALF, convertRow, image);
    else
      e = ReadBands<uint8_t>(*in, header, blockRows, OIIO::TypeDesc::UINT8, convertRow, image);
  }
  if (!e.empty()) return e;
  in->close();

  auto meta = std::make_shared<ImageMetadata>();
  for (const OIIO::ParamValue& pv : header.extra_attribs)
    if (!IsStorageAttribute(pv.name().string())) meta->attributes.push_back(pv);
  if (!header.get_string_attribute("oiio:ColorSpace").empty())
    meta->attributes.attribute("oiio:ColorSpace", header.get_string_attribute("oiio:ColorSpace"));
  // A camera's picture stored sideways is turned upright: the effect, its Center and the output
  // then all see it as a viewer shows it.
  const int orientation = header.get_int_attribute("Orientation", 1);
  if (orientation >= 2 && orientation <= 8) {
    TurnUpright(image, *source, orientation);
    meta->attributes.attribute("Orientation", 1);
  }
  meta->source = std::move(source);
  image.SetMetadata(std::move(meta));
  out = std::move(image);
  return {};
}

// The file opened for reading as a proxy, once it is known to be a regular file (a device or a
// pipe could feed a decoder forever, or hold the open), inside its held folder when read
// through one.
class OpenedFile {
 public:
  std::string Open(const std::string& path) {
    int fd = -1;
    if (std::string e = engine::OpenRegularFile(path, fd); !e.empty()) return e;
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
      ::close(fd);
      return "cannot be opened for reading";
    }
    proxy_.emplace(file_, OIIO::Filesystem::IOProxy::Read);
    return {};
  }
  ~OpenedFile() {
    proxy_.reset();
    if (file_ != nullptr) std::fclose(file_);
  }
  OIIO::Filesystem::IOFile& Proxy() { return *proxy_; }

 private:
  FILE* file_ = nullptr;
  std::optional<OIIO::Filesystem::IOFile> proxy_;
};

std::string ReadFileUnguarded(const std::string& path, const ReadLimits& limits, Image& out) {
  OpenedFile file;
  if (std::string e = file.Open(path); !e.empty()) return e;
  return ReadFromProxy(file.Proxy(), path, fs::path(path).extension().string(), limits, out);
}

// OpenImageIO's writers do not all look at the results of their writes (PNG carries on past a
// full disk and exits 0; libjpeg ends the process), so each file is written through this proxy:
// it keeps the first failure of a write or of the close, and from then on only pretends to
// write, so that no library takes its own error path. The caller checks Error() after closing.
class CheckedFileOutput final : public OIIO::Filesystem::IOProxy {
 public:
  explicit CheckedFileOutput(const std::string& path) : IOProxy(path, Write) {
    // A fresh name: never opened through a link or onto something already there.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = errno;
      m_mode = Closed;
    }
  }
  ~CheckedFileOutput() override { close(); }
  CheckedFileOutput(const CheckedFileOutput&) = delete;
  CheckedFileOutput& operator=(const CheckedFileOutput&) = delete;

  const char* proxytype() const override { return "kvhost checked file"; }
  void close() override {
    if (fd_ >= 0 && ::close(fd_) != 0) Keep(errno);
    fd_ = -1;
    m_mode = Closed;
  }
  bool seek(int64_t offset) override {
    m_pos = offset;
    return offset >= 0;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t write(const void* buf, size_t size) override {
    const size_t n = pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    size_t got = 0;
    while (fd_ >= 0 && got < size) {
      const ssize_t n = ::pread(fd_, static_cast<char*>(buf) + got, size - got,
                                static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    size_t put = 0;
    while (fd_ >= 0 && put < size && Error() == 0) {
      const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + put, size - put,
                                 static_cast<off_t>(offset) + static_cast<off_t>(put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Keep(errno);
      if (n == 0) Keep(EIO);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = std::max(end_, offset + static_cast<int64_t>(put));
    return size;
  }
  size_t size() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(end_);
  }

  // The errno of the first failed write or close; 0 while all went well.
  int Error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void Keep(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ == 0) error_ = error;
  }
  int fd_ = -1;
  mutable std::mutex mutex_;
  int error_ = 0;
  int64_t end_ = 0;
};

// A writer that reports its failures in words of its own ("Write error at scanline 64") is
// told apart from one that hit a full disk by asking the file system.
bool DiskIsFull(const std::string& path) {
  struct statvfs space;
  std::string folder = fs::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  return ::statvfs(folder.c_str(), &space) == 0 && space.f_bavail == 0;
}

// A file written by name, checked before it counts: it must open with the size written and,
// where the header alone does not tell, decode whole. libtiff reports every failed write of the
// pixels itself and would miss only the directory written at close, which its header shows.
bool ReadsBack(const std::string& path, const OIIO::ImageSpec& written, bool headerTells) {
  OIIO::ImageSpec header;
  auto in = OIIO::ImageInput::create(path);
  if (!in) {
    OIIO::geterror();
    return false;
  }
  bool whole = in->open(path, header) && header.width == written.width &&
               header.height == written.height && header.nchannels == written.nchannels;
  if (whole && !headerTells) {
    std::vector<uint8_t> samples(static_cast<size_t>(header.width) *
                                 static_cast<size_t>(header.height) *
                                 static_cast<size_t>(header.nchannels));
    whole = in->read_image(0, 0, 0, header.nchannels, OIIO::TypeDesc::UINT8, samples.data());
  }
  in->close();
  in->geterror();
  return whole;
}

// An EXR sample of every colour byte c premultiplied by every alpha byte a, at c * 256 + a: the
// half of c / 255 * (a / 255) computed in single precision and converted by OpenImageIO, so
// the table gives the bits a conversion of each pixel would. The alpha itself is c = 255.
const std::vector<uint16_t>& PremultipliedHalves() {
  static const std::vector<uint16_t> table = [] {
    std::vector<float> floats(256 * 256);
    for (int c = 0; c < 256; ++c)
      for (int a = 0; a < 256; ++a) floats[c * 256 + a] = c / 255.0f * (a / 255.0f);
    std::vector<uint16_t> halves(floats.size());
    OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, floats.data(), OIIO::TypeDesc::HALF,
                               halves.data(), static_cast<int>(floats.size()));
    return halves;
  }();
  return table;
}

// PNG frames are written fast rather than small: deflate level 1 after the Up filter costs a
// third of libpng's default (level 6, every filter tried on every row) and on photographic
// frames gives files about the size of ffmpeg's PNG encoder's defaults.
constexpr int PngCompressionLevel = 1;
constexpr int PngFilterUp = 32;

// The source's 8-bit pixels of row y from column x on, n of them: exactly what the reader
// made of those samples for the effect.
void SourceBytes(const SourceSamples& source, int32_t x, int32_t y, int64_t n,
                 std::vector<float>& unit, kv::Pixel8* out) {
  const int nch = source.Channels();
  const uint8_t* at =
      source.samples.data() + (static_cast<size_t>(y) * source.width + x) * source.PixelBytes();
  const ChannelMap map = source.Map();
  if (source.type == OIIO::TypeDesc::UINT16 && !source.associated) {
    ConvertInteger(reinterpret_cast<const uint16_t*>(at), n, nch, map, SixteenToByte, out);
    return;
  }
  const float* floats = reinterpret_cast<const float*>(at);
  if (source.type != OIIO::TypeDesc::FLOAT) {
    unit.resize(static_cast<size_t>(n) * nch);
    OIIO::convert_pixel_values(source.type, at, OIIO::TypeDesc::FLOAT, unit.data(),
                               static_cast<int>(n * nch));
    floats = unit.data();
  }
  Convert(
      floats, n, nch, map, source.associated, [](float v) { return v; }, out);
}

// What a frame is written as: its channels, their type and depth, and the samples.
struct WrittenSamples {
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;
  int bits = 0;  // a depth below the type's, to ask the writer for (10-bit DPX); else 0
  bool grey = false, alpha = false;
  int channels = 0;
  std::vector<uint8_t> samples;
};

// The frame in its source's layout (see WriteImage), with the source's own samples wherever
// the frame's pixel is the one the effect was given there. `associated`: the format stores
// colour multiplied by alpha.
WrittenSamples SamplesToWrite(const Image& image, bool associated, bool canAlpha) {
  const SourceSamples* source =
      image.Metadata() && image.Metadata()->source ? image.Metadata()->source.get() : nullptr;
  const int32_t w = image.Width(), h = image.Height();
  const int64_t count = int64_t{w} * h;
  const kv::Pixel8* px = image.Data();
  WrittenSamples out;
  bool transparent = false, colour = false;
  for (int64_t i = 0; i < count && !(transparent && colour); ++i) {
    transparent = transparent || px[i].alpha != 255;
    colour = colour || px[i].red != px[i].green || px[i].green != px[i].blue;
  }
  out.grey = source != nullptr && source->grey && !colour;
  out.alpha = canAlpha && (transparent || (source != nullptr && source->alpha));
  out.type = source != nullptr ? source->type : OIIO::TypeDesc(OIIO::TypeDesc::UINT8);
  if (associated && (out.type == OIIO::TypeDesc::UINT8 || out.type == OIIO::TypeDesc::UINT16))
    out.type = OIIO::TypeDesc::HALF;
  if (source != nullptr && out.type == source->type) out.bits = source->bits;
  out.channels = (out.grey ? 1 : 3) + (out.alpha ? 1 : 0);
  const int nch = out.channels;
  const size_t sampleBytes = out.type.size();
  out.samples.resize(static_cast<size_t>(count) * nch * sampleBytes);

  // The source's samples go where the frame holds its source one to one; an 8-bit source's are
  // the frame's own bytes.
  const bool keeping = source != nullptr && source->Kept() && image.SourcePlaced();
  const bool sameLayout = keeping && source->type == out.type && source->associated == associated &&
                          source->grey == out.grey && source->alpha == out.alpha;
  std::vector<float> unit(static_cast<size_t>(w) * nch), sourceUnit, pixelUnit(4), outUnit(4);
  std::vector<kv::Pixel8> given(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    const kv::Pixel8* row = px + static_cast<size_t>(y) * w;
    uint8_t* d = out.samples.data() + static_cast<size_t>(y) * w * nch * sampleBytes;
    if (out.type == OIIO::TypeDesc::UINT8) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = d + static_cast<size_t>(x) * nch;
        p[0] = row[x].red;
        if (!out.grey) p[1] = row[x].green, p[2] = row[x].blue;
        if (out.alpha) p[nch - 1] = row[x].alpha;
      }
    } else if (out.type == OIIO::TypeDesc::HALF && associated) {
      // The bits the float path below would give, looked up.
      const std::vector<uint16_t>& premultiplied = PremultipliedHalves();
      for (int32_t x = 0; x < w; ++x) {
        uint16_t* p = reinterpret_cast<uint16_t*>(d) + static_cast<size_t>(x) * nch;
        const uint16_t* byColour = premultiplied.data() + row[x].alpha;
        p[0] = byColour[row[x].red * 256];
        if (!out.grey) p[1] = byColour[row[x].green * 256], p[2] = byColour[row[x].blue * 256];
        if (out.alpha) p[nch - 1] = byColour[255 * 256];
      }
    } else {
      for (int32_t x = 0; x < w; ++x) {
        float* p = unit.data() + static_cast<size_t>(x) * nch;
        const float a = row[x].alpha / 255.0f;
        const float k = associated ? a : 1.0f;
        p[0] = row[x].red / 255.0f * k;
        if (!out.grey) p[1] = row[x].green / 255.0f * k, p[2] = row[x].blue / 255.0f * k;
        if (out.alpha) p[nch - 1] = a;
      }
      OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, unit.data(), out.type, d, w * nch);
    }
    if (!keeping) continue;
    const int32_t sy = y - image.SourceY();
    if (sy < 0 || sy >= source->height) continue;
    const int32_t first = std::max(0, image.SourceX());
    const int32_t last = std::min(w, image.SourceX() + source->width);
    if (first >= last) continue;
    SourceBytes(*source, first - image.SourceX(), sy, last - first, sourceUnit, given.data());
    for (int32_t x = first; x < last; ++x) {
      const kv::Pixel8 g = given[static_cast<size_t>(x - first)];
      if (row[x].alpha != g.alpha || row[x].red != g.red || row[x].green != g.green ||
          row[x].blue != g.blue)
        continue;
      const uint8_t* from =
          source->samples.data() +
          (static_cast<size_t>(sy) * source->width + (x - image.SourceX())) * source->PixelBytes();
      uint8_t* to = d + static_cast<size_t>(x) * nch * sampleBytes;
      if (sameLayout) {
        std::memcpy(to, from, source->PixelBytes());
        continue;
      }
      // Through float: grey spread over the colours, alpha 1 where the source had none, colour
      // multiplied by alpha or divided by it as the two formats store it.
      const int sch = source->Channels();
      OIIO::convert_pixel_values(source->type, from, OIIO::TypeDesc::FLOAT, pixelUnit.data(), sch);
      float c[3] = {pixelUnit[0], pixelUnit[source->grey ? 0 : 1], pixelUnit[source->grey ? 0 : 2]};
      const float a = source->alpha ? pixelUnit[static_cast<size_t>(sch - 1)] : 1.0f;
      for (float& v : c) {
        if (associated && !source->associated) v *= a;
        if (!associated && source->associated) v = a > 0.0f ? v / a : 0.0f;
      }
      outUnit[0] = c[0];
      if (!out.grey) outUnit[1] = c[1], outUnit[2] = c[2];
      if (out.alpha) outUnit[static_cast<size_t>(nch - 1)] = a;
      OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, outUnit.data(), out.type, to, nch);
    }
  }
  return out;
}

// The whole file under a temporary name beside `path`'s target; on failure the temporary file
// is removed and `aside` is empty.
std::string WriteImageAsideUnguarded(const std::string& path, const Image& image,
                                     WrittenAside& aside, engine::Links links) {
  aside = WrittenAside{};
  if (image.Empty()) return path + ": nothing to write (empty image)";
  engine::OutputPlace place;
  if (std::string e = engine::PlaceOutput(path, links, place); !e.empty()) return e;
  auto writer = OIIO::ImageOutput::create(path);
  if (!writer) {
    OIIO::geterror();
    return path + ": no image format for the extension \"" + fs::path(path).extension().string() +
           "\"";
  }
  const bool exr = std::string_view(writer->format_name()) == "openexr";
  if (exr) UseExrThreads(false);
  const WrittenSamples samples = SamplesToWrite(image, exr, writer->supports("alpha") != 0);
  OIIO::ImageSpec header(image.Width(), image.Height(), samples.channels, samples.type);
  header.channelnames =
      samples.grey ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
  if (samples.alpha) {
    header.channelnames.push_back("A");
    header.alpha_channel = samples.channels - 1;
  }
  if (image.Metadata())
    for (const OIIO::ParamValue& pv : image.Metadata()->attributes)
      header.extra_attribs.add_or_replace(pv);
  if (samples.bits > 0) header.attribute("oiio:BitsPerSample", samples.bits);
  if (!exr) header.attribute("oiio:UnassociatedAlpha", 1);
  if (std::string_view(writer->format_name()) == "png") {
    header.attribute("png:compressionLevel", PngCompressionLevel);
    header.attribute("png:filter", PngFilterUp);
  }

  std::string temp = engine::TemporaryNameFor(place);
  auto fail = [&](std::string why) {
    std::error_code ec;
    fs::remove(temp, ec);
    return path + ": " + FirstLine(std::move(why));
  };
  // The few formats that cannot write through a proxy write the file by name and are read back
  // whole before they count as written. TIFF is one of them: through a proxy, OpenImageIO
  // points the header at the EXIF block (written for a colour space) instead of the image.
  std::optional<CheckedFileOutput> file;
  if (writer->supports("ioproxy") && std::string_view(writer->format_name()) != "tiff") {
    // A name an earlier process of the same number left behind is passed over, never reused.
    for (int tries = 1;; ++tries) {
      file.emplace(temp);
      if (file->Error() != EEXIST || tries == 8) break;
      temp = engine::TemporaryNameFor(place);
    }
    if (file->Error() != 0)
      return path + ": cannot create a file beside it: " + std::strerror(file->Error());
    if (!writer->set_ioproxy(&*file)) return fail(writer->geterror());
  }
  auto writeFailure = [&](std::string why) {
    if (file && file->Error() != 0)
      why = std::string("cannot write: ") + std::strerror(file->Error());
    else if (!file && DiskIsFull(temp))
      why = "cannot write: " + std::string(std::strerror(ENOSPC)) + " (" + FirstLine(why) + ")";
    return fail(std::move(why));
  };
  if (!writer->open(temp, header)) return writeFailure(writer->geterror());
  const bool wrote = writer->write_image(samples.type, samples.samples.data());
  if (!wrote) {
    std::string e = writer->geterror();
    writer->close();
    writer->geterror();
    return writeFailure(e);
  }
  const bool closed = writer->close();
  std::string closeError = closed ? std::string() : writer->geterror();
  if (file) {
    file->close();
    if (file->Error() != 0) return writeFailure(closeError);
  }
  if (!closed) return fail(closeError);
  if (!file && !ReadsBack(temp, header, std::string_view(writer->format_name()) == "tiff"))
    return fail("the written file does not read back whole");
  aside.temp = temp;
  aside.place = std::move(place);
  return {};
}

}  // namespace

std::string Image::ColorSpace() const { return Attribute("oiio:ColorSpace"); }

std::string Image::Attribute(const std::string& name) const {
  if (!metadata_) return {};
  auto it = metadata_->attributes.find(name);
  return it == metadata_->attributes.cend() ? std::string() : it->get_string(1024);
}

void Image::SetAttribute(const std::string& name, const std::string& value) {
  auto fresh = std::make_shared<ImageMetadata>();
  if (metadata_) *fresh = *metadata_;  // metadata may be shared with the source image
  fresh->attributes.attribute(name, value);
  metadata_ = std::move(fresh);
}

void Image::CopyMetadataFrom(const Image& other) { metadata_ = other.metadata_; }

std::string Image::DeepSamples() const { return DeepSamplesOf(metadata_); }

std::string DeepSamplesOf(const std::shared_ptr<ImageMetadata>& metadata) {
  const SourceSamples* source = metadata ? metadata->source.get() : nullptr;
  if (source == nullptr || !source->Kept() || source->type == OIIO::TypeDesc::UINT8) return {};
  if (source->type == OIIO::TypeDesc::HALF) return "half float";
  if (source->type == OIIO::TypeDesc::FLOAT) return "float";
  return std::to_string(source->bits > 0 ? source->bits : 16) + "-bit";
}

namespace {

// Some decoders (libpng's default handler under OpenImageIO) print their errors on stderr
// besides reporting them; the reader's own one-line error is the only one the user should see.
// Readers may run on several threads at once: the first one in silences stderr and the last one
// out gives it back, so that no reader restores a stream another has just silenced.
class QuietStderr {
 public:
  QuietStderr() {
    const std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0) ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    const std::lock_guard lock(mutex_);
    if (--users_ > 0 || saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;
};

}  // namespace

std::string ReadImage(const std::string& path, Image& out) {
  return ReadImage(path, ReadLimits{}, out);
}

std::string ReadImage(const std::string& path, const ReadLimits& limits, Image& out) {
  const QuietStderr quiet;
  std::string e;
  try {
    e = ReadFileUnguarded(path, limits, out);
  } catch (const std::bad_alloc&) {
    e = "out of memory";
  } catch (const std::exception& x) {
    e = FirstLine(x.what());
  }
  return e.empty() ? e : path + ": " + e;
}

std::string ReadImageSize(const std::string& path, int32_t& width, int32_t& height) {
  const QuietStderr quiet;
  OpenedFile opened;
  if (std::string e = opened.Open(path); !e.empty()) return path + ": " + e;
  OIIO::Filesystem::IOFile& file = opened.Proxy();
  // As a read begins: the format by its bytes, the declared size checked, that format's reader.
  ProxyBytes bytes(file);
  const std::optional<ImageFormat> format = FormatOf(bytes, fs::path(path).extension().string());
  if (!format) return path + ": not an image kvhost reads (" + ReadableFormats + ")";
  DeclaredSize declared;
  if (std::string e = ReadDeclaredSize(*format, bytes, declared); !e.empty())
    return path + ": " + e;
  if (std::string e = CheckDeclared(declared, ReadLimits{}, bytes.Size()); !e.empty())
    return path + ": " + e;
  auto in = OIIO::ImageInput::create(ReaderName(*format));
  OIIO::ImageSpec config, header;
  const void* proxyAddress = &file;
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxyAddress);
  if (!in || !in->set_ioproxy(&file) || !in->open(path, header, config)) {
    OIIO::geterror();
    return path + ": not a readable image";
  }
  const int orientation = header.get_int_attribute("Orientation", 1);
  const bool turned = orientation >= 5 && orientation <= 8;
  width = turned ? header.height : header.width;
  height = turned ? header.width : header.height;
  in->close();
  return {};
}

std::string ReadImageBytes(std::string_view bytes, const ReadLimits& limits, Image& out) {
  const QuietStderr quiet;
  try {
    OIIO::Filesystem::IOMemReader proxy(bytes.data(), bytes.size());
    return ReadFromProxy(proxy, "upload", {}, limits, out);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& x) {
    return FirstLine(x.what());
  }
}

std::string WriteImageAside(const std::string& path, const Image& image, WrittenAside& aside,
                            engine::Links links) {
  try {
    return WriteImageAsideUnguarded(path, image, aside, links);
  } catch (const std::bad_alloc&) {
    RemoveWrittenAside(aside);
    return path + ": out of memory";
  } catch (const std::exception& e) {
    RemoveWrittenAside(aside);
    return path + ": " + FirstLine(e.what());
  }
}

std::string MoveIntoPlace(WrittenAside& aside, const std::string& path) {
  engine::OutputPlace place = aside.place;
  place.path = path;
  std::string e = engine::CommitTemporary(place, aside.temp, "the finished file");
  aside = WrittenAside{};
  return e;
}

void RemoveWrittenAside(WrittenAside& aside) {
  engine::RemoveTemporary(aside.temp);
  aside = WrittenAside{};
}

std::string WriteImage(const std::string& path, const Image& image, engine::Links links) {
  WrittenAside aside;
  if (std::string e = WriteImageAside(path, image, aside, links); !e.empty()) return e;
  return MoveIntoPlace(aside, path);
}

ConcurrentImageFiles::ConcurrentImageFiles() {
  const std::lock_guard lock(exrThreadsMutex);
  if (concurrentFileUsers++ == 0) SetExrThreads(-1);
}

ConcurrentImageFiles::~ConcurrentImageFiles() {
  const std::lock_guard lock(exrThreadsMutex);
  if (--concurrentFileUsers == 0) SetExrThreads(ExrThreadsByDefault());
}

}  // namespace kvhost::tool
