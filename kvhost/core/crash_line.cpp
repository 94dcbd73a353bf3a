// The crash line's handlers. Everything they print is either static text, the copy of `who`
// made at installation, or the watch's case text; they format with the small appender below,
// never with the C library's printf.
#include "kvhost/core/crash_line.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "kvhost/core/command_watch.h"

#if defined(_WIN32)
#include <windows.h>

#include <csignal>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace kvhost {
namespace {

char Who[512] = "kvhost";
std::atomic<bool> Reported{false};

// Appends to a fixed buffer, cutting what does not fit.
struct Line {
  char text[2048];
  size_t used = 0;
  void Add(const char* s) {
    while (*s != '\0' && used + 2 < sizeof text) text[used++] = *s++;
  }
  void AddNumber(unsigned long v, int base) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[v % static_cast<unsigned long>(base)];
      v /= static_cast<unsigned long>(base);
    } while (v != 0 && n < 24);
    if (base == 16) {
      Add("0x");
      for (int pad = n; pad < 8; ++pad) Add("0");
    }
    while (n > 0) {
      const char c[2] = {digits[--n], '\0'};
      Add(c);
    }
  }
};

void Copy(const char* from, char* to, size_t capacity) {
  size_t n = 0;
  while (from[n] != '\0' && n + 1 < capacity) {
    to[n] = from[n];
    ++n;
  }
  to[n] = '\0';
}

// The line for a crash with `code` (a signal, or an exception code); false when no command was
// running or a line was already written by another thread.
bool Compose(unsigned long code, Line* line) {
  CommandWatch& w = Watch();
  if (w.running.load(std::memory_order_acquire) <= 0) return false;
  if (Reported.exchange(true)) return false;
  char what[64];
  DescribeCrash(code, what);
  line->Add(Who);
  line->Add(" crashed (");
  line->Add(what);
  line->Add(") ");
  char running[64];
  DescribeRunning(w, running);
  line->Add(running);
  char caseText[sizeof w.caseText];
  Copy(w.caseText, caseText, sizeof caseText);
  if (caseText[0] != '\0') {
    line->Add(": ");
    line->Add(caseText);
  }
  line->Add("\n");
  return true;
}

#if defined(_WIN32)

bool Quiet = false;

void WriteError(const Line& line) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.text, static_cast<DWORD>(line.used), &written,
              nullptr);
}

LONG WINAPI OnException(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  Line line;
  if (!Quiet && Compose(code, &line)) WriteError(line);
  // Ends the process with the code as its status, with no debugger started.
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() in the C runtime raises SIGABRT before it ends the process with status 3.
void OnAbort(int) {
  Line line;
  if (!Quiet && Compose(3, &line)) WriteError(line);
  ::TerminateProcess(::GetCurrentProcess(), 3);
}

void Install() {
  ::SetUnhandledExceptionFilter(OnException);
  std::signal(SIGABRT, OnAbort);
}

#else

constexpr int Signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction Previous[65];
bool Installed = false;
// Room for the handler when the crash is a stack overflow on the installing thread.
alignas(16) char AlternateStack[64 * 1024];

void OnSignal(int sig, siginfo_t* info, void*) {
  Line line;
  if (Compose(static_cast<unsigned long>(sig), &line)) {
    ssize_t ignored = ::write(2, line.text, line.used);
    (void)ignored;
  }
  // Hand over to whoever was there before: a fault raised by the instruction happens again on
  // return, one sent by kill or raise is sent again.
  ::sigaction(sig, &Previous[sig], nullptr);
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

void Install() {
  if (Installed) return;
  Installed = true;
  stack_t stack{};
  stack.ss_sp = AlternateStack;
  stack.ss_size = sizeof AlternateStack;
  ::sigaltstack(&stack, nullptr);
  for (int sig : Signals) {
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(sig, &action, &Previous[sig]);
  }
}

#endif

}  // namespace

void DescribeCrash(unsigned long code, char* out) {
  Line line;
#if defined(_WIN32)
  if (code == 3) {
    line.Add("abort");
  } else {
    line.Add("exception ");
    line.AddNumber(code, 16);
    switch (code) {
      case EXCEPTION_ACCESS_VIOLATION: line.Add(" (access violation)"); break;
      case EXCEPTION_STACK_OVERFLOW: line.Add(" (stack overflow)"); break;
      case EXCEPTION_ILLEGAL_INSTRUCTION: line.Add(" (illegal instruction)"); break;
      case EXCEPTION_INT_DIVIDE_BY_ZERO: line.Add(" (division by zero)"); break;
      default: break;
    }
  }
#else
  const char* name = code == SIGSEGV   ? "SIGSEGV"
                     : code == SIGBUS  ? "SIGBUS"
                     : code == SIGFPE  ? "SIGFPE"
                     : code == SIGILL  ? "SIGILL"
                     : code == SIGABRT ? "SIGABRT"
                     : code == SIGTRAP ? "SIGTRAP"
                     : code == SIGSYS  ? "SIGSYS"
                     : code == SIGKILL ? "SIGKILL"
                     : code == SIGTERM ? "SIGTERM"
                                       : nullptr;
  if (name != nullptr) {
    line.Add(name);
  } else {
    line.Add("signal ");
    line.AddNumber(code, 10);
  }
#endif
  const size_t n = line.used < 63 ? line.used : 63;
  std::memcpy(out, line.text, n);
  out[n] = '\0';
}

void InstallCrashLine(const char* who) {
  Copy(who, Who, sizeof Who);
#if defined(_WIN32)
  Quiet = false;
#endif
  Install();
}

void InstallQuietCrash() {
#if defined(_WIN32)
  Quiet = true;
  Install();
#endif
}

}  // namespace kvhost
