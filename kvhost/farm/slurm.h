// Submitting a farm's job array to Slurm and waiting for it: sbatch --array --wait, run as a
// child with an argument vector (no shell). An interrupt while waiting cancels the job
// (scancel), so no task goes on writing behind a run that was stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvhost::farm {

struct Submission {
  std::string script;
  std::vector<int64_t> tasks;      // the array's task numbers
  int32_t tasksAtOnce = 0;         // at most this many running at once; 0: as the cluster allows
  std::vector<std::string> extra;  // more sbatch options, before the script
};

struct SubmitOutcome {
  std::string error;  // the job could not be submitted, or the wait failed: one line
  std::string jobId;  // once submitted
  int status = 0;     // sbatch's exit status: not 0 when a task failed
  int signal = 0;     // the interrupt that stopped the wait (the job is then cancelled)
};

// The sbatch command line a submission runs (for the message of --script-only, too).
std::vector<std::string> SbatchArguments(const Submission& submission);

// Submits and waits for every task to end. `submitted` is told the job id as soon as Slurm
// gives it.
SubmitOutcome SubmitAndWait(const Submission& submission,
                            const std::function<void(const std::string&)>& submitted);

}  // namespace kvhost::farm
