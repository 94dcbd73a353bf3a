// kvhost info: the registration record as read from the file, then the controls the plug-in
// defines after start-up (with --set applied).
#include <CLI/CLI.hpp>
#include <cstdio>

#include "kvhost/cli/session.h"
#include "kvhost/cli/subcommands.h"
#include "kvhost/core/registration.h"

namespace kvhost::cli {

// Two ways through: --record-only reads the record from the file and starts no session, while the
// default starts the plug-in, applies each --set and then prints both the record and the controls.
std::function<int()> SetupInfo(CLI::App& command) {
  struct Options {
    std::string plugin;
    std::vector<std::string> sets;
    bool recordOnly = false;
  };
  auto options = std::make_shared<Options>();
  command.add_option("PLUGIN", options->plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  command.add_option("--set", options->sets, "set a control before listing: NAME=VALUE")
      ->type_name("NAME=VALUE");
  command.add_flag("--record-only", options->recordOnly,
                   "only read the record; works for the other platform's file too");
  return [options]() {
    // Returns before the --set values are looked at, as there is no engine to apply them to.
    if (options->recordOnly) {
      Registration record;
      if (std::string e = ReadRegistration(options->plugin, &record); !e.empty()) return Fail(e);
      std::printf("file: %s\n%s", options->plugin.c_str(), DescribeRegistration(record).c_str());
      return 0;
    }
    // The record printed is the one of the library that runs.
    Session session;
    if (std::string e = session.Start(options->plugin, true); !e.empty()) return Fail(e);
    const Registration& record = *session.Record();
    for (const std::string& set : options->sets) {
      // Splits at the first "=", so "Size=80" gives "Size" and "80", and a value may hold further
      // "=" signs. "Size=" passes an empty value on to Set; "=80" and "Size" are refused.
      const size_t eq = set.find('=');
      if (eq == std::string::npos || eq == 0) return Fail("--set " + set + ": expected NAME=VALUE");
      if (std::string e = session.engine().Set(set.substr(0, eq), set.substr(eq + 1)); !e.empty())
        return Fail("--set " + set + ": " + e);
    }
    // Printing waits until every --set has been accepted, so a refused one ends the command before
    // any of the listing appears.
    std::printf("file: %s\n%s", options->plugin.c_str(), DescribeRegistration(record).c_str());
    std::printf("controls:\n%s", session.engine().Controls().Describe().c_str());
    return 0;
  };
}

}  // namespace kvhost::cli
