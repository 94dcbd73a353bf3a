// Reading and writing still images through OpenImageIO; converting samples to and from the
// effect's straight 8-bit ARGB, with every size and channel check made before pixels are read.
// The only place that talks to OpenImageIO.
#include "kvhost/tool/image_io.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "kvhost/engine/whole_file.h"

namespace fs = std::filesystem;

namespace kvhost::tool {

using engine::CheckOutputFolder;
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

// libjpeg fills a cut-off JPEG with grey and calls it a warning, so the reader reports
// success; walk the markers and insist on the end-of-image marker after the last scan.
bool JpegIsComplete(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), {});
  auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  if (d.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  size_t i = 2;
  while (i + 1 < d.size()) {
    if (byte(i) != 0xFF) return false;
    const uint8_t marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9) return true;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    if (i + 3 >= d.size()) return false;
    const size_t length = (size_t{byte(i + 2)} << 8) | byte(i + 3);
    i += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data: 0xFF is followed only by a stuffed 0 or a restart marker.
    while (i + 1 < d.size() &&
           !(byte(i) == 0xFF && byte(i + 1) != 0 && !(byte(i + 1) >= 0xD0 && byte(i + 1) <= 0xD7)))
      ++i;
  }
  return false;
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
void Convert(const std::vector<Sample>& samples, int nch, const ChannelMap& m, bool associated,
             ToUnit toUnit, Image& out) {
  const int64_t count = int64_t{out.Width()} * out.Height();
  kv::Pixel8* dst = out.Data();
  for (int64_t i = 0; i < count; ++i) {
    const Sample* s = samples.data() + i * nch;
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
void ConvertInteger(const std::vector<Sample>& samples, int nch, const ChannelMap& m, ToByte toByte,
                    Image& out) {
  const int64_t count = int64_t{out.Width()} * out.Height();
  kv::Pixel8* dst = out.Data();
  for (int64_t i = 0; i < count; ++i) {
    const Sample* s = samples.data() + i * nch;
    dst[i] = kv::Pixel8{m.alpha >= 0 ? toByte(s[m.alpha]) : uint8_t{255},
                        m.red >= 0 ? toByte(s[m.red]) : uint8_t{0},
                        m.green >= 0 ? toByte(s[m.green]) : uint8_t{0},
                        m.blue >= 0 ? toByte(s[m.blue]) : uint8_t{0}};
  }
}

std::string ReadImageUnguarded(const std::string& path, Image& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return path + ": no such file";
  if (fs::is_directory(path, ec)) return path + ": is a folder, not an image";
  // A device or pipe could feed the format probes forever.
  if (!fs::is_regular_file(path, ec)) return path + ": not a regular file";

  // Ask for straight colour where the file stores it; OpenImageIO would premultiply otherwise.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    std::string e = FirstLine(OIIO::geterror());
    return path + ": not a readable image" + (e.empty() ? "" : " (" + e + ")");
  }
  // Reopened through the overload that fills a header of our own; the first open only chose
  // the reader (by extension, else by trying each format).
  in->close();
  OIIO::ImageSpec header;
  if (!in->open(path, header, config)) return path + ": " + FirstLine(TakeError(*in));
  if (header.deep) return path + ": deep images are not supported";
  if (std::string_view(in->format_name()) == "jpeg" && !JpegIsComplete(path))
    return path + ": truncated or corrupt JPEG data";
  if (header.width <= 0 || header.height <= 0 || header.depth > 1)
    return path + ": invalid size " + std::to_string(header.width) + "x" +
           std::to_string(header.height);
  if (header.width > MaxImageSide || header.height > MaxImageSide ||
      int64_t{header.width} * header.height > MaxImagePixels)
    return path + ": " + std::to_string(header.width) + "x" + std::to_string(header.height) +
           " is too large (at most " + std::to_string(MaxImageSide) + " per side and " +
           std::to_string(MaxImagePixels) + " pixels)";
  if (header.nchannels < 1 || header.nchannels > MaxChannels)
    return path + ": unsupported channel count " + std::to_string(header.nchannels);

  const ChannelMap map = MapChannels(header);
  const bool associated =
      map.alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  const size_t sampleCount = static_cast<size_t>(header.width) *
                             static_cast<size_t>(header.height) *
                             static_cast<size_t>(header.nchannels);
  const OIIO::TypeDesc stored = header.format;
  // Wide samples of many channels could still ask for gigabytes within the pixel budget.
  if (sampleCount > (size_t{1} << 28))
    return path + ": " + std::to_string(header.nchannels) + " channels of " +
           std::to_string(header.width) + "x" + std::to_string(header.height) + " is too large";
  const bool uniform = header.channelformats.empty();

  Image image(header.width, header.height);
  if (uniform && stored == OIIO::TypeDesc::UINT8 && !associated) {
    std::vector<uint8_t> samples(sampleCount);
    if (!in->read_image(0, 0, 0, header.nchannels, OIIO::TypeDesc::UINT8, samples.data()))
      return path + ": " + FirstLine(TakeError(*in));
    ConvertInteger(
        samples, header.nchannels, map, [](uint8_t v) { return v; }, image);
  } else if (uniform && stored == OIIO::TypeDesc::UINT16 && !associated) {
    std::vector<uint16_t> samples(sampleCount);
    if (!in->read_image(0, 0, 0, header.nchannels, OIIO::TypeDesc::UINT16, samples.data()))
      return path + ": " + FirstLine(TakeError(*in));
    ConvertInteger(samples, header.nchannels, map, SixteenToByte, image);
  } else {
    std::vector<float> samples(sampleCount);
    if (!in->read_image(0, 0, 0, header.nchannels, OIIO::TypeDesc::FLOAT, samples.data()))
      return path + ": " + FirstLine(TakeError(*in));
    Convert(
        samples, header.nchannels, map, associated, [](float v) { return v; }, image);
  }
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

std::string WriteImageUnguarded(const std::string& path, const Image& image) {
  if (image.Empty()) return path + ": nothing to write (empty image)";
  if (std::string e = CheckOutputFolder(path); !e.empty()) return e;
  auto writer = OIIO::ImageOutput::create(path);
  if (!writer) {
    OIIO::geterror();
    return path + ": no image format for the extension \"" + fs::path(path).extension().string() +
           "\"";
  }
  const bool exr = std::string_view(writer->format_name()) == "openexr";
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

  const std::string temp = TemporaryNameBeside(path);
  auto fail = [&](std::string why) {
    std::error_code ec;
    fs::remove(temp, ec);
    return path + ": " + FirstLine(std::move(why));
  };
  if (!writer->open(temp, header)) return fail(writer->geterror());
  const bool wrote = exr ? writer->write_image(OIIO::TypeDesc::FLOAT, floats.data())
                         : writer->write_image(OIIO::TypeDesc::UINT8, bytes.data());
  if (!wrote) {
    std::string e = writer->geterror();
    writer->close();
    writer->geterror();
    return fail(e);
  }
  if (!writer->close()) return fail(writer->geterror());
  std::error_code ec;
  fs::rename(temp, path, ec);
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
  const QuietStderr quiet;
  try {
    return ReadImageUnguarded(path, out);
  } catch (const std::bad_alloc&) {
    return path + ": out of memory";
  } catch (const std::exception& e) {
    return path + ": " + FirstLine(e.what());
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
