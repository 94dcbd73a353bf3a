// kvhost's image reader on fuzzed files. The first byte picks the file name's extension (the
// reader goes by content as well); the rest is the file. Hostile sizes must be refused before
// memory is taken, and nothing may crash.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kvhost/tool/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const extensions[] = {"png", "jpg", "tif", "bmp", "exr", "ppm", "tga", "gif"};
  const std::string path =
      "/tmp/vizorel-fuzz-image-" + std::to_string(::getpid()) + "." + extensions[data[0] % 8];
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, out);
    std::fclose(out);
  }
  kvhost::tool::Image image;
  kvhost::tool::ReadImage(path, image);
  std::remove(path.c_str());
  return 0;
}
