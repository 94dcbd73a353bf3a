// The Slurm job script of a farm: a plain bash script a person can read and edit, whose array
// task i renders chunk i with kvhost render (--resume, so a task run again carries on). It
// names everything by absolute path, for nodes that see the same files, and every name only
// inside single quotes: no name can reach a comment, an #SBATCH line or a command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost::farm {

struct JobScript {
  std::string kvhost;  // the kvhost program the tasks run
  std::string plugin;
  std::string setup;  // the preset every task renders with
  std::string input;
  std::string frames;               // where the chunks' frames go: a numbered pattern
  std::string logs;                 // the folder of the tasks' logs, chunk-N.log
  std::vector<std::string> chunks;  // each chunk's --frames list, by task number
  int32_t cpusPerTask = 1;          // also the threads of each task's render
  // The frames go to a folder kvhost keeps (the work folder's frames/): no task writes through
  // a link there (render --no-links).
  bool ownFrames = false;
};

// Paths a job script can carry: Slurm reads the log path from an #SBATCH line, where '%' is a
// pattern and white space ends the value. Empty or one line.
std::string CheckScriptPath(const std::string& path, const char* what);

// One --sbatch argument: an option of sbatch's own (it begins with '-'), in one argument, none
// of those the farm sets itself (--array, --wait, --parsable) nor --wrap, which would run
// another command than the job script. Empty or one line.
std::string CheckSbatchOption(const std::string& option);

std::string JobScriptText(const JobScript& job);

}  // namespace kvhost::farm
