// kvhost's command line: builds the subcommands from their table, parses, runs one. A parse
// error is one line on stderr and exit status 2.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>

#include "kvhost/cli/subcommands.h"

int main(int argc, char** argv) {
  using kvhost::cli::Subcommands;
  CLI::App app("kvhost: a stand-in compositing host for effect plug-ins", "kvhost");
  app.require_subcommand(1);
  // Paths start with "/" under wine too; they are never options.
  app.allow_windows_style_options(false);
  app.set_help_flag("-h,--help", "show help");

  std::map<std::string, std::function<int()>> runners;
  std::map<std::string, CLI::App*> commands;
  for (const auto& s : Subcommands()) {
    CLI::App* command = app.add_subcommand(s.name, s.summary);
    commands[s.name] = command;
    runners[s.name] = s.setup(*command);
  }
  std::string topic;
  CLI::App* help = app.add_subcommand("help", "show help for kvhost or one subcommand");
  help->add_option("SUBCOMMAND", topic, "the subcommand to explain");
  std::string helpPlugin;
  help->add_option("PLUGIN", helpPlugin, "a plug-in whose controls the help lists (render)")
      ->check(kvhost::cli::CheckPluginFile);
  app.footer(
      "kvhost --version [PLUGIN] prints kvhost's version and the plug-in's (the one named, else "
      "Vizorel.kvx beside kvhost).\n");

  // --version is an option of kvhost itself that may name a plug-in, which CLI11's version flag
  // cannot take.
  if (argc > 1 && std::string(argv[1]) == "--version") {
    if (argc > 3) {
      std::fprintf(stderr, "kvhost: --version takes at most one plug-in (try 'kvhost help')\n");
      return 2;
    }
    return kvhost::cli::PrintVersion(argc == 3 ? argv[2] : "");
  }
  // Name an unknown subcommand plainly rather than as a missing one.
  if (argc > 1 && argv[1][0] != '-' && commands.count(argv[1]) == 0 &&
      std::string(argv[1]) != "help") {
    std::fprintf(stderr, "kvhost: no subcommand '%s' (try 'kvhost help')\n", argv[1]);
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kvhost: %s (try 'kvhost help')\n", e.what());
    return 2;
  }

  if (help->parsed()) {
    if (topic.empty()) {
      // App::help() would describe the selected subcommand, "help" itself.
      std::printf(
          "%s", app.get_formatter()->make_help(&app, "kvhost", CLI::AppFormatMode::Normal).c_str());
      return 0;
    }
    const auto it = commands.find(topic);
    if (it == commands.end()) {
      std::fprintf(stderr, "kvhost: no subcommand '%s' (try 'kvhost help')\n", topic.c_str());
      return 2;
    }
    kvhost::cli::SetHelpPlugin(helpPlugin);
    // "Usage: kvhost render ...", as `kvhost render --help` says it.
    std::printf("%s", it->second->help("kvhost").c_str());
    return 0;
  }
  for (const auto& [name, command] : commands)
    if (command->parsed()) return runners[name]();
  return 2;
}
