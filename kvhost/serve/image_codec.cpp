// Decoding uploads and encoding preview frames through OpenImageIO's memory proxies. Every size
// check is made on the header, before pixel memory is taken.
#include "kvhost/serve/image_codec.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

namespace kvhost::serve {
namespace {

std::string FirstLine(std::string text) {
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// The reader is chosen by format name from the first bytes: given a file name, OpenImageIO
// would look for the file, and given the bytes it would try every format on them.
const char* FormatForMagic(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpg";
  if (starts("II*\0") || starts("MM\0*")) return "tif";
  if (starts("\x76\x2f\x31\x01")) return "exr";
  if (starts("BM")) return "bmp";
  return nullptr;
}

uint8_t UnitToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

std::string DecodeUnguarded(std::string_view bytes, const DecodeLimits& limits, tool::Image& out) {
  if (bytes.empty()) return "the upload is empty";
  if (bytes.size() > limits.maxBytes)
    return "the file is too large: the preview takes images of " + DecodeLimitsText(limits);
  const char* name = FormatForMagic(bytes);
  if (name == nullptr) return "not an image this preview reads (PNG, JPEG, TIFF, EXR, BMP)";

  OIIO::Filesystem::IOMemReader proxy(bytes.data(), bytes.size());
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  const void* proxyAddress = &proxy;  // the attribute holds the pointer's value
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxyAddress);
  auto in = OIIO::ImageInput::create(name);
  if (!in || !in->supports("ioproxy") || !in->set_ioproxy(&proxy)) {
    OIIO::geterror();
    return "this kind of image cannot be read from memory";
  }
  OIIO::ImageSpec header;
  if (!in->open(name, header, config)) return "unreadable image: " + FirstLine(in->geterror());
  if (header.deep || header.depth > 1) return "deep and volume images are not supported";
  if (header.width <= 0 || header.height <= 0) return "the image has no pixels";
  if (header.width > limits.maxSide || header.height > limits.maxSide ||
      int64_t{header.width} * header.height > limits.maxPixels)
    return std::to_string(header.width) + "x" + std::to_string(header.height) +
           " is too large: the preview takes images of " + DecodeLimitsText(limits);
  const int nch = header.nchannels;
  if (nch < 1 || nch > 16) return "unsupported channel count " + std::to_string(nch);

  std::vector<float> samples(static_cast<size_t>(header.width) * header.height * nch);
  if (!in->read_image(0, 0, 0, nch, OIIO::TypeDesc::FLOAT, samples.data()))
    return "unreadable image data: " + FirstLine(in->geterror());
  in->close();

  int alpha = header.alpha_channel;
  if (alpha < 0 && nch == 2) alpha = 1;
  const bool associated = alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  std::vector<int> colour;
  for (int c = 0; c < nch && colour.size() < 3; ++c)
    if (c != alpha) colour.push_back(c);
  while (!colour.empty() && colour.size() < 3) colour.push_back(colour.back());  // grey

  tool::Image image(header.width, header.height);
  const int64_t count = int64_t{header.width} * header.height;
  for (int64_t i = 0; i < count; ++i) {
    const float* s = samples.data() + i * nch;
    const float a = alpha >= 0 ? s[alpha] : 1.0f;
    float rgb[3] = {0, 0, 0};
    for (size_t c = 0; c < colour.size(); ++c) rgb[c] = s[colour[c]];
    if (associated) {
      const float k = a > 0.0f ? 1.0f / a : 0.0f;
      for (float& v : rgb) v *= k;
    }
    image.Data()[i] =
        kv::Pixel8{UnitToByte(a), UnitToByte(rgb[0]), UnitToByte(rgb[1]), UnitToByte(rgb[2])};
  }
  out = std::move(image);
  return {};
}

}  // namespace

std::string DecodeLimitsText(const DecodeLimits& limits) {
  const auto whole = [](int64_t n, int64_t unit, const char* name, const char* plain) {
    return n >= unit && n % unit == 0 ? std::to_string(n / unit) + name : std::to_string(n) + plain;
  };
  const int64_t mega = int64_t{1} << 20;
  return "at most " + whole(static_cast<int64_t>(limits.maxBytes), mega, " MB", " bytes") +
         " and " + whole(limits.maxPixels, mega, " megapixels", " pixels") + " (" +
         std::to_string(limits.maxSide) + " pixels a side)";
}

std::string DecodeImage(std::string_view bytes, const DecodeLimits& limits, tool::Image& out) {
  try {
    return DecodeUnguarded(bytes, limits, out);
  } catch (const std::bad_alloc&) {
    return "out of memory decoding the image";
  } catch (const std::exception& e) {
    return "unreadable image: " + FirstLine(e.what());
  }
}

std::string EncodePng(const engine::Frame& image, std::vector<unsigned char>& out) {
  if (image.Empty()) return "nothing to encode";
  try {
    const int64_t count = int64_t{image.Width()} * image.Height();
    std::vector<uint8_t> rgba(static_cast<size_t>(count) * 4);
    for (int64_t i = 0; i < count; ++i) {
      const kv::Pixel8& p = image.Data()[i];
      uint8_t* d = rgba.data() + i * 4;
      d[0] = p.red, d[1] = p.green, d[2] = p.blue, d[3] = p.alpha;
    }
    out.clear();
    OIIO::Filesystem::IOVecOutput proxy(out);
    auto writer = OIIO::ImageOutput::create("frame.png");
    if (!writer) return "no PNG writer: " + FirstLine(OIIO::geterror());
    OIIO::ImageSpec header(image.Width(), image.Height(), 4, OIIO::TypeDesc::UINT8);
    header.alpha_channel = 3;
    header.attribute("oiio:UnassociatedAlpha", 1);
    header.attribute("png:compressionLevel", 1);
    if (!writer->set_ioproxy(&proxy)) return "the PNG writer cannot write to memory";
    if (!writer->open("frame.png", header)) return FirstLine(writer->geterror());
    if (!writer->write_image(OIIO::TypeDesc::UINT8, rgba.data())) {
      std::string e = writer->geterror();
      writer->close();
      return FirstLine(e);
    }
    if (!writer->close()) return FirstLine(writer->geterror());
    return {};
  } catch (const std::exception& e) {
    return FirstLine(e.what());
  }
}

}  // namespace kvhost::serve
