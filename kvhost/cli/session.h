// A plug-in started in an engine Session for one subcommand and shut down when it goes out of
// scope; the faults the host saw on the way are printed as warnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvhost/engine/session.h"

namespace kvhost::cli {

class Session {
 public:
  explicit Session(int32_t threads = 1) : engine_(threads) {}  // threads of the pixel passes
  ~Session() { Stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads and starts the plug-in (and defines its controls when asked). Returns "" or a line.
  std::string Start(const std::string& path, bool defineControls) {
    return engine_.Start(path, defineControls);
  }
  engine::Session& engine() { return engine_; }
  // Shuts the plug-in down and prints the faults seen as warnings; returns how many there were.
  // Later calls print nothing and return 0.
  size_t Stop();

 private:
  engine::Session engine_;
  bool stopped_ = false;
};

}  // namespace kvhost::cli
