// kvhost validate: a seeded stress run of a plug-in inside the strict host. Random command
// sequences with fuzzed records, a sweep that makes every host service fail at each of its call
// sites, and checks on every call, held to what the plug-in's registration record and its own
// registration say. Standard library only, so the Windows kvhost.exe has it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvhost {

struct ValidateOptions {
  std::string plugin;
  uint64_t seed = 1;
  int32_t iterations = 400;   // random command sequences
  int32_t threads = 8;        // of the host's pixel pass; renders are compared against 1 thread
  bool sweep = true;          // the fault-injection sweep over fixed scenarios
  int32_t firstSequence = 0;  // sequences are independent: start at any one to reproduce it
  // A crash during a plug-in command prints the case it happened in before the process dies
  // (off where a watching parent process reports it instead).
  bool crashLine = true;
};

struct ValidateCounts {
  int64_t sequences = 0;
  int64_t commands = 0;
  int64_t injectedFaults = 0;
  int64_t callSites = 0;  // distinct (command, service, call number) made to fail
  int64_t pixelsChecked = 0;
  int64_t renders = 0;
};

struct ValidateReport {
  ValidateCounts counts;
  std::vector<std::string> faults;  // each names the seed and the case that shows it
  std::vector<std::string> notes;   // what the checks were held to, coverage, services never called
};

// Runs everything; `log` receives progress lines (may be empty). Returns "" or one line saying
// why the run could not start (the plug-in failed to load, has no registration record, or could
// not register its controls). A run that executed no case, or
// found a fault, leaves entries in report->faults.
std::string RunValidation(const ValidateOptions& options, ValidateReport* report,
                          const std::function<void(const std::string&)>& log);

}  // namespace kvhost
