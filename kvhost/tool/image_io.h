// Still images on disk <-> the engine's frames of 8-bit straight ARGB, through OpenImageIO.
// Owns the checks against hostile files and the temporary-name-then-rename write (the names
// come from kvhost/engine/whole_file.h). Knows nothing of the effect, the controls or frame
// numbering.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

// Reads the first subimage of any file OpenImageIO reads. Grey becomes R=G=B, a file without
// alpha is opaque, associated alpha is made straight, deeper samples are rounded to 8 bits.
// Returns an empty string on success, else one line naming the file and what is wrong.
std::string ReadImage(const std::string& path, Image& out);

// Writes in the format the extension names (8 bits per channel; EXR as half float,
// premultiplied as that format expects; formats without alpha drop it). The file appears
// complete or not at all. Returns an empty string on success, else one line.
std::string WriteImage(const std::string& path, const Image& image);

}  // namespace kvhost::tool
