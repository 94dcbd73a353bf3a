// SampleSoft at fuzzed coordinates (any bit pattern: NaN, infinities, huge values) over an
// image of fuzzed geometry, rows top-down or bottom-up. The pixels sit in an allocation of
// exactly the image's extent, so a read outside it is an AddressSanitizer report; a sample
// whose interior shortcut disagrees with the general path stops the run.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kernels/soft_sampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput f(data, size);
  const int32_t width = f.Byte() % 33;  // 0 included: nothing to read
  const int32_t height = f.Byte() % 33;
  const int32_t pad = 4 * (f.Byte() % 4);
  const bool bottomUp = f.Byte() & 1;
  const int64_t rowBytes = 4 * int64_t{width} + pad;
  std::vector<uint8_t> pixels(static_cast<size_t>(rowBytes * height));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
  kv::ImageBuffer image{};
  image.width = width;
  image.height = height;
  image.rowBytes = static_cast<int32_t>(bottomUp ? -rowBytes : rowBytes);
  image.data = pixels.empty() ? nullptr
               : bottomUp     ? pixels.data() + rowBytes * (height - 1)
                              : pixels.data();
  while (!f.Empty()) {
    const double x = f.Take<double>();
    const double y = f.Take<double>();
    const kv::ImageBuffer* sampled = f.Byte() == 0xFF ? nullptr : &image;
    const kv::Pixel8 p = vizorel::SampleSoft(x, y, sampled);
    const kv::Pixel8 q = vizorel::SampleSoftGeneral(x, y, sampled);
    if (std::memcmp(&p, &q, sizeof p) != 0) __builtin_trap();
  }
  return 0;
}
