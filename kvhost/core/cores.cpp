// The CPUs of the process's affinity mask, read from the system each call.
#include "kvhost/core/cores.h"

#include <algorithm>
#include <bit>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace kvhost {

int32_t UsableCores() noexcept {
  int32_t count = 0;
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    count = std::popcount(static_cast<uint64_t>(process));
  }
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
#endif
  if (count <= 0) count = static_cast<int32_t>(std::thread::hardware_concurrency());
  return std::max(count, 1);
}

}  // namespace kvhost
