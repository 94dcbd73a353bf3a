// Starting and stopping a plug-in for a subcommand. Owns nothing but its Host.
#include "kvhost/cli/session.h"

#include "kvhost/cli/subcommands.h"

namespace kvhost::cli {

std::string Session::Start(const std::string& path, bool defineParams) {
  if (std::string e = host_.Load(path); !e.empty()) return e;
  if (int32_t r = host_.Startup(); r != kv::ErrNone) {
    std::string line = path + ": start-up failed with result " + std::to_string(r);
    if (host_.Output().flags & kv::OutFlagShowMessage)
      line += ": " + std::string(host_.Output().message);
    return line;
  }
  started_ = true;
  if (defineParams) {
    if (int32_t r = host_.DefineParams(); r != kv::ErrNone)
      return path + ": defining the controls failed with result " + std::to_string(r);
  }
  return {};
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
