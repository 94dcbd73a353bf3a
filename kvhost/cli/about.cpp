// kvhost about: starts the plug-in and prints its About text, the host's "#{cr}" markup shown
// as line breaks.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "kvhost/cli/session.h"
#include "kvhost/cli/subcommands.h"

namespace kvhost::cli {

// Works on its own copy of the text. The search resumes one past the newline just written, so
// adjacent markups are both found: "a#{cr}#{cr}b" matches at 1, then at 2, and becomes "a", two
// line breaks, "b".
std::string ShowLineBreaks(std::string text) {
  const std::string markup = "#{cr}";
  for (size_t at = text.find(markup); at != std::string::npos; at = text.find(markup, at + 1))
    text.replace(at, markup.size(), "\n");
  return text;
}

std::function<int()> SetupAbout(CLI::App& command) {
  // Shared with the returned callable, because the parser writes the path into it only after this
  // function has returned.
  auto plugin = std::make_shared<std::string>();
  command.add_option("PLUGIN", *plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  return [plugin]() {
    Session session;
    if (std::string e = session.Start(*plugin, false); !e.empty()) return Fail(e);
    std::string text;
    if (int32_t r = session.engine().host().About(&text); r != kv::ErrNone)
      return Fail(*plugin + ": About failed with result " + std::to_string(r));
    // A call that succeeds but yields nothing is still an error, so a blank line is never printed
    // as the About text.
    if (text.empty()) return Fail(*plugin + ": the plug-in left no About text");
    std::printf("%s\n", ShowLineBreaks(text).c_str());
    return 0;
  };
}

}  // namespace kvhost::cli
