// The Slurm job script of a farm: a plain bash script a person can read and edit, whose array
// task i renders chunk i with kvhost render (--resume, so a task run again carries on). It
// names everything by absolute path, for nodes that see the same files.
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
  std::string what;                 // one line for the header: "clip.mp4 -> out.mp4"
};

// Paths a job script can carry: Slurm reads the log path from an #SBATCH line, where '%' is a
// pattern and white space ends the value. Empty or one line.
std::string CheckScriptPath(const std::string& path, const char* what);

// Single-quoted for bash.
std::string ShellQuoted(const std::string& text);

std::string JobScriptText(const JobScript& job);

}  // namespace kvhost::farm
