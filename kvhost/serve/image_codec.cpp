// Uploads go through the tool layer's reader over memory, with the preview's limits and words;
// frames are encoded through OpenImageIO's memory proxy.
#include "kvhost/serve/image_codec.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

namespace kvhost::serve {
namespace {

std::string FirstLine(std::string text) {
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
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
  if (bytes.empty()) return "the upload is empty";
  const std::string takes = "the preview takes images of " + DecodeLimitsText(limits);
  if (bytes.size() > limits.maxBytes) return "the file is too large: " + takes;
  tool::ReadLimits read;
  read.maxSide = limits.maxSide;
  read.maxPixels = limits.maxPixels;
  read.limitsText = takes;
  return tool::ReadImageBytes(bytes, read, out);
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
