// Runs a program as a user's shell would and keeps what it said: its exit status, stdout and
// stderr. The one way the end-to-end tests run kvhost (RunKvhost, in a target that defines
// KVHOST_PATH), ffmpeg, melt, the editors and the scripts.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kvhost::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when a signal ended the program or it did not start
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// How to run: RunOptions().Set("PATH", "/nonexistent").Timeout(20).
struct RunOptions {
  std::map<std::string, std::string> env;  // set (or replaced) for the program alone
  std::string folder;                      // where it runs; empty: where the test runs
  // A run still going after this many seconds is stopped by timeout(1) and ends with status
  // 124, so that a hang fails its own case rather than the whole suite much later. 0: no limit.
  int timeoutSeconds = 0;

  RunOptions Set(const std::string& key, const std::string& value) const {
    RunOptions o = *this;
    o.env[key] = value;
    return o;
  }
  RunOptions Set(const std::map<std::string, std::string>& entries) const {
    RunOptions o = *this;
    for (const auto& [key, value] : entries) o.env[key] = value;
    return o;
  }
  RunOptions In(const std::string& where) const {
    RunOptions o = *this;
    o.folder = where;
    return o;
  }
  RunOptions Timeout(int seconds) const {
    RunOptions o = *this;
    o.timeoutSeconds = seconds;
    return o;
  }
};
constexpr int TimedOutStatus = 124;

// One word for /bin/sh, for the tests that write a command line.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace run_detail {
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace run_detail

// Runs argv (argv[0] a path, or a name found on PATH) with stdin from /dev/null. stdout and
// stderr go to files of the system's temporary folder while it runs, never to the folder the
// test looks at.
inline ProgramRun RunProgram(std::vector<std::string> argv, const RunOptions& options = {}) {
  ProgramRun run;
  if (argv.empty()) return run;
  if (options.timeoutSeconds > 0)
    argv.insert(argv.begin(), {"timeout", "-k", "5", std::to_string(options.timeoutSeconds)});

  static std::atomic<int> counter{0};
  const std::string stem =
      (std::filesystem::temp_directory_path() /
       ("kvrun-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
          .string();
  const std::string outPath = stem + ".out", errPath = stem + ".err";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!options.folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = argv[0] + ": " + std::strerror(spawned) + "\n";
    return run;
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw)) {
    run.status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    run.signal = WTERMSIG(raw);
  }
  run.out = run_detail::ReadAll(outPath);
  run.err = run_detail::ReadAll(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

// A command line for /bin/sh (pipes, redirections), run as RunProgram runs a program.
inline ProgramRun RunShell(const std::string& command, const RunOptions& options = {}) {
  return RunProgram({"/bin/sh", "-c", command}, options);
}

#ifdef KVHOST_PATH
// The built kvhost with these arguments.
inline ProgramRun RunKvhost(std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), KVHOST_PATH);
  return RunProgram(std::move(args), options);
}
#endif

}  // namespace kvhost::testing
