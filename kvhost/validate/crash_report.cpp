// The crash report of kvhost validate: a signal handler (an unhandled-exception filter on
// Windows) that names the running case before the process dies. Knows nothing of plug-ins.
#include "kvhost/validate/crash_report.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace kvhost::validate {
namespace {

char CrashContext[768] = "outside any case";

void WriteError(const char* text) {
#if defined(_WIN32)
  std::fputs(text, stderr);
  std::fflush(stderr);
#else
  const size_t n = std::strlen(text);
  ssize_t ignored = ::write(2, text, n);
  (void)ignored;
#endif
}

#if defined(_WIN32)
LONG WINAPI ReportException(EXCEPTION_POINTERS* info) {
  char line[64];
  std::snprintf(line, sizeof line, "exception 0x%08lX",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  WriteError("kvhost validate: FAULT: the process crashed (");
  WriteError(line);
  WriteError(", e.g. an access outside a guarded buffer) during: ");
  WriteError(CrashContext);
  WriteError("\n");
  return EXCEPTION_CONTINUE_SEARCH;
}
#else
struct sigaction Previous[32];

void ReportSignal(int sig) {
  WriteError("kvhost validate: FAULT: the process crashed (");
  WriteError(sig == SIGSEGV ? "SIGSEGV"
             : sig == SIGBUS ? "SIGBUS"
             : sig == SIGFPE ? "SIGFPE"
             : sig == SIGILL ? "SIGILL"
                             : "SIGABRT");
  WriteError(", e.g. an access outside a guarded buffer) during: ");
  WriteError(CrashContext);
  WriteError("\n");
  // Hand over to whoever was there before (a sanitizer's report, or the default death).
  ::sigaction(sig, &Previous[sig], nullptr);
  if (sig == SIGABRT) ::raise(sig);
}
#endif

}  // namespace

void SetCrashContext(const char* text) {
  std::snprintf(CrashContext, sizeof CrashContext, "%s", text);
}

void InstallCrashReport() {
#if defined(_WIN32)
  ::SetUnhandledExceptionFilter(ReportException);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = ReportSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, &Previous[sig]);
  }
#endif
}

}  // namespace kvhost::validate
