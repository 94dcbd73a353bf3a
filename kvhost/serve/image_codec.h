// The preview's images in memory: an uploaded file's bytes decoded into the effect's straight
// 8-bit ARGB under byte and pixel limits, and frames encoded as PNG for the page. Never touches
// the file system; files on disk go through the tool layer's ReadImage and WriteImage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvhost/media/image_io.h"

namespace kvhost::serve {

struct DecodeLimits {
  size_t maxBytes = size_t{64} << 20;
  int32_t maxSide = media::UploadLimits.maxSide;
  int64_t maxPixels = media::UploadLimits.maxPixels;
};

// "at most 64 MB and 32 megapixels (16384 pixels a side)", from the limits in force.
std::string DecodeLimitsText(const DecodeLimits& limits);

// Any format the tool layer reads that is told by its first bytes (all but Targa), checked
// against the declared size before decoding. Empty on success, else one line saying what is
// wrong (the size, the format, the data).
std::string DecodeImage(std::string_view bytes, const DecodeLimits& limits, media::Image& out);

// Straight RGBA PNG; fast rather than small, since it only crosses the loopback: deflate
// level 1 after the Up filter, in strips on all cores (png_strips.h).
std::string EncodePng(const engine::Frame& image, std::vector<unsigned char>& out);

}  // namespace kvhost::serve
