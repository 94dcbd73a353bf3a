// Stopping a subcommand's plug-in and reporting what the host saw.
#include "kvhost/cli/session.h"

#include "kvhost/cli/subcommands.h"

namespace kvhost::cli {

size_t Session::Stop() {
  if (stopped_) return 0;
  stopped_ = true;
  const std::vector<std::string> faults = engine_.Stop();
  for (const std::string& f : faults) Warn("plug-in misbehaved: " + f);
  return faults.size();
}

}  // namespace kvhost::cli
