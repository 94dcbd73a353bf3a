// Starting and stopping a plug-in for a subcommand. Owns nothing but its Host.
#include "kvhost/cli/session.h"

#include "kvhost/cli/subcommands.h"

namespace kvhost::cli {

std::string Session::Start(const std::string& path, bool defineParams) {
  return StartPlugin(host_, path, defineParams, &started_);
}

size_t Session::Stop() {
  if (stopped_) return 0;
  stopped_ = true;
  if (started_) host_.Shutdown();
  const std::vector<std::string> faults = host_.Faults();
  for (const std::string& f : faults) Warn("plug-in misbehaved: " + f);
  return faults.size();
}

Session::~Session() { Stop(); }

}  // namespace kvhost::cli
