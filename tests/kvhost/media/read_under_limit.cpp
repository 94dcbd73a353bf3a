// Reads images the way kvhost does, under an address-space limit set once the process is
// warm, and says what each read took. The hostile-header and budget tests run it as a child:
// a decoder that allocates for a hostile size then fails here instead of taking the machine.
//
//   kvhost_read_under_limit HEADROOM_MB FILE...                     files, with the file limits
//   kvhost_read_under_limit HEADROOM_MB --upload SIDE PIXELS FILE...  their bytes from memory
//
// For each file, in turn: the reader's line ("read WxH" on success), then "peak_kb N" (the
// highest resident memory above where that read started) and "ms N".
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvhost/media/image_io.h"

namespace {

int64_t StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Starts the library's thread pools (OpenEXR's among them) before the limit, so that the
// headroom is left for the read alone.
void WarmUp() {
  kvhost::media::Image small(4, 4);
  const std::string base =
      (std::filesystem::temp_directory_path() / ("kvhost-warm-" + std::to_string(::getpid())))
          .string();
  for (const char* ext : {".exr", ".tif", ".png"}) {
    kvhost::media::Image back;
    kvhost::media::WriteImage(base + ext, small);
    kvhost::media::ReadImage(base + ext, back);
    std::filesystem::remove(base + ext);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HEADROOM_MB [--upload MAX_SIDE MAX_PIXELS] FILE...\n", argv[0]);
    return 2;
  }
  int first = 2;
  const bool upload = std::strcmp(argv[2], "--upload") == 0;
  kvhost::media::ReadLimits limits;
  if (upload) {
    if (argc < 6) return 2;
    limits.maxSide = std::atoi(argv[3]);
    limits.maxPixels = std::atoll(argv[4]);
    first = 5;
  }
  alarm(60);  // a read that never ends ends the child, and the test with it
  // Few malloc arenas: each reserves address space of its own, which would blur the limit.
  mallopt(M_ARENA_MAX, 2);
  WarmUp();
  const rlim_t limit =
      static_cast<rlim_t>(StatusKb("VmSize:") * 1024 + std::atoll(argv[1]) * int64_t{1024 * 1024});
  const rlimit as{limit, limit};
  setrlimit(RLIMIT_AS, &as);

  for (int i = first; i < argc; ++i) {
    std::string bytes;
    if (upload) {
      std::ifstream in(argv[i], std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the resident peak starts again from here
    const int64_t start = StatusKb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    kvhost::media::Image image;
    std::string line = upload ? kvhost::media::ReadImageBytes(bytes, limits, image)
                              : kvhost::media::ReadImage(argv[i], image);
    const auto t1 = std::chrono::steady_clock::now();
    if (line.empty())
      line = "read " + std::to_string(image.Width()) + "x" + std::to_string(image.Height());
    std::printf("%s\npeak_kb %lld\nms %lld\n", line.c_str(),
                static_cast<long long>(StatusKb("VmHWM:") - start),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()));
    std::fflush(stdout);
  }
  return 0;
}
