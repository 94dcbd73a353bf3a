// A plug-in started in an engine Session for one subcommand and shut down when it goes out of
// scope; the faults the host saw on the way are printed as warnings, and a crash of the
// plug-in leaves one line naming the command it happened in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvhost/core/registration.h"
#include "kvhost/engine/session.h"

namespace kvhost::cli {

class Session {
 public:
  explicit Session(int32_t threads = 1) : engine_(threads) {}  // threads of the pixel passes
  ~Session() { Stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads and starts the plug-in (and defines its controls when asked). Returns "" or a line.
  std::string Start(const std::string& path, bool defineControls);
  engine::Session& engine() { return engine_; }
  // The registration record of the library that runs; null before a successful Start.
  const Registration* Record();
  // Shuts the plug-in down and prints the faults seen as warnings; returns how many there were.
  // Later calls print nothing and return 0.
  size_t Stop();

 private:
  engine::Session engine_;
  bool stopped_ = false;
};

}  // namespace kvhost::cli
