// The table of subcommands; the one place a new subcommand is listed.
#include "kvhost/cli/subcommands.h"

#include <cstdio>

namespace kvhost::cli {

std::function<int()> SetupInfo(CLI::App& command);
std::function<int()> SetupAbout(CLI::App& command);
std::function<int()> SetupValidate(CLI::App& command);

const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> table = {
      {"info", "print a plug-in's registration record and its controls", SetupInfo},
      {"about", "start a plug-in and print its About text", SetupAbout},
      {"validate", "stress a plug-in: random commands, fuzzed controls, failing services",
       SetupValidate},
  };
  return table;
}

int Fail(const std::string& line) {
  std::fprintf(stderr, "kvhost: %s\n", line.c_str());
  return 1;
}

void Warn(const std::string& line) { std::fprintf(stderr, "kvhost: warning: %s\n", line.c_str()); }

}  // namespace kvhost::cli
