// A plug-in started inside a Host for one subcommand, shut down when it goes out of scope;
// host faults seen on the way are printed as warnings.
#pragma once

#include <string>

#include "kvhost/core/host.h"

namespace kvhost::cli {

class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads and starts the plug-in (and defines its controls when asked). Returns "" or a line.
  std::string Start(const std::string& path, bool defineParams);
  Host& host() { return host_; }

 private:
  Host host_{1};
  bool started_ = false;
};

}  // namespace kvhost::cli
