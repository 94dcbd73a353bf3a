// One plug-in instance inside one strict host, driven command by command: each command gets the
// records a case chose, runs under the recorder, and is then held to the common rules and to
// its own contract. Faults collect in problems(), each prefixed with the case that shows it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvhost/core/host.h"
#include "kvhost/validate/control_values.h"
#include "kvhost/validate/guarded_image.h"
#include "kvhost/validate/layers.h"
#include "kvhost/validate/plugin_facts.h"
#include "kvhost/validate/recorder.h"

namespace kvhost::validate {

class Instance {
 public:
  // In a host of its own, on the library the facts were read from.
  Instance(const PluginFacts& facts, int32_t threads);

  Host& host() { return host_; }
  Recorder& recorder() { return rec_; }
  std::vector<std::string>& problems() { return problems_; }
  const int32_t threads;
  int64_t commands = 0;
  std::map<std::string, int64_t>* siteCounts = nullptr;  // (command, service) -> most calls seen

  // One command with every check. `input` null: the layer's dimensions only; `output` null for
  // commands that take none.
  int32_t Run(int32_t command, const Values& values, GuardedImage* input, const Layer& layer,
              GuardedImage* output, const Injection& injection, const std::string& context);

  // At the end of a sequence: everything the plug-in opened is closed, except what start-up
  // over start-up (the host's own misuse) left behind.
  void CheckEnd(const std::string& context);

 private:
  const PluginFacts& facts_;
  Host host_;
  Recorder rec_;
  std::vector<kv::ParamRecord> params_;
  std::vector<kv::ParamRecord*> pointers_;
  std::set<kv::HostHandle> orphans_;
  std::vector<std::string> problems_;
};

}  // namespace kvhost::validate
