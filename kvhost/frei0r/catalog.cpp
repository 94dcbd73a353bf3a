// The filter's process-wide state: the effect found beside this library and its parameter
// table.
#include "kvhost/frei0r/catalog.h"

#include <dlfcn.h>

#include <filesystem>

#include "kvhost/engine/session.h"
#include "kvhost/engine/shared_pool.h"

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
  const std::lock_guard<std::mutex> hold(engine::EngineLock());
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

}  // namespace

const Catalog& TheCatalog() {
  // Never destroyed: hosts may ask for parameter names while the process exits.
  static const Catalog* catalog = BuildCatalog();
  return *catalog;
}

}  // namespace kvhost::frei0r
