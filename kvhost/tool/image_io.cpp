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

#include "kvhost/engine/whole_file.h"
#include "kvhost/tool/image_header.h"

namespace fs = std::filesystem;

namespace kvhost::tool {

using engine::ResolveOutputTarget;
using engine::TemporaryNameBeside;

struct ImageMetadata {
  OIIO::ParamValueList attributes;
};

namespace {

constexpr int MaxChannels = 16;

uint8_t UnitToByte(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

uint8_t SixteenToByte(uint16_t v) {
  return static_cast<uint8_t>((static_cast<uint32_t>(v) * 255u + 32767u) / 65535u);
}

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

struct ChannelMap {
  int red, green, blue, alpha;  // -1 when absent
};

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
int ExrThreadsByDefault() {
  static const int threads = OIIO::get_int_attribute("exr_threads", 0);
  return threads;
}
void UseExrThreads(bool reading) {
  const int wanted = reading ? 2 : ExrThreadsByDefault();
  if (OIIO::get_int_attribute("exr_threads", 0) != wanted) OIIO::attribute("exr_threads", wanted);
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
                columns, &image.At(x, y + row));
    }
  }
  out = std::move(image);
  return {};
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
  Image image;
  std::string e;
  if (uniform && stored == OIIO::TypeDesc::UINT8 && !associated) {
    e = ReadBands<uint8_t>(
        *in, header, blockRows, OIIO::TypeDesc::UINT8,
        [&](const uint8_t* s, int64_t n, kv::Pixel8* d) {
          ConvertInteger(
              s, n, nch, map, [](uint8_t v) { return v; }, d);
        },
        image);
  } else if (uniform && stored == OIIO::TypeDesc::UINT16 && !associated) {
    e = ReadBands<uint16_t>(
        *in, header, blockRows, OIIO::TypeDesc::UINT16,
        [&](const uint16_t* s, int64_t n, kv::Pixel8* d) {
          ConvertInteger(s, n, nch, map, SixteenToByte, d);
        },
        image);
  } else {
    e = ReadBands<float>(
        *in, header, blockRows, OIIO::TypeDesc::FLOAT,
        [&](const float* s, int64_t n, kv::Pixel8* d) {
          Convert(
              s, n, nch, map, associated, [](float v) { return v; }, d);
        },
        image);
  }
  if (!e.empty()) return e;
  in->close();

  auto meta = std::make_shared<ImageMetadata>();
  for (const OIIO::ParamValue& pv : header.extra_attribs)
    if (!IsStorageAttribute(pv.name().string())) meta->attributes.push_back(pv);
  if (!header.get_string_attribute("oiio:ColorSpace").empty())
    meta->attributes.attribute("oiio:ColorSpace", header.get_string_attribute("oiio:ColorSpace"));
  image.SetMetadata(std::move(meta));
  out = std::move(image);
  return {};
}

std::string ReadFileUnguarded(const std::string& path, const ReadLimits& limits, Image& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "no such file";
  if (fs::is_directory(path, ec)) return "is a folder, not an image";
  // A device or pipe could feed a decoder forever.
  if (!fs::is_regular_file(path, ec)) return "not a regular file";
  OIIO::Filesystem::IOFile file(path, OIIO::Filesystem::IOProxy::Read);
  if (!file.opened()) return "cannot be opened for reading";
  return ReadFromProxy(file, path, fs::path(path).extension().string(), limits, out);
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

std::string WriteImageUnguarded(const std::string& path, const Image& image) {
  if (image.Empty()) return path + ": nothing to write (empty image)";
  std::string target;
  if (std::string e = ResolveOutputTarget(path, target); !e.empty()) return e;
  auto writer = OIIO::ImageOutput::create(path);
  if (!writer) {
    OIIO::geterror();
    return path + ": no image format for the extension \"" + fs::path(path).extension().string() +
           "\"";
  }
  const bool exr = std::string_view(writer->format_name()) == "openexr";
  if (exr) UseExrThreads(false);
  const bool alpha = writer->supports("alpha") != 0;
  const int nch = alpha ? 4 : 3;
  OIIO::ImageSpec header(image.Width(), image.Height(), nch,
                         exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT8);
  if (alpha) header.alpha_channel = 3;
  if (image.Metadata())
    for (const OIIO::ParamValue& pv : image.Metadata()->attributes)
      header.extra_attribs.add_or_replace(pv);
  if (!exr) header.attribute("oiio:UnassociatedAlpha", 1);

  const int64_t count = int64_t{image.Width()} * image.Height();
  const kv::Pixel8* src = image.Data();
  std::vector<uint8_t> bytes;
  std::vector<float> floats;
  if (exr) {
    floats.resize(static_cast<size_t>(count) * 4);
    for (int64_t i = 0; i < count; ++i) {
      const float a = src[i].alpha / 255.0f;
      float* d = floats.data() + i * 4;
      d[0] = src[i].red / 255.0f * a;
      d[1] = src[i].green / 255.0f * a;
      d[2] = src[i].blue / 255.0f * a;
      d[3] = a;
    }
  } else {
    bytes.resize(static_cast<size_t>(count) * nch);
    for (int64_t i = 0; i < count; ++i) {
      uint8_t* d = bytes.data() + i * nch;
      d[0] = src[i].red, d[1] = src[i].green, d[2] = src[i].blue;
      if (alpha) d[3] = src[i].alpha;
    }
  }

  std::string temp = TemporaryNameBeside(target);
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
      temp = TemporaryNameBeside(target);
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
  const bool wrote = exr ? writer->write_image(OIIO::TypeDesc::FLOAT, floats.data())
                         : writer->write_image(OIIO::TypeDesc::UINT8, bytes.data());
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
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return fail("cannot move the finished file into place: " + ec.message());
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

namespace {

// Some decoders (libpng's default handler under OpenImageIO) print their errors on stderr
// besides reporting them; the reader's own one-line error is the only one the user should see.
class QuietStderr {
 public:
  QuietStderr() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0) ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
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

std::string WriteImage(const std::string& path, const Image& image) {
  try {
    return WriteImageUnguarded(path, image);
  } catch (const std::bad_alloc&) {
    return path + ": out of memory";
  } catch (const std::exception& e) {
    return path + ": " + FirstLine(e.what());
  }
}

}  // namespace kvhost::tool
