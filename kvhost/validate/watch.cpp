// The watchman's two halves. The parent polls the shared watch every few milliseconds while it
// waits: a command that has been running, unchanged, for longer than the deadline is a hang,
// and the child is killed. A child that ends without having said so in the watch ended inside
// the plug-in's doing.
#include "kvhost/validate/watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

#include "kvhost/core/command_watch.h"
#include "kvhost/core/crash_line.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;
#endif

namespace kvhost::validate {
namespace {

using Clock = std::chrono::steady_clock;
// Also the precision of the deadline: a hang is noticed up to about one interval late.
constexpr auto PollInterval = std::chrono::milliseconds(5);
// The Windows Child::Start spells the same option as a wide literal, so the two must change
// together.
constexpr const char* WatchOption = "--watch-block";

// Tracks how long the same command has been running, or the child has taken to end after
// saying its run was over.
class Deadline {
 public:
  // The limit may be fractional: 0.5 becomes 500 ms in the clock's own ticks.
  explicit Deadline(double seconds)
      : limit_(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
  // True when the watch has shown the same waiting state for longer than the limit.
  bool Passed(const CommandWatch& w) {
    const bool running = w.running.load(std::memory_order_acquire) > 0;
    const bool finished = w.finished.load(std::memory_order_acquire) != 0;
    // Packs the start count and the finished flag into one number, so a change in either restarts
    // the clock. Three starts give 6 while running and 7 once finished, which gives the child a
    // full limit of its own to exit.
    const uint64_t state = w.started.load(std::memory_order_relaxed) * 2 + (finished ? 1 : 0);
    const Clock::time_point now = Clock::now();
    // Time between commands does not count: with nothing running and the run not finished, each
    // poll moves the starting point forward.
    if (!(running || finished) || state != state_) {
      state_ = state;
      since_ = now;
      return false;
    }
    return now - since_ > limit_;
  }

 private:
  Clock::duration limit_;
  // Differs from the state of a new watch, which is 0, so the first poll starts the clock afresh.
  uint64_t state_ = ~uint64_t{0};
  Clock::time_point since_ = Clock::now();
};

// How the child ended.
struct Ending {
  bool crashed = false;    // by a signal, or with an exception's status
  unsigned long code = 0;  // the signal or the exception code, else the exit status
};

#if defined(_WIN32)

// Returns a duplicate that a child can inherit, or null when this process has no such stream. The
// caller closes it.
HANDLE InheritableCopy(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// Owns the shared block and the process handle. The block stays mapped until destruction, so the
// watch can still be read after the child has died.
class Child {
 public:
  ~Child() {
    if (view_ != nullptr) ::UnmapViewOfFile(view_);
    if (mapping_ != nullptr) ::CloseHandle(mapping_);
    if (process_ != nullptr) ::CloseHandle(process_);
  }
  CommandWatch& Watch() { return *watch_; }

  std::string Start() {
    // The mapping handle must be inheritable: the child is given only its number, which has to
    // mean the same object there.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    mapping_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                    sizeof(CommandWatch), nullptr);
    view_ = mapping_ ? ::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandWatch))
                     : nullptr;
    if (view_ == nullptr)
      return "cannot make memory to share with the child process (error " +
             std::to_string(::GetLastError()) + ")";
    // Built before the child starts, so the child never joins a block without initial values.
    watch_ = new (view_) CommandWatch();
    watch_->watcher.store(static_cast<int64_t>(::GetCurrentProcessId()));

    std::vector<wchar_t> self(32768);
    const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), 32768);
    // A copy, because CreateProcessW may write to the command line buffer it is given.
    std::wstring commandLine = ::GetCommandLineW();
    commandLine += L" --watch-block " + std::to_wstring(reinterpret_cast<uintptr_t>(mapping_));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = InheritableCopy(STD_INPUT_HANDLE);
    startup.hStdOutput = InheritableCopy(STD_OUTPUT_HANDLE);
    startup.hStdError = InheritableCopy(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    std::fflush(stdout);
    std::fflush(stderr);
    // GetModuleFileNameW returns the full buffer size when it cuts the path short, so a length of
    // 32768 is refused rather than used.
    const BOOL started = length > 0 && length < 32768 &&
                         ::CreateProcessW(self.data(), commandLine.data(), nullptr, nullptr, TRUE,
                                          0, nullptr, nullptr, &startup, &child);
    // Read before the CloseHandle calls below, which could replace the error.
    const DWORD error = ::GetLastError();
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
      if (h != nullptr) ::CloseHandle(h);
    if (!started) return "cannot start the child process (error " + std::to_string(error) + ")";
    ::CloseHandle(child.hThread);
    process_ = child.hProcess;
    return {};
  }
  // True once the child has ended; waits up to `interval` for it.
  bool Wait(std::chrono::milliseconds interval) {
    // Any result but a timeout ends the wait, so a failing wait cannot keep the caller's loop
    // going.
    return ::WaitForSingleObject(process_, static_cast<DWORD>(interval.count())) != WAIT_TIMEOUT;
  }
  void Kill() { ::TerminateProcess(process_, 1); }
  Ending End() {
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    // Status 0xC0000005, an access violation, counts as a crash; an exit status of 3 does not.
    return Ending{code >= 0xC0000000u, code};  // NTSTATUS errors: an exception ended it
  }

 private:
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  CommandWatch* watch_ = nullptr;
  HANDLE process_ = nullptr;
};

// Accepts a whole decimal number only: an empty string or "12x" gives null, as does a failed
// mapping.
void* JoinBlock(const std::string& block) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(block.c_str(), &end, 10);
  if (end == block.c_str() || *end != '\0') return nullptr;
  return ::MapViewOfFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                         FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandWatch));
}

void LeaveWithWatcher(const CommandWatch&) {}

#else

// This program's own arguments, as it was started.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a NUL. "a\0b\0" gives "a" and "b" and stops at the end without adding an
  // empty third one, while an empty argument in the middle is kept.
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

// Offers the same calls as the Windows class, so RunWatched needs no platform code. Wait, Kill and
// End may be called only after Start has succeeded.
class Child {
 public:
  ~Child() {
    if (watch_ != nullptr) ::munmap(watch_, sizeof(CommandWatch));
    if (memory_ >= 0) ::close(memory_);
  }
  CommandWatch& Watch() { return *watch_; }

  std::string Start() {
    // Inherited by the child on purpose: it is the one descriptor it is told of.
    memory_ = ::memfd_create("kvhost-validate-watch", 0);
    // A new memfd is empty; without a size, touching the mapping would raise SIGBUS.
    if (memory_ < 0 || ::ftruncate(memory_, sizeof(CommandWatch)) != 0)
      return std::string("cannot make memory to share with the child process: ") +
             std::strerror(errno);
    void* view =
        ::mmap(nullptr, sizeof(CommandWatch), PROT_READ | PROT_WRITE, MAP_SHARED, memory_, 0);
    if (view == MAP_FAILED)
      return std::string("cannot map memory to share with the child process: ") +
             std::strerror(errno);
    watch_ = new (view) CommandWatch();
    watch_->watcher.store(::getpid());

    std::vector<std::string> args = OwnArguments();
    if (args.empty()) return "cannot read this program's own arguments";
    args.push_back(WatchOption);
    args.push_back(std::to_string(memory_));
    // These pointers lead into the strings of `args`, which must not change until the spawn is
    // done. The list ends with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Keeps lines already printed here ahead of the child's when both write to the same output.
    std::fflush(stdout);
    std::fflush(stderr);
    // Starts the running executable itself, as the first argument may be a bare or relative name.
    // The error is the return value, not errno.
    const int e = ::posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    ::close(memory_);
    // Stops the destructor from closing the same number again. The mapping outlives its
    // descriptor.
    memory_ = -1;
    if (e != 0) return std::string("cannot start the child process: ") + std::strerror(e);
    return {};
  }
  bool Wait(std::chrono::milliseconds interval) {
    // Looks before sleeping, so a child that has already ended costs no delay.
    if (Reap(WNOHANG)) return true;
    std::this_thread::sleep_for(interval);
    return Reap(WNOHANG);
  }
  // RunWatched gets here only after Wait returned false. The child is then not yet reaped, so its
  // pid cannot belong to another process.
  void Kill() { ::kill(pid_, SIGKILL); }
  Ending End() {
    // With no WNOHANG this blocks; it repeats only when a signal interrupts the wait.
    while (!Reap(0)) {
    }
    if (WIFSIGNALED(status_)) return Ending{true, static_cast<unsigned long>(WTERMSIG(status_))};
    return Ending{false, static_cast<unsigned long>(WIFEXITED(status_) ? WEXITSTATUS(status_) : 0)};
  }

 private:
  // Collects the exit status once and remembers that it did, because a second waitpid on a reaped
  // child fails. With WNOHANG, a result of 0 means the child is still running. An error other than
  // EINTR also counts as ended, so End cannot loop forever.
  bool Reap(int options) {
    if (reaped_) return true;
    const pid_t r = ::waitpid(pid_, &status_, options);
    if (r == pid_ || (r < 0 && errno != EINTR)) reaped_ = true;
    return reaped_;
  }
  int memory_ = -1;
  CommandWatch* watch_ = nullptr;
  pid_t pid_ = 0;
  int status_ = 0;
  bool reaped_ = false;
};

void* JoinBlock(const std::string& block) {
  char* end = nullptr;
  const long fd = std::strtol(block.c_str(), &end, 10);
  // Refuses anything but a plain number within a plausible descriptor range, before it is narrowed
  // to int.
  if (end == block.c_str() || *end != '\0' || fd < 0 || fd > 1 << 20) return nullptr;
  void* view = ::mmap(nullptr, sizeof(CommandWatch), PROT_READ | PROT_WRITE, MAP_SHARED,
                      static_cast<int>(fd), 0);
  ::close(static_cast<int>(fd));
  return view == MAP_FAILED ? nullptr : view;
}

// The child goes when its watcher does, however the watcher ends.
void LeaveWithWatcher(const CommandWatch& watch) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Covers a parent that died before the prctl call took effect: no signal would come, but the
  // parent pid no longer matches the stored one. The order of the two steps matters.
  if (::getppid() != static_cast<pid_t>(watch.watcher.load())) ::_exit(1);
}

#endif

// "during CmdRender", "while loading the library", ...
std::string Running(const CommandWatch& w) {
  char text[64];
  DescribeRunning(w, text);
  return text;
}

std::string CaseText(const CommandWatch& w) {
  // Bounded by the array, since a child that died while writing may have left no terminator.
  const std::string text(w.caseText, ::strnlen(w.caseText, sizeof w.caseText));
  return text.empty() ? std::string() : ": " + text;
}

// The line for a child that did not reach its end; `how` is "crashed (SIGSEGV)" or "ended the
// process (exit status 0)".
std::string Unfinished(const CommandWatch& w, const std::string& how) {
  // The plug-in is named only if a command was running. Otherwise the line speaks of the child
  // process, either before the first command or after the last one.
  if (w.running.load() > 0) return "the plug-in " + how + " " + Running(w) + CaseText(w);
  if (w.started.load() == 0)
    return "the validation's child process " + how + " before the plug-in ran" + CaseText(w);
  // Drops the first word of the description, so "during CmdRender" reads "after CmdRender" and
  // "while loading the library" reads "after loading the library".
  return "the validation's child process " + how + " while the plug-in was not running, after " +
         Running(w).substr(Running(w).find(' ') + 1) + CaseText(w);
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string Hang(const CommandWatch& w, double seconds) {
  // The deadline passes only while a command runs or after the run has finished, so no running
  // command means the child was slow to exit.
  if (w.running.load() == 0)
    return "the validation's child process did not end within " + Seconds(seconds) +
           " (--deadline) after its run";
  return "the plug-in did not return within " + Seconds(seconds) + " (--deadline) " + Running(w) +
         CaseText(w);
}

}  // namespace

// Polls until the child ends or the deadline passes, then reads the watch for the reason. `fault`
// is written only when the result is WatchedFault or WatchFailed.
int RunWatched(double deadlineSeconds, std::string* fault) {
  Child child;
  if (std::string e = child.Start(); !e.empty()) {
    *fault = e;
    return WatchFailed;
  }
  Deadline deadline(deadlineSeconds);
  bool hung = false;
  while (!child.Wait(PollInterval)) {
    if (deadline.Passed(child.Watch())) {
      // Remembered separately, because a killed child would otherwise be taken for one that
      // crashed or exited by itself.
      hung = true;
      child.Kill();
      break;
    }
  }
  // Waits for the real end even after Kill, so the child no longer writes to the watch when the
  // fault line is built.
  const Ending end = child.End();
  const CommandWatch& watch = child.Watch();
  if (hung) {
    *fault = Hang(watch, deadlineSeconds);
    return WatchedFault;
  }
  // Both are needed: a child that crashes while exiting, after marking itself finished, is still a
  // fault. The status comes from the watch, not from the exit code.
  if (watch.finished.load() != 0 && !end.crashed) return watch.status.load();
  if (end.crashed) {
    char what[64];
    DescribeCrash(end.code, what);
    *fault = Unfinished(watch, std::string("crashed (") + what + ")");
  } else {
    *fault = Unfinished(watch, "ended the process (exit status " + std::to_string(end.code) + ")");
  }
  return WatchedFault;
}

// The block must be shared before `work` starts, or the parent would see no commands and could not
// time them.
int RunWatchedChild(const std::string& block, const std::function<int()>& work) {
  void* view = JoinBlock(block);
  if (view == nullptr) {
    std::fprintf(stderr, "kvhost: %s %s: not a block this process was given\n", WatchOption,
                 block.c_str());
    return 1;
  }
  auto* watch = static_cast<CommandWatch*>(view);
  LeaveWithWatcher(*watch);
  ShareWatch(watch);
  InstallQuietCrash();
  const int status = work();
  std::fflush(stdout);
  std::fflush(stderr);
  // The status goes in before the finished flag, so a parent that sees the flag also sees the
  // right status. Output is flushed earlier still, so it is out before the run is declared over.
  watch->status.store(status);
  watch->finished.store(1);
  return status;
}

}  // namespace kvhost::validate
