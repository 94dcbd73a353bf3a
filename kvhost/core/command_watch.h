// Which plug-in command is running, process-wide: the host marks each command's start and end
// here (and the loader the library's own start-up and unloading code), so a crash handler can
// name the command it died in and a parent process watching this one (kvhost validate) can see
// a command that never comes back. Lock-free atomics and a plain text buffer only, so the block
// works from a signal handler and in memory shared between processes.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvhost {

// What of the plug-in runs besides its commands: the loader runs its initialisers and
// finalisers.
enum class PluginStage : int32_t { Command, Loading, Unloading };

struct CommandWatch {
  std::atomic<uint64_t> started{0};  // commands (and loads, unloads) started so far
  std::atomic<int32_t> running{0};   // in progress (0: the host has control)
  std::atomic<int32_t> command{0};   // the last command started
  std::atomic<PluginStage> stage{PluginStage::Command};  // of the last one started
  // For a watching parent: its process id, and whether the run reached its end on its own,
  // with which exit status.
  std::atomic<int64_t> watcher{0};
  std::atomic<int32_t> finished{0};
  std::atomic<int32_t> status{0};
  // What the caller was doing when the command started, as it last said ("" when it never did).
  char caseText[1024] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free &&
                  std::atomic<PluginStage>::is_always_lock_free,
              "the watch is read from signal handlers and across processes");

// The watch this process writes to: its own, or one a watching parent shares with it.
CommandWatch& Watch() noexcept;
// Writes to `shared` from now on (null: back to the process's own).
void ShareWatch(CommandWatch* shared) noexcept;
// Copies `text` into the watch's case text (cut to fit).
void SetWatchCase(const char* text) noexcept;

// Marks one command (or the library's loading or unloading) for its scope.
class RunningCommand {
 public:
  explicit RunningCommand(int32_t command, PluginStage stage = PluginStage::Command) noexcept
      : watch_(Watch()) {
    watch_.command.store(command, std::memory_order_relaxed);
    watch_.stage.store(stage, std::memory_order_relaxed);
    watch_.started.fetch_add(1, std::memory_order_relaxed);
    watch_.running.fetch_add(1, std::memory_order_release);
  }
  ~RunningCommand() { watch_.running.fetch_sub(1, std::memory_order_release); }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

 private:
  CommandWatch& watch_;
};

// "CmdRender" and so on; null for a number the host has no name for. Static text, so a signal
// handler may use it.
const char* CommandName(int32_t command) noexcept;

// How messages say what ran last: "during CmdRender", "during command 12", "while loading the
// library", "while unloading the library". Async-signal-safe; `out` holds at least 64 bytes.
void DescribeRunning(const CommandWatch& watch, char* out) noexcept;

}  // namespace kvhost
