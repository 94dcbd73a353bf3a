// kvhost render: the options and help of the render subcommand. The options become one preset
// that the engine's Session applies whole; the frames go through kvhost/jobs/render_job. Linux
// only, like the image and video layer it stands on.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kvhost/cli/session.h"
#include "kvhost/cli/setup_options.h"
#include "kvhost/cli/subcommands.h"
#include "kvhost/core/whole_file.h"
#include "kvhost/engine/preset.h"
#include "kvhost/jobs/render_job.h"
#include "kvhost/process/interrupt.h"

namespace kvhost::cli {

namespace {

// Renders a still, a sequence or a video through the plug-in, saves the setup as a preset, or does
// both. SetupRender binds the options and returns a closure over Run. Run checks the values,
// starts the session, applies the setup to engine and preset, has the job check its paths, saves
// the preset and then renders, so a refusal at any step leaves the later ones undone. The help
// takes a path of its own: HelpFooter starts the plug-in to list its controls, and does so only
// when the help text is asked for.
struct Options : SetupOptions {
  std::string plugin;
  std::string input;
  std::string output;
  int32_t framesInFlight = 0;  // 0: as the threads allow
  // When set, render may run without an input and an output, just to write the preset.
  std::string savePreset;
  media::EncodeOptions encode;
  bool quiet = false;
  bool resume = false;
  bool noLinks = false;
};

// The fixed part of the help; HelpFooter appends the list of controls, which comes from the
// plug-in itself and so needs no upkeep here.
constexpr const char* Examples = R"(Examples:
  kvhost render Vizorel.kvx -i photo.png -o loupe.png --set Center=480,270 --set Size=120
  kvhost render Vizorel.kvx -i photo.jpg -o out.tif --set Shape=Square \
      --set "Blending Mode=Multiply" --set Magnification=300
  kvhost render Vizorel.kvx -i shots/frame.%04d.png -o out/frame.%04d.png --frames 1-120
  kvhost render Vizorel.kvx -i clip.mp4 -o out.mp4 --set Size=80      (rate and audio kept)
  kvhost render Vizorel.kvx -i clip.mp4 -o part/f.%06d.png --frames 300-599 --resume
  kvhost render Vizorel.kvx -i photo.png -o anim.mp4 --frames 0-47 --fps 24 \
      --set "Center@0=100,100" --set "Center@47~inout=800,400" \
      --set "Magnification@0=100" --set "Magnification@47=400"
  kvhost render Vizorel.kvx -i photo.png -o preview.png --downsample 1/2 --set Center=480,270
  kvhost render Vizorel.kvx --set Size=150 --set Scaling=Soft --save-preset soft.json
  kvhost render Vizorel.kvx -i photo.png -o out.png --preset soft.json --set Opacity=50

Vizorel's controls: Center is the lens's middle and Size its radius (a square's half side), in
pixels of the full-resolution layer; Feather is a soft edge 2 x Feather pixels wide centred on
that outline, so it widens the lens outward by Feather as it fades; Magnification is a
percentage (100 shows the layer at its own size; 300 three times larger); Opacity a percentage
of the lens's cover. Blending Mode None shows the lens alone on a transparent layer; Normal
composites the lens over the layer, and where the layer has transparency the unmagnified layer
shows through the lens's transparent parts (the effect's defined behaviour); the others blend
the lens into the layer with that transfer mode. Link ties the lens to Magnification: Size To
Magnification multiplies Size by it, Size & Feather To Magnification multiplies Feather too.
The layer resize works out the grown layer from Size and Feather as set, so it acts only while
Link is None: any other Link turns it off, and the plug-in greys Resize Layer to show that
(kvhost warns when it is set anyway). Resize Layer grows the layer so that a lens reaching past
its edges is not cut off (with Blending Mode None, the layer becomes the lens's own extent).
Values: numbers as shown by the controls (Magnification and Opacity in per cent, a "%" after
them optional: Magnification=300%); points "x,y" in pixels of the full-resolution layer, or
either coordinate in per cent of it (Center=50%,50% is the middle, its default); popups by their
label and names likewise in any case, spaces and punctuation optional ("blending-mode=softlight"
is "Blending Mode=Soft Light"); the checkbox on/off; an unknown name or choice gets the nearest
one suggested. The same spellings hold in presets, in kvhost serve's fields and in the frei0r
filter. NAME@FRAME=VALUE keys a value on a frame: numbers and points are interpolated between
keys (~in, ~out, ~inout ease the way to the next key, ~hold keeps the value until it), popups
and the checkbox hold their last key. Frames are a sequence's file numbers, a video's frame
index from 0, or the --frames of a still.
A video's --frames 300-599 gives exactly the frames a whole render gives there: ffmpeg seeks
to the first when its timestamp is known and the seek is exact (mp4 and mov by their sample
tables, others by a trial seek), else the frames before it are decoded and dropped; written as a video, the sound under those frames comes along (cut
to the sample, so encoded again). Frames then render the same in pieces as whole, Scatter
apart (its noise follows every frame rendered before it in the process). --resume keeps the
frames an earlier run left complete, so a failed piece can be run again.
--downsample 1/2 renders at half resolution as a host does for previews: the layer is reduced,
the plug-in is told the ratio and scales its lengths (Size, Feather) itself, and kvhost divides
the points by the factor, so the same settings frame the same part of the picture. The output is
written at the size the plug-in states, reduced too. The plug-in's lengths follow the horizontal
ratio alone: with unequal ratios (1/2x1/4) the lens keeps its horizontal size, so the framing
differs vertically from the full-resolution render (kvhost warns).
Outputs: each file is written under a temporary name beside it and renamed when complete; a
write error (a full disk) removes it and leaves an existing file as it was. An output that is
an input (the same path, ./, a link, the same sequence frame) is refused before anything is
read, and so is one that exists and is not a regular file (a device, FIFO, socket or folder);
a symbolic link is written through to the file it points at. Ctrl-C or SIGTERM stops the job:
a video's temporary file and ffmpeg go, a sequence's finished frames stay, and the exit status
is 130 or 143. A control set while the plug-in greys it gets a warning. On success one line on
stderr says what was written (frames, size, bytes, time, and the resized layer when the
plug-in resized it); --quiet leaves it out.
Reproducible: the same command gives the same file, on any --threads. Scaling=Scatter draws its
noise from one generator the plug-in keeps for the whole process, so its picture follows the
order of the draws: kvhost runs the pixel passes of a Scatter frame in raster order on one
thread (--pixel-order auto), which costs nothing (measured: 0.74 to 0.81 times the time of all
threads, which contend for the one generator). The noise of a frame also follows the frames
rendered before it in the same process: frame 5 of a sequence is not frame 5 rendered alone.
Images: read from PNG, JPEG, TIFF, OpenEXR, DPX, BMP, GIF, Targa and PNM; written in any
format OpenImageIO writes, in the input's layout, sample type and depth where the format holds
them (16-bit TIFF, half or float EXR, 10-bit DPX; grey stays grey; an opaque picture gets alpha
only where the effect made it transparent: Blending None, Resize Layer). The lens is computed in
8 bits, and a line says so for deeper input; every pixel it left as it was keeps the input's
own samples exactly (not under --downsample). A picture with an EXIF Orientation is turned
upright when read and written upright: Center and every point are in the upright picture's
pixels, as a viewer shows it.
Video: through the ffmpeg command-line tools (.mp4, .mov, .mkv, .webm, .avi, ...). Every frame
keeps its presentation time: where the input's next frame comes later than one frame duration
(a gap, a variable rate), the frame is held until then, so picture and sound last as long as
the input's. A phone's clip stored sideways is turned upright as a player shows it (no turn is
left in the output), and Center is in the upright frame's pixels. Audio is copied where the
output's container holds it, else encoded in the container's own codec (Opus for .webm, AAC for
.mp4 and .mov, MP3 for .avi). Where the plug-in resizes the layer differently from frame to
frame, the video is written in the union of those layers with the input at one place in every
frame (a sequence keeps each frame's size). A cut-off input is rendered as far as it decodes,
with a warning "input ended at frame N of M". Encoders by extension: .mp4, .m4v and .mkv H.264
(x264, CRF 16, 4:2:0, which every player plays; an odd side is padded by one repeated column or
row, with a note), .mov ProRes 4444 with alpha (large: 6 MB a second and more at 1080p), .webm
VP9 with alpha (CRF 12, libvpx's realtime speed 6 with row multithreading: the picture of H.264
at CRF 16 in under twice its time, where libvpx's default good-quality speed takes five to ten
times as long), .avi MPEG-4 part 2 (quality 3), others ffmpeg's own; --codec names
another ffmpeg encoder and --crf sets the quality of x264, x265, VP9 or AV1. When ffmpeg fails,
its first line says why. A preset (JSON) holds the controls,
keys, frames, downsample, threads and pixel order; options given on the command line win over it.
)";

// The controls as the plug-in registers them, one or two lines each.
std::string ListControls(const std::string& plugin) {
  // Uses a session of its own, apart from Run's. If the plug-in doesn't start, the reason in
  // parentheses takes the place of the list, so the rest of the help still prints.
  Session session;
  if (std::string e = session.Start(plugin, true); !e.empty()) return "(" + e + ")\n";
  std::string out = "Controls of " + plugin + ":\n";
  for (const Control& c : session.engine().Controls().Controls()) {
    const kv::ParamRecord& r = c.received;
    std::string line = "  " + ShownName(c);
    // Pads the name to column 18 so the descriptions line up, and leaves at least one space after
    // a longer name. "  Size" is 6 characters and grows to 18; a line of 22 grows to 23.
    line.resize(std::max<size_t>(line.size() + 1, 18), ' ');
    switch (r.kind) {
      case kv::KindPopup: {
        line += "default " + DefaultText(c) + "; one of:";
        // Long menus wrap under their first entry.
        size_t lineStart = 0;
        const size_t indent = 18;
        bool first = true;
        for (const std::vector<int32_t>& group : ChoiceGroups(c)) {
          for (int32_t n : group) {
            // Choices are numbered from 1 and the vector from 0, so choice 1 is choices[0].
            const std::string& choice = c.choices[static_cast<size_t>(n - 1)];
            const std::string item = (first ? " " : " | ") + choice;
            // Wraps when the entry would carry the row past 96 characters: a row of 89 takes a
            // 7-character item and ends at 96, while a row of 90 wraps. The " |" that closes a
            // wrapped row is not counted, so a row filled to 96 ends at 98.
            if (line.size() - lineStart + item.size() > 96) {
              line += " |\n" + std::string(indent, ' ');
              // Taken after the line break and the indent are appended, so it points just past the
              // break and the new row already counts as 18 wide. Taken before them, the row's
              // width would be wrong by the closing bar and the break.
              lineStart = line.size() - indent;
              // The bare choice, because the separator already stands at the end of the row above.
              line += choice;
            } else {
              line += item;
            }
            first = false;
          }
        }
        break;
      }
      case kv::KindPoint: line += "point x,y in pixels (default: the layer's middle)"; break;
      case kv::KindFixedSlider:
        // r.u.slider is read in this case alone, once kind has said that the record is a slider's.
        line += "number " + FixedText(r.u.slider.validMin) + " to " +
                FixedText(r.u.slider.validMax) + "  (default " + DefaultText(c) + ")";
        break;
      case kv::KindCheckbox: line += "on or off  (default " + DefaultText(c) + ")"; break;
      // A control of another kind is still listed, so the help shows that it exists and that --set
      // can't reach it.
      default: line += "not settable";
    }
    out += line + "\n";
  }
  return out;
}

// The plug-in that `kvhost help render` describes: the one named, else one beside kvhost.
std::string PluginForHelp() { return HelpPlugin().empty() ? PluginBesideKvhost() : HelpPlugin(); }

// Reads the plug-in's name when it is called, not when the options are set up. That is why main
// calls SetHelpPlugin before it asks for the help text: the plug-in named in "kvhost help render
// PLUGIN" is then the one described.
std::string HelpFooter() {
  std::string text = Examples;
  const std::string plugin = PluginForHelp();
  text += "\n";
  text += plugin.empty() ? "(kvhost help render PLUGIN lists the plug-in's controls)\n"
                         : ListControls(plugin);
  return text;
}

int Run(const Options& o) {
  // 0 is the default and leaves the number to the threads. Of the rest, 2 to 1024 pass; 1 and
  // negative numbers are refused.
  if (o.framesInFlight != 0 && (o.framesInFlight < 2 || o.framesInFlight > 1024))
    return Fail("--frames-in-flight " + std::to_string(o.framesInFlight) + ": expected 2 to 1024");
  jobs::RenderPaths paths;
  // paths.rateNum and paths.rateDen go in to be filled by the check; Run sets them nowhere else.
  if (std::string e = CheckSetupOptions(o, paths.rateNum, paths.rateDen); !e.empty())
    return Fail(e);
  if (std::string e = media::CheckEncodeOptions(o.encode); !e.empty()) return Fail(e);
  paths.encode = o.encode;
  // The first half catches an input without an output or the reverse; the second catches neither
  // being given when there is no preset to save either. "--save-preset soft.json" alone passes:
  // input and output are both empty, and savePreset is not.
  if (o.input.empty() != o.output.empty() || (o.input.empty() && o.savePreset.empty()))
    return Fail("render needs -i INPUT and -o OUTPUT (or only --save-preset FILE)");

  // Ctrl-C and SIGTERM are noted from here on: what comes before the job takes a moment and
  // finishes (a preset is never left half-written), and the job then unwinds, its temporary
  // files and ffmpeg going with it.
  process::CatchInterrupts();
  // The setup is read against the plug-in's controls and applied whole (its threads too) before
  // anything renders.
  Session session;
  if (std::string e = session.Start(o.plugin, true); !e.empty()) return Fail(e);
  engine::Session& engine = session.engine();
  // Needs the started engine, whose lookup it is built on. ApplySetup then works on engine and
  // preset together, and the code below reads frames from the one and threads and downsample from
  // the other.
  engine::Preset preset(engine.Lookup());
  if (std::string e = ApplySetup(o, engine, preset); !e.empty()) return Fail(e);

  // Stays empty when there is no input, which is the run that only saves a preset; the rendering
  // below is skipped on that sign.
  std::optional<jobs::RenderJob> job;
  if (!o.input.empty()) {
    paths.input = o.input;
    paths.output = o.output;
    // Taken from the preset and not from the options, so a frame range that came from a preset
    // file counts as well. ApplySetup must therefore have run by now.
    paths.frames = preset.frames;
    paths.progress = !o.quiet;
    paths.resume = o.resume;
    if (o.noLinks) paths.links = Links::Refuse;
    // Also depends on ApplySetup, which settles the engine's thread count. A framesInFlight of 0
    // asks for the number that suits those threads.
    paths.flow = engine::FlowForThreads(engine.Threads(), o.framesInFlight);
    paths.warn = Warn;
    job.emplace(paths);
    // Runs before the preset is saved, so a refused input or output leaves no new preset behind.
    if (std::string e = job->Check(); !e.empty()) return Fail(e);
  }
  if (!o.savePreset.empty()) {
    // Keeps the preset from replacing the picture it was made for or the plug-in itself. An empty
    // path is passed over, as input is when only a preset is saved.
    for (const std::string* kept : {&o.input, &o.plugin})
      if (!kept->empty() && SameFile(o.savePreset, *kept))
        return Fail("--save-preset " + o.savePreset + ": is " + *kept +
                    "; write the preset elsewhere");
    // Written before the render starts, so the preset remains even if the render then fails or is
    // interrupted.
    if (std::string e = engine::SavePreset(o.savePreset, preset); !e.empty()) return Fail(e);
  }

  int status = 0;
  if (job) {
    // Only unequal ratios such as 1/2x1/4 get the warning; 1/2 on both axes keeps the framing. It
    // comes before the render, so the user can stop a long job early.
    if (const engine::Downsample d = engine.GetDownsample(); d.factorX != d.factorY)
      Warn("--downsample " + engine::DownsampleText(d) +
           ": the plug-in scales its lengths (Size, Feather) by the horizontal ratio alone, so "
           "the framing differs vertically from the full-resolution render");
    const jobs::RenderOutcome outcome = job->Run(engine);
    // An interrupted job reports its error and returns at once, without the job's warnings or the
    // closing lines. The status is 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM (15).
    if (outcome.signal != 0) {
      Fail(outcome.error);
      session.Stop();
      return 128 + outcome.signal;
    }
    if (!outcome.error.empty()) status = Fail(outcome.error);
    // Printed after a failed render too, unlike the summary and the notes, which are for a
    // finished one and are left out under --quiet.
    for (const std::string& w : outcome.warnings) Warn(w);
    if (outcome.error.empty() && !o.quiet) {
      Note(outcome.summary);
      for (const std::string& n : outcome.notes) Note(n);
    }
  }
  // Stop is called first so that the session ends whatever the status is; testing status first
  // would skip it after a failure. This line is also where a run that only saved a preset stops
  // its session.
  if (session.Stop() > 0 && status == 0) {
    Warn("the plug-in misbehaved; the output may be wrong");
    // The output stays in place, but a script sees a failure. A status already set by the job's
    // error is kept.
    status = 1;
  }
  return status;
}

}  // namespace

// main calls this for each subcommand before it parses, whichever one the user named, so it should
// do no more than declare options. Options is shared with the returned closure because CLI11 fills
// the bound fields later, during the parse.
std::function<int()> SetupRender(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("PLUGIN", o->plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  // Neither this nor --output is marked required, unlike in farm, because --save-preset can stand
  // alone; Run tests the combination.
  command
      .add_option("-i,--input", o->input,
                  "a still (photo.png), a numbered sequence (shots/frame.%04d.png, "
                  "frame.####.exr) or a video (clip.mp4)")
      ->type_name("IN");
  command
      .add_option("-o,--output", o->output,
                  "likewise: out.png, out/frame.%04d.png or out.mp4; written whole or not at "
                  "all, never over an input; an existing OUT must be a regular file, and a "
                  "symbolic link is written through to the file it points at")
      ->type_name("OUT");
  // Binds the setup options to the SetupOptions part of Options. Farm makes the same call, which
  // is what keeps the two commands' setup options alike.
  AddSetupOptions(command, *o);
  command
      .add_option("--frames-in-flight", o->framesInFlight,
                  "frames held at once, which bounds memory: 8; 2 renders one frame after "
                  "the other (default: as the threads allow)")
      ->type_name("N");
  AddEncodeOptions(command, o->encode);
  command
      .add_option("--save-preset", o->savePreset,
                  "write the whole setup to a JSON preset: --save-preset soft.json (written "
                  "like OUT: whole, through a link, never over a device or folder)")
      ->type_name("FILE");
  command.add_flag("--resume", o->resume,
                   "keep the output frames an earlier run left complete (each reads back whole "
                   "at the size it is rendered at) and render the others; a video or a still "
                   "is kept whole or rendered whole");
  command.add_flag("--no-links", o->noLinks,
                   "for a folder kvhost keeps (the farm's tasks use it): OUT's folder is held "
                   "from the first check on, and an OUT that is or becomes a symbolic link is "
                   "refused, never written through");
  command.add_flag("-q,--quiet", o->quiet,
                   "no progress bar (drawn only on a terminal) and no closing line of what was "
                   "written; warnings and errors still show");
  // Passes the function, not its result, so CLI11 calls it when it formats the help. Written as
  // HelpFooter(), it would start a plug-in in each run of kvhost, whatever the subcommand, and
  // before main could call SetHelpPlugin.
  command.footer(HelpFooter);
  return [o]() { return Run(*o); };
}

}  // namespace kvhost::cli
