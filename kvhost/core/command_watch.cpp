// The process-wide command watch and the names of the commands.
#include "kvhost/core/command_watch.h"

#include <cstring>

#include "host/records.h"

namespace kvhost {
namespace {

CommandWatch OwnWatch;
std::atomic<CommandWatch*> CurrentWatch{&OwnWatch};

}  // namespace

CommandWatch& Watch() noexcept { return *CurrentWatch.load(std::memory_order_acquire); }

void ShareWatch(CommandWatch* shared) noexcept {
  CurrentWatch.store(shared != nullptr ? shared : &OwnWatch, std::memory_order_release);
}

void SetWatchCase(const char* text) noexcept {
  char* to = Watch().caseText;
  const size_t n = ::strnlen(text, sizeof Watch().caseText - 1);
  std::memcpy(to, text, n);
  to[n] = '\0';
}

const char* CommandName(int32_t command) noexcept {
  switch (command) {
    case kv::CmdAbout: return "CmdAbout";
    case kv::CmdStartup: return "CmdStartup";
    case kv::CmdShutdown: return "CmdShutdown";
    case kv::CmdDefineParams: return "CmdDefineParams";
    case kv::CmdPrepareFrame: return "CmdPrepareFrame";
    case kv::CmdRender: return "CmdRender";
    case kv::CmdParamChanged: return "CmdParamChanged";
    case kv::CmdRefreshControls: return "CmdRefreshControls";
    default: return nullptr;
  }
}

}  // namespace kvhost
