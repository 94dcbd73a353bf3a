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
void Note(const std::string& line);  // what was done, for a person: "kvhost: wrote ..."

// The plug-in built beside kvhost (Vizorel.kvx in kvhost's folder), or empty.
std::string PluginBesideKvhost();
// Empty when `path` may be a plug-in library to read, else one line: a FIFO, device, socket or
// folder is refused before anything opens it. Every PLUGIN argument is checked with it.
std::string CheckPluginFile(const std::string& path);
// kvhost --version [PLUGIN]: kvhost's version, then the plug-in's (the one named, else the one
// beside kvhost) from its registration record, without loading it. The exit status.
int PrintVersion(const std::string& plugin);

// The plug-in named by `kvhost help SUBCOMMAND PLUGIN`, for help that lists its controls.
void SetHelpPlugin(const std::string& path);
const std::string& HelpPlugin();

}  // namespace kvhost::cli
