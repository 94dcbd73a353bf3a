// The process's shared pixel pool.
#include "kvhost/engine/shared_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "kvhost/core/text.h"

namespace kvhost::engine {
namespace {

// The most threads VIZOREL_THREADS may ask for, as kvhost's --threads.
constexpr int32_t MostThreads = 1024;

int32_t ThreadsFromEnvironment() {
  const char* text = std::getenv("VIZOREL_THREADS");
  if (text == nullptr || *text == '\0') return 0;  // set empty: as if not set
  int64_t n = 0;
  const std::string_view s(text);
  if (ParseWhole(s, n) && n >= 1 && n <= MostThreads) return static_cast<int32_t>(n);
  // Said once a process, however many pools are made; the host's stderr is where the
  // filters' lines go.
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr,
                 "vizorel: VIZOREL_THREADS=\"%s\": expected a whole number from 1 to %d; one "
                 "thread per core instead\n",
                 PrintableText(s, 40).c_str(), MostThreads);
  return 0;
}

}  // namespace

std::shared_ptr<PixelPass> LeaseSharedPool() {
  static auto* guard = new std::mutex;
  static auto* current = new std::weak_ptr<PixelPass>;
  const std::lock_guard<std::mutex> hold(*guard);
  std::shared_ptr<PixelPass> pool = current->lock();
  if (!pool) {
    pool = std::make_shared<PixelPass>(ThreadsFromEnvironment());
    *current = pool;
  }
  return pool;
}

}  // namespace kvhost::engine
