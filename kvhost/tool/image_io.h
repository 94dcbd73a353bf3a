// Still images on disk <-> the engine's frames of 8-bit straight ARGB, through OpenImageIO.
// Owns the checks against hostile files and the temporary-name-then-rename write (the names
// come from kvhost/engine/whole_file.h). Knows nothing of the effect, the controls or frame
// numbering.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvhost/engine/frame.h"

namespace kvhost::tool {

// Larger declared sizes are refused before any pixel memory is taken: the engine's frame limits.
constexpr int32_t MaxImageSide = engine::MaxFrameSide;
constexpr int64_t MaxImagePixels = engine::MaxFramePixels;

// The file's attributes (colour space, resolution, description, ICC profile, ...), kept opaque
// so that callers need no OpenImageIO header.
struct ImageMetadata;

// A frame as read from a file or to be written to one: the engine's pixels, and the file's
// metadata carried beside them (a rendered frame keeps its source's).
class Image : public engine::Frame {
 public:
  Image() = default;
  // Transparent black. Sizes are not checked here: callers pass sizes they have validated.
  Image(int32_t width, int32_t height) : engine::Frame(width, height) {}
  explicit Image(engine::Frame pixels, std::shared_ptr<ImageMetadata> metadata = {})
      : engine::Frame(std::move(pixels)), metadata_(std::move(metadata)) {}

  // The colour space name the file declared ("sRGB", "Linear", ...); empty when it said none.
  std::string ColorSpace() const;
  // Any attribute as text; empty when absent.
  std::string Attribute(const std::string& name) const;
  void SetAttribute(const std::string& name, const std::string& value);
  // Takes the other image's attributes (a rendered frame keeps its source's metadata).
  void CopyMetadataFrom(const Image& other);

  const std::shared_ptr<ImageMetadata>& Metadata() const { return metadata_; }
  void SetMetadata(std::shared_ptr<ImageMetadata> metadata) { metadata_ = std::move(metadata); }

 private:
  std::shared_ptr<ImageMetadata> metadata_;
};

// What one read accepts. Files get these; the preview's uploads come with tighter ones.
struct ReadLimits {
  int32_t maxSide = MaxImageSide;
  int64_t maxPixels = MaxImagePixels;
  // How a size refusal names the limits, after "WxH is too large: " (a front-end's own words);
  // empty: "declares WxH pixels: too large (at most S per side and P pixels)".
  std::string_view limitsText;
};
// The preview's uploads (32 megapixels): several may be in memory at once.
constexpr ReadLimits UploadLimits{16384, int64_t{1} << 25, {}};

// Memory a read of an image of `pixels` pixels may hold above what the process held before:
// four times the decoded frame (the frame itself, and a decoder's own copy where a format is
// decoded whole, at most 12 bytes a pixel), plus the decoder's blocks and the bands of samples
// on their way to the frame. Hostile headers are refused before any of it is taken.
constexpr int64_t ReadBudgetBytes(int64_t pixels) { return 16 * pixels + (int64_t{256} << 20); }

// Reads the first subimage of a PNG, JPEG, TIFF, OpenEXR, BMP, GIF, Targa or PNM file, the
// format told by its first bytes (Targa by its extension). The size the header declares is
// checked before any decoder sees the file. Grey becomes R=G=B, a file without alpha is opaque,
// associated alpha is made straight, deeper samples are rounded to 8 bits. Returns an empty
// string on success, else one line naming the file and what is wrong.
std::string ReadImage(const std::string& path, Image& out);
std::string ReadImage(const std::string& path, const ReadLimits& limits, Image& out);

// The same reader over bytes in memory; the format is told by the first bytes alone (so never
// Targa), and the line on failure names no file.
std::string ReadImageBytes(std::string_view bytes, const ReadLimits& limits, Image& out);

// Writes in the format the extension names (8 bits per channel; EXR as half float,
// premultiplied as that format expects; formats without alpha drop it). The file appears
// complete or not at all. Returns an empty string on success, else one line.
std::string WriteImage(const std::string& path, const Image& image);

}  // namespace kvhost::tool
