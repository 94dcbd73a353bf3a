// The filter's process-wide state: the effect found beside this library and its parameter
// table.
#include "kvhost/frei0r/catalog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "kvhost/engine/preset.h"
#include "kvhost/engine/session.h"

extern char** environ;

namespace kvhost::frei0r {
namespace {

// The effect is installed next to the filter, so the two always come from one build.
constexpr const char* EffectFileName = "Vizorel.kvx";
constexpr const char* ProbeFileName = "vizorel-probe";
// Loading and registering take milliseconds; an effect that takes this long hangs.
constexpr auto ProbeDeadline = std::chrono::seconds(30);
constexpr int ProbeRefusedStatus = 3;  // vizorel-probe's word for an effect that would not start

std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TheCatalog), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(info.dli_fname, ec);
  return (ec ? std::filesystem::path(info.dli_fname) : real).parent_path().string();
}

// Loads the effect once in a child process and says how that went: empty when it loaded (or
// failed without crashing: the filter's own start then says why), else one line.
std::string Probe(const std::string& folder, const std::string& effect) {
  const std::string probe = (std::filesystem::path(folder) / ProbeFileName).string();
  if (::access(probe.c_str(), X_OK) != 0) {
    return std::string(ProbeFileName) + ", which tries the effect in a process of its own " +
           "first, must sit beside the filter (" + probe + ")";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = probe, arg1 = effect;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "cannot start " + probe + ": " + std::strerror(spawned);
  const auto until = std::chrono::steady_clock::now() + ProbeDeadline;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return {};  // reaped by the host itself: nothing to tell
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::string(EffectFileName) + " did not finish loading within " +
             std::to_string(ProbeDeadline.count()) + " s (tried in a process of its own)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return effect + " crashed (SIG" + (name ? name : std::to_string(WTERMSIG(status))) +
           ") while loading (tried in a process of its own; the filter is off)";
  }
  // 0: it started; 3: it refused to, and the filter's own start says why. Any other status is
  // the effect ending the process (or a sanitizer's report of a crash).
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0 && code != ProbeRefusedStatus) {
    return effect + " ended its process with status " + std::to_string(code) +
           " while loading (tried in a process of its own; the filter is off)";
  }
  return {};
}

Catalog* BuildCatalog() {
  auto* c = new Catalog;
  const std::string folder = LibraryFolder();
  if (folder.empty()) {
    c->error = "cannot tell which folder the filter was loaded from";
    return c;
  }
  c->effectPath = (std::filesystem::path(folder) / EffectFileName).string();
  if (std::filesystem::exists(c->effectPath)) c->error = Probe(folder, c->effectPath);
  if (!c->error.empty()) return c;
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

std::shared_ptr<const engine::Animation> CachedPreset(const std::string& path,
                                                      const engine::KindLookup& lookup,
                                                      std::string* error) {
  struct Read {
    std::shared_ptr<const engine::Animation> keys;
    std::string error;
  };
  static auto* guard = new std::mutex;
  static auto* read = new std::map<std::string, Read>;
  const std::lock_guard<std::mutex> hold(*guard);
  auto found = read->find(path);
  if (found == read->end()) {
    engine::Preset preset(lookup);
    Read r;
    r.error = engine::LoadPreset(path, preset);
    if (r.error.empty()) r.keys = std::make_shared<const engine::Animation>(preset.animation);
    found = read->emplace(path, std::move(r)).first;
  }
  *error = found->second.error;
  return found->second.keys;
}

}  // namespace kvhost::frei0r
