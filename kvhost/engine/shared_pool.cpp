// The process's shared pixel pool and engine lock.
#include "kvhost/engine/shared_pool.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kvhost::engine {
namespace {

int32_t ThreadsFromEnvironment() {
  const char* text = std::getenv("VIZOREL_THREADS");
  if (text == nullptr) return 0;
  int32_t n = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n >= 1 ? n : 0;
}

}  // namespace

std::mutex& EngineLock() {
  // Never destroyed: a host may still render while the process exits.
  static auto* lock = new std::mutex;
  return *lock;
}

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
