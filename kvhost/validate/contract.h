// The per-command contract, as a table: for each command, the HostOutput fields and flags it may
// write, whether it may write a message, and the check of its result and its service calls.
// Every command is also held to the common rules Instance::Run checks (records left alone,
// buffers released, guard pages untouched).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/records.h"
#include "kvhost/validate/plugin_facts.h"
#include "kvhost/validate/recorder.h"

namespace kvhost::validate {

// HostOutput fields a command may write, besides flags and message.
enum OutField : uint32_t { OutVersion = 1, OutGlobal = 2, OutParamCount = 4, OutLayout = 8 };

enum class Message {
  None,      // writes no message
  WithFlag,  // a message, with OutFlagShowMessage
  Free,      // a message without the flag (the About text)
};

// The records as they were before the command.
struct Snapshot {
  kv::HostInput in;
  kv::HostOutput out;
  std::vector<kv::ParamRecord> params;
};

// What a command's own check looks at.
struct CommandOutcome {
  int32_t command;
  int32_t result;
  const Snapshot& before;
  kv::HostHandle handleBefore;  // HostInput.globalData before the command
  const kv::HostInput& in;
  const kv::HostOutput& out;
  const Recorder& recorder;
  const PluginFacts& facts;
  // Handles a start-up over a start-up left behind (the host's own misuse); shut-down takes
  // them back.
  std::set<kv::HostHandle>& orphans;
  const std::function<void(const std::string&)>& fault;

  uint32_t Added() const { return out.flags & ~before.out.flags; }
  int64_t Calls(Service s) const { return recorder.Calls(s); }
};

struct CommandContract {
  int32_t command;
  const char* name;
  uint32_t fields;   // OutField bits
  uint32_t flags;    // bits it may add
  bool globalFlags;  // and the registration record's global flags
  Message message;
  void (*check)(const CommandOutcome&);
};

// The contract of `command`; a number the plug-in does not answer has one of its own.
const CommandContract& ContractOf(int32_t command);

}  // namespace kvhost::validate
