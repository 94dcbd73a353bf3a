// kvhost project: a kvhost preset (kvhost track's, or any with keys) as the Vizorel frei0r
// filter on a clip of a project Shotcut or Kdenlive saved, or as the filter's properties in
// MLT's keyframe syntax. The conversion is kvhost/frei0r/mlt_project; this file only joins it
// to the command line.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <memory>

#include "kvhost/cli/subcommands.h"
#include "kvhost/core/text.h"
#include "kvhost/engine/preset.h"
#include "kvhost/engine/session.h"
#include "kvhost/frei0r/mlt_project.h"

namespace kvhost::cli {

namespace {

// Converts a kvhost preset to properties of the frei0r filter and either puts them on a clip in a
// project or prints them. Run settles which of the two was asked for before it starts the plug-in,
// then builds the filter's parameters from the plug-in's controls, loads the preset and branches
// on whether --into was given. Both branches read the live session's controls and the preset's
// animation, so the session has to start before either the parameters or the preset are built.
struct Options {
  std::string plugin;
  std::string preset;
  std::string into;
  std::string clip;
  std::string output;
  std::string size;
};

constexpr const char* Examples = R"(Examples:
  kvhost track clip.mp4 --at 0 --point 640,360 -o follow.json
  kvhost project Vizorel.kvx follow.json --into edit.mlt -o followed.mlt
  kvhost project Vizorel.kvx follow.json --into edit.kdenlive --clip clip.mp4 -o followed.kdenlive
  kvhost project Vizorel.kvx follow.json --size 1920x1080

With --into, the project (saved by Shotcut or Kdenlive) is written to -o with the filter on the
clip (by its file's name or producer id with --clip; the project's only clip without): a new
filter, or in place of the clip's Vizorel filter. Every control the preset sets follows it,
every other takes the value kvhost render gives it, so melt renders the clip as
`kvhost render --preset` does, frame for frame: the preset's frames are the clip's frame
numbers from 0, its pixels the project's frame size. Without --into, the filter's properties
for frames of --size are printed, one NAME=VALUE a line, in MLT's keyframe syntax.
)";

int Run(const Options& o) {
  // Tested here and not during the parse, so a bad path is reported through Fail and not as a
  // parse error.
  if (std::string e = CheckPluginFile(o.plugin); !e.empty()) return Fail(e);
  // True when exactly one of the two is given: --into without -o, or -o without --into. Past this
  // test they are both set or both empty, so the code below looks at into alone.
  if (o.into.empty() != o.output.empty()) {
    return Fail("project needs --into PROJECT with -o OUT, or --size WxH to print the properties");
  }
  if (!o.into.empty() && !o.size.empty()) return Fail("--size is the project's own with --into");
  if (o.into.empty() && o.size.empty()) {
    return Fail("project needs --into PROJECT with -o OUT, or --size WxH to print the properties");
  }
  int32_t width = 0, height = 0;
  // The size is parsed only for printing. With --into, width and height stay 0 and are not used,
  // since the frame size is the project's.
  if (o.into.empty() && !ParseSizePair(o.size, 'x', 29999, width, height)) {
    return Fail("--size " + o.size + ": expected WxH in pixels, such as 1920x1080");
  }
  engine::Session session(1);
  if (std::string e = session.Start(o.plugin); !e.empty()) return Fail(e);
  std::string error;
  // An empty list is the sign of failure, and error then holds the reason.
  const std::vector<frei0r::Parameter> params = frei0r::BuildParameters(session.Controls(), &error);
  if (params.empty()) return Fail(error);
  engine::Preset preset(session.Lookup());
  if (std::string e = engine::LoadPreset(o.preset, preset); !e.empty()) return Fail(e);
  // Filled by whichever branch runs and shown only once that branch has succeeded; after a failure
  // the error stands alone.
  std::vector<std::string> notes;
  if (!o.into.empty()) {
    const frei0r::ProjectEdit edit{o.into, o.clip, o.output};
    if (std::string e =
            frei0r::PutFilterOnClip(edit, params, session.Controls(), preset.animation, &notes);
        !e.empty()) {
      return Fail(e);
    }
    for (const std::string& n : notes) Warn(n);
    Note("wrote " + o.output + " with the lens of " + o.preset + " on the clip");
    return 0;
  }
  // As with the parameters, an empty result means failure. Here the caller supplies the frame
  // size, 1920 and 1080 for --size 1920x1080.
  const std::vector<frei0r::FilterProperty> props = frei0r::PropertiesForPreset(
      params, session.Controls(), preset.animation, width, height, &notes, &error);
  if (props.empty()) return Fail(error);
  for (const std::string& n : notes) Warn(n);
  for (const frei0r::FilterProperty& p : props) {
    // Name and value are passed as arguments, so a % inside either prints as it is.
    std::printf("%s=%s\n", p.name.c_str(), p.value.c_str());
  }
  return 0;
}

}  // namespace

std::function<int()> SetupProject(CLI::App& command) {
  // Shared with the returned closure, because CLI11 writes the bound fields after this function
  // has returned.
  auto o = std::make_shared<Options>();
  command.add_option("PLUGIN", o->plugin, "the effect the filter runs: Vizorel.kvx")->required();
  command.add_option("PRESET", o->preset, "a kvhost preset with keys: kvhost track's output")
      ->required();
  // Neither --into, -o nor --size is marked required, since which of them is needed depends on the
  // others; Run tests the combination.
  command.add_option("--into", o->into, "a project Shotcut (.mlt) or Kdenlive (.kdenlive) saved")
      ->type_name("PROJECT");
  command.add_option("--clip", o->clip, "the clip to put the lens on: its file's name or id")
      ->type_name("NAME");
  command.add_option("-o", o->output, "the project with the lens, written whole")->type_name("OUT");
  command.add_option("--size", o->size, "without --into: the frame size the pixels are of")
      ->type_name("WxH");
  command.footer(Examples);
  return [o] { return Run(*o); };
}

}  // namespace kvhost::cli
