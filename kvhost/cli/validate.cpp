// kvhost validate: the seeded stress run of kvhost/validate/ from the command line. Prints
// what it did and every fault with the seed that shows it; exits 1 on any fault.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "kvhost/cli/subcommands.h"
#include "kvhost/validate/validator.h"

namespace kvhost::cli {

std::function<int()> SetupValidate(CLI::App& command) {
  auto options = std::make_shared<ValidateOptions>();
  const unsigned cores = std::thread::hardware_concurrency();
  options->threads = cores == 0 ? 8 : static_cast<int32_t>(cores < 8 ? cores : 8);
  command.add_option("PLUGIN", options->plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  command.add_option("--seed", options->seed, "seed of every random case; a fault names it")
      ->capture_default_str();
  command.add_option("--iterations", options->iterations, "random command sequences to run")
      ->check(CLI::Range(0, 10000000))
      ->capture_default_str();
  command
      .add_option("--threads", options->threads,
                  "threads of the host's pixel pass; renders are compared against 1 thread")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  command
      .add_option("--first-sequence", options->firstSequence,
                  "number of the first random sequence (a fault names the one to rerun)")
      ->check(CLI::Range(0, 2000000000));
  command.add_flag("!--no-sweep", options->sweep,
                   "skip the sweep that makes every service fail at each of its call sites");
  return [options]() {
    ValidateReport report;
    const std::string error = RunValidation(*options, &report, [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
    if (!error.empty()) return Fail(error);
    for (const std::string& f : report.faults) std::printf("FAULT: %s\n", f.c_str());
    if (!report.faults.empty()) {
      std::printf("%zu fault(s); reproduce with: kvhost validate %s --seed %llu --iterations %d\n",
                  report.faults.size(), options->plugin.c_str(),
                  static_cast<unsigned long long>(options->seed), options->iterations);
      return 1;
    }
    std::printf("no faults\n");
    return 0;
  };
}

}  // namespace kvhost::cli
