// A plug-in started inside a Host for one subcommand, shut down when it goes out of scope;
// host faults seen on the way are printed as warnings.
#pragma once

#include <string>

#include "kvhost/core/host.h"

namespace kvhost::cli {

class Session {
 public:
  explicit Session(int32_t threads = 1) : host_(threads) {}  // threads of ForEachPixel; 0: all
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads and starts the plug-in (and defines its controls when asked). Returns "" or a line.
  std::string Start(const std::string& path, bool defineParams);
  Host& host() { return host_; }
  // Shuts the plug-in down and prints the faults seen as warnings; returns how many there were.
  size_t Stop();

 private:
  Host host_;
  bool stopped_ = false;
  bool started_ = false;
};

}  // namespace kvhost::cli
