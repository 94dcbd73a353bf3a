// The table of subcommands; the one place a new subcommand is listed.
#include <cstdio>

#include "kvhost/cli/subcommands.h"

namespace kvhost::cli {

// Builds the list of subcommands this build offers, and holds the stderr helpers and the help
// plug-in's path that they share. Each optional subcommand has its declaration and its table entry
// under the same KVHOST_HAS_ macro, and the two guards have to agree, since an entry without its
// declaration does not compile.
std::function<int()> SetupInfo(CLI::App& command);
std::function<int()> SetupAbout(CLI::App& command);
std::function<int()> SetupValidate(CLI::App& command);
#ifdef KVHOST_HAS_RENDER
std::function<int()> SetupRender(CLI::App& command);
std::function<int()> SetupFarm(CLI::App& command);
#endif
#ifdef KVHOST_HAS_SERVE
std::function<int()> SetupServe(CLI::App& command);
#endif
#ifdef KVHOST_HAS_TRACK
std::function<int()> SetupTrack(CLI::App& command);
#endif
#ifdef KVHOST_HAS_PROJECT
std::function<int()> SetupProject(CLI::App& command);
#endif

const std::vector<Subcommand>& Subcommands() {
  // Built on the first call and kept until exit, so the returned reference stays valid and callers
  // share one table.
  static const std::vector<Subcommand> table = {
      {"info", "print a plug-in's registration record and its controls", SetupInfo},
      {"about", "start a plug-in and print its About text", SetupAbout},
      {"validate", "stress a plug-in: random commands, fuzzed controls, failing services",
       SetupValidate},
#ifdef KVHOST_HAS_RENDER
      {"render", "render images, sequences or video through a plug-in", SetupRender},
      {"farm", "render in chunks as a Slurm job array, check every frame, assemble the output",
       SetupFarm},
#endif
#ifdef KVHOST_HAS_SERVE
      {"serve", "live preview in the browser: a local web page to place and tune the effect",
       SetupServe},
#endif
#ifdef KVHOST_HAS_TRACK
      {"track", "follow a point through a video or sequence; write Center keys as a preset",
       SetupTrack},
#endif
#ifdef KVHOST_HAS_PROJECT
      {"project", "put a preset's lens (a track's) on a clip of a Shotcut or Kdenlive project",
       SetupProject},
#endif
  };
  return table;
}

// Returns 1 so that a caller can report and leave in one statement. The line is passed as an
// argument, not as the format, so a name such as frame.%04d.png prints unchanged.
int Fail(const std::string& line) {
  std::fprintf(stderr, "kvhost: %s\n", line.c_str());
  return 1;
}

namespace {
// Empty until SetHelpPlugin is called; HelpPlugin hands out a reference to this string, so a later
// call changes what its holders see.
std::string helpPlugin;
}

void SetHelpPlugin(const std::string& path) { helpPlugin = path; }
const std::string& HelpPlugin() { return helpPlugin; }

void Warn(const std::string& line) { std::fprintf(stderr, "kvhost: warning: %s\n", line.c_str()); }

void Note(const std::string& line) { std::fprintf(stderr, "kvhost: %s\n", line.c_str()); }

}  // namespace kvhost::cli
