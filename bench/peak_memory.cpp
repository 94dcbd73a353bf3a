// Peak resident memory of one 4K transfer-mode render of the real effect, in a process of its
// own: what the render adds on top of the loaded host, against input + output + one frame.
// Prints one line: "ratio R peak_bytes P budget_bytes B".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/effect_session.h"
#include "bench/frames.h"

namespace {

int64_t StatusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = bench::DefaultPluginPath();
  if (argc == 3 && !std::strcmp(argv[1], "--plugin")) plugin = argv[2];
  try {
    // Everything from here on counts: the host's threads, the library, the output frame the
    // session allocates, the input, and whatever the render takes.
    const int64_t baseKb = StatusKb("VmRSS:");
    bench::EffectSession session(plugin, 0, bench::Size4K, "Standard", "Multiply");
    const int64_t frameBytes = int64_t{bench::Size4K.width} * bench::Size4K.height * 4;
    bench::Frame input(bench::Size4K.width, bench::Size4K.height);
    bench::FillVariedAlpha(input, 1);
    if (!session.Render(input)) {
      std::fprintf(stderr, "peak_memory: %s\n", session.Error().c_str());
      return 1;
    }
    const int64_t peakKb = StatusKb("VmHWM:");
    const double peak = static_cast<double>(peakKb - baseKb) * 1024.0;
    const double budget = 3.0 * static_cast<double>(frameBytes);
    std::printf("ratio %.4f peak_bytes %.0f budget_bytes %.0f\n", peak / budget, peak, budget);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peak_memory: %s\n", e.what());
    return 1;
  }
  return 0;
}
