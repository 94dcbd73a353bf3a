// sbatch and scancel as children (child_process.h): stdout through a pipe, stderr kept for its
// last line.
#include "kvhost/farm/slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kvhost/farm/chunks.h"
#include "kvhost/process/child_process.h"
#include "kvhost/process/interrupt.h"

namespace kvhost::farm {

namespace {

// A child with stdout into `out` (or /dev/null) and stderr into `err`.
std::string Start(const std::vector<std::string>& args, int out, int err, pid_t& pid) {
  return process::SpawnChild(args, -1, out, err, pid, "is Slurm installed (scripts/install-deps)?");
}

// Retries when a signal interrupts the wait. The result follows the shell's convention: exit
// status 3 gives 3, death by SIGTERM (15) gives 143.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for scancel to end but ignores its result; if it cannot be started, the caller carries on.
void Cancel(const std::string& jobId) {
  pid_t pid = -1;
  if (Start({"scancel", jobId}, -1, -1, pid).empty()) Reap(pid);
}

}  // namespace

// The script goes last because sbatch hands whatever follows it to the script as arguments. A
// limit of 4 tasks at once appends "%4" to the array list.
std::vector<std::string> SbatchArguments(const Submission& submission) {
  std::string array = ArrayText(submission.tasks);
  if (submission.tasksAtOnce > 0) array += "%" + std::to_string(submission.tasksAtOnce);
  std::vector<std::string> args = {"sbatch", "--parsable", "--wait", "--array=" + array};
  args.insert(args.end(), submission.extra.begin(), submission.extra.end());
  args.push_back(submission.script);
  return args;
}

SubmitOutcome SubmitAndWait(const Submission& submission,
                            const std::function<void(const std::string&)>& submitted) {
  SubmitOutcome outcome;
  const int errors = process::ChildErrorsFile();
  int fds[2];
  if (errors < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (errors >= 0) ::close(errors);
    outcome.error = "cannot make a pipe for sbatch";
    return outcome;
  }
  pid_t pid = -1;
  outcome.error = Start(SbatchArguments(submission), fds[1], errors, pid);
  ::close(fds[1]);
  std::string said;
  // Skipped when sbatch did not start; otherwise runs until its output ends or an interrupt comes.
  while (outcome.error.empty()) {
    pollfd waits[2] = {{fds[0], POLLIN, 0}, {process::InterruptFd(), POLLIN, 0}};
    const int n = ::poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the read: poll may have woken for the interrupt alone, and reading an empty
    // pipe would block.
    if (process::InterruptSignal() != 0) {
      outcome.signal = process::InterruptSignal();
      if (!outcome.jobId.empty()) Cancel(outcome.jobId);
      ::kill(pid, SIGTERM);
      break;
    }
    char buffer[512];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file: with --wait, sbatch keeps its end of the pipe open until the job is over.
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
    // "12" or "12;cluster", then nothing until the job ends.
    const size_t nl = said.find('\n');
    if (outcome.jobId.empty() && nl != std::string::npos) {
      // With no ';' find gives npos, the largest value, so min picks the newline: both "12" and
      // "12;cluster" give "12".
      outcome.jobId = said.substr(0, std::min(nl, said.find(';')));
      if (submitted) submitted(outcome.jobId);
    }
  }
  ::close(fds[0]);
  // waitpid takes -1 to mean any child, so a pid that was never set must not reach it.
  if (pid >= 0) outcome.status = Reap(pid);
  // Only a missing job id counts as a failed submission. When a task fails the id is known, and
  // the failure shows in status alone.
  if (outcome.error.empty() && outcome.signal == 0 && outcome.jobId.empty()) {
    const std::string last = process::LastLineOf(errors);
    outcome.error = "sbatch could not submit the job (exit status " +
                    std::to_string(outcome.status) + ")" + (last.empty() ? "" : ": " + last);
  }
  ::close(errors);
  return outcome;
}

}  // namespace kvhost::farm
