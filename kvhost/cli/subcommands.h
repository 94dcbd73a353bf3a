// The command-line tool's subcommands: each lives in its own file and registers here through
// one table entry, so new subcommands (render, validate, serve) add a file and a line.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kvhost::cli {

// Declares a subcommand's options on `command` and returns what runs it once parsing is done.
using SetupFn = std::function<int()> (*)(CLI::App& command);

struct Subcommand {
  const char* name;
  const char* summary;
  SetupFn setup;
};

const std::vector<Subcommand>& Subcommands();

// Shared by the subcommands: one line on stderr, and the exit status for bad input.
int Fail(const std::string& line);
void Warn(const std::string& line);

// The plug-in named by `kvhost help SUBCOMMAND PLUGIN`, for help that lists its controls.
void SetHelpPlugin(const std::string& path);
const std::string& HelpPlugin();

}  // namespace kvhost::cli
