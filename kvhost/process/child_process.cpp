// posix_spawnp with its file actions and process group, and the stderr file.
#include "kvhost/process/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "kvhost/core/text.h"

// Starts a child with its standard streams redirected, and recovers from its stderr file the line
// that explains a failure. ChildErrorsFile gives a descriptor to pass to SpawnChild as `err`, and
// LastLineOf reads the same descriptor back afterwards. Each reports failure through its return
// value: -1, an empty string or a message.
extern char** environ;

namespace kvhost::process {

int ChildErrorsFile() {
  std::string name = (std::filesystem::temp_directory_path() / "kvhost-child-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  // With the name gone at once, the open descriptors alone keep the file alive, so no exit path
  // has to delete it.
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::string LastLineOf(int fd) {
  if (fd < 0) return {};
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) return {};
  // Only the last 4096 bytes are read: a file of 10000 bytes is read from 5904. A longer last line
  // loses its beginning.
  const off_t from = std::max<off_t>(0, size - 4096);
  std::string text(static_cast<size_t>(size - from), '\0');
  if (::pread(fd, text.data(), text.size(), from) <= 0) return {};
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
  // A carriage return also ends a line, so of a status line redrawn in place only the latest text
  // is returned.
  const size_t nl = text.find_last_of("\r\n");
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string SpawnChild(const std::vector<std::string>& args, int in, int out, int err, pid_t& pid,
                       const std::string& hint) {
  // The pointers borrow from `args`, which must hold at least the program's name and outlive the
  // spawn call; the list has to end in a null pointer.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 leaves close-on-exec off on the copy, so descriptor 2 survives the exec although the
  // original was opened O_CLOEXEC. With a negative `err` the child inherits this process's stderr.
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered by the child's own pid, so a signal to -pid reaches the
  // child and whatever it started in that group.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so strerror gets `rc` and not errno. `pid` has
  // no defined value after a failure, hence the -1.
  if (rc != 0) {
    pid = -1;
    return "cannot run " + args[0] + " (" + std::strerror(rc) + "); " + hint;
  }
  return {};
}

}  // namespace kvhost::process
