// What an image file says about itself, read by our own code from its first bytes before any
// decoder sees them: which format it is, the size it declares, and the largest block a decoder
// would hold for it. Knows nothing of decoding pixels or of the limits applied to the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvhost::media {

enum class ImageFormat { Png, Jpeg, Tiff, OpenExr, Bmp, Gif, Targa, Pnm, Dpx };

// For messages: every format kvhost reads.
constexpr const char* ReadableFormats = "PNG, JPEG, TIFF, OpenEXR, DPX, BMP, GIF, Targa, PNM";

// Random access to the bytes of a file or of a buffer in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Returns how many bytes were read: fewer than asked only at the end.
  virtual size_t ReadAt(uint64_t offset, void* into, size_t count) = 0;
};

// By the signature in the first bytes; Targa, which has none, by the file name's extension
// (an empty one never means Targa). Nothing when the format is not one kvhost reads.
std::optional<ImageFormat> FormatOf(ByteSource& bytes, std::string_view extension);

// OpenImageIO's name of the reader for the format.
const char* ReaderName(ImageFormat format);

struct DeclaredSize {
  int64_t width = 0;
  int64_t height = 0;
  int32_t channels = 0;     // as decoded (a palette expanded); 0 when the header does not say
  int32_t sampleBytes = 0;  // of the widest channel; 0 when the header does not say
  // The largest block (a tile, or a chunk of rows) a decoder holds at once; zeros for formats
  // that decode by rows or whole.
  int64_t blockWidth = 0;
  int64_t blockHeight = 0;
  int64_t blockBytes = 0;
  // The fewest bytes a file of this size can carry its pixels in (uncompressed data, or the
  // best a compressor can do); 0 when there is no such bound.
  uint64_t minimumBytes = 0;
};

// Reads the declared size of a file of `format`. Empty on success, else one line saying what is
// malformed. For JPEG it also insists on the end-of-image marker after the last scan: libjpeg
// fills a cut-off file with grey and calls that a warning.
std::string ReadDeclaredSize(ImageFormat format, ByteSource& bytes, DeclaredSize& out);

}  // namespace kvhost::media
