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
#include "kvhost/engine/whole_file.h"

namespace kvhost::tool {

// Larger declared sizes are refused before any pixel memory is taken: the engine's frame limits.
constexpr int32_t MaxImageSide = engine::MaxFrameSide;
constexpr int64_t MaxImagePixels = engine::MaxFramePixels;

// The file's attributes (colour space, resolution, description, ICC profile, ...), kept opaque
// so that callers need no OpenImageIO header.
struct ImageMetadata;

// A frame as read from a file or to be written to one: the engine's pixels, and the file's
// metadata carried beside them (a rendered frame keeps its source's). The metadata also holds
// how the file stored its samples (grey or colour, alpha, type and depth) and, where 8 bits
// lose them, the samples themselves, so that a rendered frame is written in its source's
// layout and keeps the source's own samples wherever the effect left a pixel as it was.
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

  // The source's samples as a person names them ("16-bit", "half float", "10-bit"), when they
  // are deeper than 8 bits and were kept; empty otherwise (DeepSamplesOf its metadata).
  std::string DeepSamples() const;
  // For a rendered frame: its source's pixel (0, 0) sits at (x, y) in it, one pixel for one (no
  // downsample). WriteImage then writes the source's own samples wherever this frame's pixel
  // equals the 8-bit pixel the effect was given there.
  void PlaceSourceAt(int32_t x, int32_t y) { sourceX_ = x, sourceY_ = y, placed_ = true; }
  bool SourcePlaced() const { return placed_; }
  int32_t SourceX() const { return sourceX_; }
  int32_t SourceY() const { return sourceY_; }

 private:
  std::shared_ptr<ImageMetadata> metadata_;
  int32_t sourceX_ = 0, sourceY_ = 0;
  bool placed_ = false;
};

// The same of a file's metadata as a job carries it; empty for none.
std::string DeepSamplesOf(const std::shared_ptr<ImageMetadata>& metadata);

// What one read accepts. Files get these; the preview's uploads come with tighter ones.
struct ReadLimits {
  int32_t maxSide = MaxImageSide;
  int64_t maxPixels = MaxImagePixels;
  // How a size refusal names the limits, after "WxH is too large: " (a front-end's own words);
  // empty: "declares WxH pixels: too large (at most S per side and P pixels)".
  std::string_view limitsText;
  // Keep the samples at full precision where 8 bits lose them (for writing the rendered frame
  // back at the source's depth); the preview, which shows 8 bits, does without.
  bool keepSamples = true;
};
// The preview's uploads (32 megapixels): several may be in memory at once.
constexpr ReadLimits UploadLimits{16384, int64_t{1} << 25, {}, false};

// The most a read keeps at full precision beside the frame: four float channels.
constexpr int64_t MaxKeptBytesPerPixel = 16;

// Memory a read of an image of `pixels` pixels may hold above what the process held before:
// four times the decoded frame (the frame itself, and a decoder's own copy where a format is
// decoded whole, at most 12 bytes a pixel), plus the decoder's blocks and the bands of samples
// on their way to the frame, plus the samples kept at full precision (`keptBytesPerPixel`: 0
// for 8-bit files, at most MaxKeptBytesPerPixel). Hostile headers are refused before any of it
// is taken.
constexpr int64_t ReadBudgetBytes(int64_t pixels, int64_t keptBytesPerPixel = 0) {
  return (16 + keptBytesPerPixel) * pixels + (int64_t{256} << 20);
}

// Reads the first subimage of a PNG, JPEG, TIFF, OpenEXR, DPX, BMP, GIF, Targa or PNM file, the
// format told by its first bytes (Targa by its extension). The size the header declares is
// checked before any decoder sees the file. Grey becomes R=G=B, a file without alpha is opaque,
// associated alpha is made straight, deeper samples are rounded to 8 bits (and kept as they
// are, see Image), a picture with an EXIF Orientation other than 1 is turned upright (and
// its Orientation becomes 1). Returns an empty string on success, else one line naming the
// file and what is wrong.
std::string ReadImage(const std::string& path, Image& out);
std::string ReadImage(const std::string& path, const ReadLimits& limits, Image& out);

// The size ReadImage gives the file (turned upright), from its header alone. Empty or one line.
std::string ReadImageSize(const std::string& path, int32_t& width, int32_t& height);

// The same reader over bytes in memory; the format is told by the first bytes alone (so never
// Targa), and the line on failure names no file.
std::string ReadImageBytes(std::string_view bytes, const ReadLimits& limits, Image& out);

// Writes in the format the extension names, in the layout of the image's source where it has
// one: its sample type and depth (EXR as half float at least, premultiplied as that format
// expects), grey while every pixel is, alpha when the source had it or a pixel is not opaque
// (formats without alpha drop it); the source's own samples where the image placed its source
// (Image::PlaceSourceAt) and left a pixel as it was. Without a source: 8 bits, colour, alpha
// when a pixel is not opaque. The file appears complete or not at all. Returns an empty string
// on success, else one line.
std::string WriteImage(const std::string& path, const Image& image,
                       engine::Links links = engine::Links::Follow);

// WriteImage in two steps, for a writer that finishes files in an order of its own: the file
// complete under a temporary name beside `path`'s target (on failure nothing is left and
// `aside` is empty), then MoveIntoPlace renames it over the target (on failure the temporary
// file is removed; the line names `path`). RemoveWrittenAside drops a file written aside. Each
// empties `aside` once the temporary file is gone.
struct WrittenAside {
  std::string temp;           // the complete file, under its temporary name
  engine::OutputPlace place;  // where it goes: the path, or the file a link there points at
};
std::string WriteImageAside(const std::string& path, const Image& image, WrittenAside& aside,
                            engine::Links links = engine::Links::Follow);
std::string MoveIntoPlace(WrittenAside& aside, const std::string& path);
void RemoveWrittenAside(WrittenAside& aside);

// Held while image files are read and written on several threads at once: each file is then
// decoded and encoded on the thread that asked, without OpenEXR's shared pool (which every
// open would otherwise resize for its own use). Nests.
class ConcurrentImageFiles {
 public:
  ConcurrentImageFiles();
  ~ConcurrentImageFiles();
  ConcurrentImageFiles(const ConcurrentImageFiles&) = delete;
  ConcurrentImageFiles& operator=(const ConcurrentImageFiles&) = delete;
};

}  // namespace kvhost::tool
