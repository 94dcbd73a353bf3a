// kvhost validate: the seeded stress run of kvhost/validate/ from the command line. Prints
// what it did and every fault with the seed that shows it; exits 1 on any fault. The run
// happens in a child process this one watches (kvhost/validate/watch), so a plug-in that
// crashes, ends the process or hangs is one more fault, never the validator's own end.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "kvhost/cli/subcommands.h"
#include "kvhost/core/cores.h"
#include "kvhost/core/crash_line.h"
#include "kvhost/validate/validator.h"
#include "kvhost/validate/watch.h"

namespace kvhost::cli {

namespace {

struct Options {
  ValidateOptions run;
  double deadline = 60;
  bool inProcess = false;
  std::string watchBlock;  // set in the child the watching parent starts
};

std::string Reproduce(const ValidateOptions& o) {
  return "kvhost validate " + o.plugin + " --seed " + std::to_string(o.seed) + " --iterations " +
         std::to_string(o.iterations);
}

// The run itself, in whichever process does it.
int Validate(const ValidateOptions& options) {
  ValidateReport report;
  const std::string error = RunValidation(options, &report, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!error.empty()) return Fail(error);
  for (const std::string& f : report.faults) std::printf("FAULT: %s\n", f.c_str());
  if (!report.faults.empty()) {
    std::printf("%zu fault(s); reproduce with: %s\n", report.faults.size(),
                Reproduce(options).c_str());
    return 1;
  }
  std::printf("no faults\n");
  return 0;
}

}  // namespace

std::function<int()> SetupValidate(CLI::App& command) {
  auto options = std::make_shared<Options>();
  ValidateOptions& run = options->run;
  run.threads = std::min(UsableCores(), 8);
  command.add_option("PLUGIN", run.plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  command.add_option("--seed", run.seed, "seed of every random case; a fault names it")
      ->capture_default_str();
  command.add_option("--iterations", run.iterations, "random command sequences to run")
      ->check(CLI::Range(0, 10000000))
      ->capture_default_str();
  command
      .add_option("--threads", run.threads,
                  "threads of the host's pixel pass (default: the CPUs this process may run on, "
                  "at most 8); renders are compared against 1 thread")
      ->check(CLI::Range(1, 256));
  command
      .add_option("--first-sequence", run.firstSequence,
                  "number of the first random sequence (a fault names the one to rerun)")
      ->check(CLI::Range(0, 2000000000));
  command.add_flag("!--no-sweep", run.sweep,
                   "skip the sweep that makes every service fail at each of its call sites");
  command
      .add_option("--deadline", options->deadline,
                  "seconds one command may take before the plug-in counts as hung")
      ->check(CLI::Range(0.01, 86400.0))
      ->capture_default_str();
  command.add_flag("--in-process", options->inProcess,
                   "run the plug-in in this process (for a debugger): a crash then ends the run "
                   "with one line, and there is no deadline");
  command.add_option("--watch-block", options->watchBlock)->group("");
  return [options]() {
    if (!options->watchBlock.empty()) {
      options->run.crashLine = false;  // the parent reports
      return validate::RunWatchedChild(options->watchBlock,
                                       [options] { return Validate(options->run); });
    }
    if (options->inProcess) return Validate(options->run);
    options->run.crashLine = false;
    std::string fault;
    const int status = validate::RunWatched(options->deadline, &fault);
    if (status == validate::WatchFailed) return Fail(fault);
    if (status != validate::WatchedFault) return status;
    std::printf("FAULT: %s (seed %llu)\n", fault.c_str(),
                static_cast<unsigned long long>(options->run.seed));
    std::printf("1 fault; reproduce with: %s\n", Reproduce(options->run).c_str());
    return 1;
  };
}

}  // namespace kvhost::cli
