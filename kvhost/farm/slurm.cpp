// sbatch and scancel as children: stdout through a pipe, stderr into an unlinked temporary file,
// each in a process group of its own so that a Ctrl-C reaches kvhost alone.
#include "kvhost/farm/slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kvhost/farm/chunks.h"
#include "kvhost/tool/interrupt.h"

extern char** environ;

namespace kvhost::farm {

namespace {

int TemporaryFile() {
  std::string name = (std::filesystem::temp_directory_path() / "kvhost-slurm-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::string LastLine(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) return {};
  const off_t from = std::max<off_t>(0, size - 4096);
  std::string text(static_cast<size_t>(size - from), '\0');
  if (::pread(fd, text.data(), text.size(), from) <= 0) return {};
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  const size_t nl = text.find_last_of('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// A child with stdout into `out` (or /dev/null) and stderr into `err`.
std::string Start(const std::vector<std::string>& args, int out, int err, pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid = -1;
    return "cannot run " + args[0] + " (" + std::strerror(rc) +
           "); is Slurm installed (scripts/install-deps)?";
  }
  return {};
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Cancel(const std::string& jobId) {
  pid_t pid = -1;
  if (Start({"scancel", jobId}, -1, -1, pid).empty()) Reap(pid);
}

}  // namespace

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
  const int errors = TemporaryFile();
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
  while (outcome.error.empty()) {
    pollfd waits[2] = {{fds[0], POLLIN, 0}, {tool::InterruptFd(), POLLIN, 0}};
    const int n = ::poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (tool::InterruptSignal() != 0) {
      outcome.signal = tool::InterruptSignal();
      if (!outcome.jobId.empty()) Cancel(outcome.jobId);
      ::kill(pid, SIGTERM);
      break;
    }
    char buffer[512];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
    // "12" or "12;cluster", then nothing until the job ends.
    const size_t nl = said.find('\n');
    if (outcome.jobId.empty() && nl != std::string::npos) {
      outcome.jobId = said.substr(0, std::min(nl, said.find(';')));
      if (submitted) submitted(outcome.jobId);
    }
  }
  ::close(fds[0]);
  if (pid >= 0) outcome.status = Reap(pid);
  if (outcome.error.empty() && outcome.signal == 0 && outcome.jobId.empty()) {
    const std::string last = LastLine(errors);
    outcome.error = "sbatch could not submit the job (exit status " +
                    std::to_string(outcome.status) + ")" + (last.empty() ? "" : ": " + last);
  }
  ::close(errors);
  return outcome;
}

}  // namespace kvhost::farm
