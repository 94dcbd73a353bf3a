// Uploads go through the tool layer's reader over memory, with the preview's limits and words;
// frames are encoded in strips on all cores (png_strips).
#include "kvhost/serve/image_codec.h"

#include "kvhost/serve/png_strips.h"

namespace kvhost::serve {

std::string DecodeLimitsText(const DecodeLimits& limits) {
  const auto whole = [](int64_t n, int64_t unit, const char* name, const char* plain) {
    return n >= unit && n % unit == 0 ? std::to_string(n / unit) + name : std::to_string(n) + plain;
  };
  const int64_t mega = int64_t{1} << 20;
  return "at most " + whole(static_cast<int64_t>(limits.maxBytes), mega, " MB", " bytes") +
         " and " + whole(limits.maxPixels, mega, " megapixels", " pixels") + " (" +
         std::to_string(limits.maxSide) + " pixels a side)";
}

std::string DecodeImage(std::string_view bytes, const DecodeLimits& limits, media::Image& out) {
  if (bytes.empty()) return "the upload is empty";
  const std::string takes = "the preview takes images of " + DecodeLimitsText(limits);
  if (bytes.size() > limits.maxBytes) return "the file is too large: " + takes;
  media::ReadLimits read;
  read.maxSide = limits.maxSide;
  read.maxPixels = limits.maxPixels;
  read.limitsText = takes;
  read.keepSamples = false;  // the preview shows 8 bits
  return media::ReadImageBytes(bytes, read, out);
}

std::string EncodePng(const engine::Frame& image, std::vector<unsigned char>& out) {
  return EncodePngInStrips(image, out);
}

}  // namespace kvhost::serve
