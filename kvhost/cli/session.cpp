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

Session::~Session() {
  if (started_) host_.Shutdown();
  for (const std::string& f : host_.Faults()) Warn("plug-in misbehaved: " + f);
}

}  // namespace kvhost::cli
