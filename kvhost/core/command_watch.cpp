// The process-wide command watch and the names of the commands.
#include "kvhost/core/command_watch.h"

#include <cstring>

#include "host/records.h"

namespace kvhost {
namespace {

CommandWatch OwnWatch;
// The pointer starts at OwnWatch and ShareWatch swaps null for it, so Watch() has a block to
// return without a check.
std::atomic<CommandWatch*> CurrentWatch{&OwnWatch};

}  // namespace

CommandWatch& Watch() noexcept { return *CurrentWatch.load(std::memory_order_acquire); }

void ShareWatch(CommandWatch* shared) noexcept {
  // The release store pairs with the acquire load in Watch(), so a thread that sees the new block
  // also sees what was written to it beforehand. A RunningCommand already in scope keeps its
  // reference to the old block and decrements that one.
  CurrentWatch.store(shared != nullptr ? shared : &OwnWatch, std::memory_order_release);
}

void SetWatchCase(const char* text) noexcept {
  char* to = Watch().caseText;
  // Leaves one byte for the terminator, so at most 1023 bytes are kept; `text` must not be null.
  const size_t n = ::strnlen(text, sizeof Watch().caseText - 1);
  std::memcpy(to, text, n);
  to[n] = '\0';
}

void DescribeRunning(const CommandWatch& watch, char* out) noexcept {
  size_t at = 0;
  auto put = [&](const char* text) {
    while (*text != '\0' && at < 63) out[at++] = *text++;
  };
  const int32_t command = watch.command.load(std::memory_order_relaxed);
  const char* name = CommandName(command);
  switch (watch.stage.load(std::memory_order_relaxed)) {
    case PluginStage::Loading: put("while loading the library"); break;
    case PluginStage::Unloading: put("while unloading the library"); break;
    case PluginStage::Command:
      put("during ");
      if (name != nullptr) {
        put(name);
        break;
      }
      put("command ");
      if (command < 0) put("-");
      char digits[12];
      int n = 0;
      // Negating as unsigned keeps INT32_MIN defined: it becomes 2147483648.
      uint32_t v =
          command < 0 ? 0u - static_cast<uint32_t>(command) : static_cast<uint32_t>(command);
      // Digits come out lowest first, 12 as '2' then '1', and are put in reverse below. Testing
      // afterwards lets 0 yield one digit.
      do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      while (n > 0) {
        const char digit[2] = {digits[--n], '\0'};
        put(digit);
      }
      break;
  }
  out[at] = '\0';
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
