// The module's process-wide state: the effect it found and the fields of its controls.
#include "kvhost/obs/catalog.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "kvhost/engine/session.h"

namespace kvhost::obs {
namespace {

Catalog* current = nullptr;

}  // namespace

std::string ModuleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(info.dli_fname, ec);
  return (ec ? std::filesystem::path(info.dli_fname) : real).parent_path().string();
}

const Catalog& LoadCatalog(const std::vector<std::string>& candidates) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Never destroyed: OBS may ask for properties while the process exits.
    auto* c = new Catalog;
    std::string tried;
    for (const std::string& path : candidates) {
      if (path.empty()) continue;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) {
        tried += (tried.empty() ? "" : ", ") + path;
        continue;
      }
      engine::Session session(1);
      if (std::string e = session.Start(path); !e.empty()) {
        c->error = e;
        break;
      }
      c->effectPath = path;
      c->controls = session.Controls();
      c->fields = DescribeFields(c->controls, &c->error);
      session.Stop();
      break;
    }
    if (c->effectPath.empty() && c->error.empty())
      c->error =
          "Vizorel.kvx is not beside the module nor in its data folder (looked for " + tried + ")";
    current = c;
  });
  return *current;
}

const Catalog& TheCatalog() { return LoadCatalog({}); }

}  // namespace kvhost::obs
