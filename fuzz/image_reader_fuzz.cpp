// kvhost's image reader on fuzzed files. The first byte picks the file name's extension (its
// low three bits; only Targa goes by it) and whether the rest is read as a file or from memory
// as an upload, with the preview's limits (bit 3); the rest is the file. Hostile sizes must be
// refused before memory is taken (fuzz/run holds the target to the reading budget), and
// nothing may crash.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "kvhost/media/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const extensions[] = {"png", "jpg", "tif", "bmp", "exr", "ppm", "tga", "gif"};
  kvhost::media::Image image;
  if (data[0] & 8) {
    kvhost::media::ReadImageBytes(
        std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
        kvhost::media::UploadLimits, image);
    return 0;
  }
  const std::string path =
      "/tmp/vizorel-fuzz-image-" + std::to_string(::getpid()) + "." + extensions[data[0] % 8];
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, out);
    std::fclose(out);
  }
  kvhost::media::ReadImage(path, image);
  std::remove(path.c_str());
  return 0;
}
