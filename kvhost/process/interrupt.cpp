// The self-pipe behind InterruptFd: the one thing a signal handler may safely do is write(2).
#include "kvhost/process/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kvhost::process {

namespace {

std::atomic<int> noted{0};
int wake[2] = {-1, -1};

extern "C" void NoteSignal(int signal) {
  int none = 0;
  noted.compare_exchange_strong(none, signal);
  const int saved = errno;
  const ssize_t ignored = ::write(wake[1], "!", 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void CatchInterrupts() {
  if (wake[0] >= 0) return;
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // The second Ctrl-C is not caught; other system calls carry on as if nothing came.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int InterruptSignal() { return noted.load(); }

int InterruptFd() { return wake[0]; }

}  // namespace kvhost::process
