// Stopping a subcommand's plug-in and reporting what the host saw.
#include "kvhost/cli/session.h"

#include "kvhost/cli/subcommands.h"
#include "kvhost/core/crash_line.h"
#include "kvhost/core/plugin.h"

namespace kvhost::cli {

// Start installs the crash line first, so that it is in place before any plug-in code runs, and
// Stop turns the engine's faults into warnings.
std::string Session::Start(const std::string& path, bool defineControls) {
  InstallCrashLine(("kvhost: " + path).c_str());
  return engine_.Start(path, defineControls);
}

const Registration* Session::Record() {
  const auto& plugin = engine_.host().LoadedPlugin();
  return plugin != nullptr ? plugin->Record() : nullptr;
}

size_t Session::Stop() {
  if (stopped_) return 0;
  // Set before the engine stops, so the destructor's call after an explicit Stop does nothing.
  stopped_ = true;
  const std::vector<std::string> faults = engine_.Stop();
  for (const std::string& f : faults) Warn("plug-in misbehaved: " + f);
  return faults.size();
}

}  // namespace kvhost::cli
