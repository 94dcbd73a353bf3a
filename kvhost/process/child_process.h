// Child processes started without a shell, for the ffmpeg pipes and the scheduler's commands:
// an argument vector through posix_spawnp (fork-and-exec, safe in a process with threads), each
// child in a process group of its own so that a Ctrl-C at the terminal reaches kvhost alone,
// which ends its children itself once its temporary files are accounted for. A child's stderr
// goes to an unlinked temporary file, so a chatty child never blocks on it and its last line
// can say why it failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvhost::process {

// An unlinked temporary file for a child's stderr; -1 when none can be made.
int ChildErrorsFile();
// The last non-empty line of such a file.
std::string LastLineOf(int fd);
// Starts `args` (PATH searched when the program has no slash) with stdin from `in` and stdout
// to `out` (/dev/null when -1) and stderr to `err`. Empty, else why not, ending with `hint`
// ("is ffmpeg installed?").
std::string SpawnChild(const std::vector<std::string>& args, int in, int out, int err, pid_t& pid,
                       const std::string& hint);

}  // namespace kvhost::process
