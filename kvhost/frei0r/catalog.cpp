// The filter's process-wide state: the effect found beside this library, its parameter table,
// the engine lock and the shared pool.
#include "kvhost/frei0r/catalog.h"

#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "kvhost/core/text.h"
#include "kvhost/engine/session.h"

namespace kvhost::frei0r {
namespace {

// The effect is installed next to the filter, so the two always come from one build.
constexpr const char* EffectFileName = "Vizorel.kvx";

std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TheCatalog), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(info.dli_fname, ec);
  return (ec ? std::filesystem::path(info.dli_fname) : real).parent_path().string();
}

Catalog* BuildCatalog() {
  auto* c = new Catalog;
  const std::string folder = LibraryFolder();
  if (folder.empty()) {
    c->error = "cannot tell which folder the filter was loaded from";
    return c;
  }
  c->effectPath = (std::filesystem::path(folder) / EffectFileName).string();
  const std::lock_guard<std::mutex> hold(EngineLock());
  engine::Session session(1);
  if (std::string e = session.Start(c->effectPath); !e.empty()) {
    c->error =
        "the effect it runs, " + std::string(EffectFileName) + ", must sit beside the filter: " + e;
    return c;
  }
  c->params = BuildParameters(session.Controls(), &c->error);
  session.Stop();
  return c;
}

// The most threads VIZOREL_THREADS may ask for, as kvhost's --threads.
constexpr int32_t MostThreads = 1024;

int32_t ThreadsFromEnvironment() {
  const char* text = std::getenv("VIZOREL_THREADS");
  if (text == nullptr) return 0;
  int32_t n = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc() && end == s.data() + s.size() && n >= 1 && n <= MostThreads) return n;
  // Said once a process, however many pools are made.
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr,
                 "vizorel: VIZOREL_THREADS=\"%s\": expected a whole number from 1 to %d; one "
                 "thread per core instead\n",
                 kvhost::PrintableText(s, 40).c_str(), MostThreads);
  return 0;
}

}  // namespace

const Catalog& TheCatalog() {
  // Never destroyed: hosts may ask for parameter names while the process exits.
  static const Catalog* catalog = BuildCatalog();
  return *catalog;
}

std::mutex& EngineLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<PixelPass> LeasePool() {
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

}  // namespace kvhost::frei0r
