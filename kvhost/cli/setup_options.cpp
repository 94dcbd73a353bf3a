// The setup options' declarations, their checks, and the preset they make.
#include "kvhost/cli/setup_options.h"

#include <CLI/CLI.hpp>
#include <charconv>

#include "kvhost/core/text.h"
#include "kvhost/media/sequence.h"

namespace kvhost::cli {

// Turns the command line's setup options into one preset applied to a running session. Parsing
// stores most values as plain text in the caller's SetupOptions, where an empty string means the
// option was not given. CheckSetupOptions then tests what needs no plug-in, and ApplySetup layers
// the options over a preset file and hands the result to the session. ApplySetup does not repeat
// the thread range test, so the check has to come first.
void AddSetupOptions(CLI::App& command, SetupOptions& o) {
  command
      .add_option("--set", o.sets,
                  "a control's value, or a key: Size=120, \"Blending Mode=Hue\", "
                  "\"Center@0=100,100\", \"Magnification@48~inout=400\"")
      ->type_name("NAME[@FRAME[~EASE]]=VALUE");
  command
      .add_option("--frames", o.frames,
                  "frames to render: 1-120, 5, 1-9x2, 1-3,10 (a sequence's default: every "
                  "frame on disk; a video's: all of it, else ascending frame indexes; a "
                  "still's: 0)")
      ->type_name("LIST");
  command
      .add_option("--downsample", o.downsample,
                  "render at reduced resolution: 1/2, or per axis 1/2x1/4 (x then y)")
      ->type_name("1/N|1/Nx1/M");
  // The callback runs during the parse, after this function has returned, so it keeps the address
  // of the caller's struct. The flag tells a typed --threads 0 from the default 0, which lets the
  // former replace a preset's thread count.
  SetupOptions* options = &o;
  command
      .add_option("--threads", o.threads,
                  "threads of the pixel passes, and of reading (a third) and writing (half) "
                  "frames: 4 (default 0: all cores)")
      ->type_name("N")
      ->each([options](const std::string&) { options->threadsGiven = true; });
  command
      .add_option("--pixel-order", o.pixelOrder,
                  "how the pixel passes visit the pixels: auto (default: in raster order on one "
                  "thread for Scaling=Scatter, whose noise follows the order, so that the same "
                  "command gives the same file), raster (always so, for a plug-in kvhost does "
                  "not know), any (always on all threads: Scatter's noise then differs run to "
                  "run)")
      ->type_name("auto|raster|any");
  command
      .add_option("--ease", o.ease,
                  "the way between keys that name none: linear (default), in, out, inout, hold")
      ->type_name("EASE");
  command
      .add_option("--fps", o.fps,
                  "frame rate of a video made from a still or a sequence: 24 (default), "
                  "30000/1001; a video keeps its own")
      ->type_name("RATE");
  command.add_option("--preset", o.preset, "read a setup from a JSON preset: --preset soft.json")
      ->type_name("FILE");
}

void AddEncodeOptions(CLI::App& command, media::EncodeOptions& o) {
  command
      .add_option("--codec", o.codec,
                  "a video output's encoder instead of the extension's (render's help lists them "
                  "under Video): "
                  "libx264, libx265, libvpx-vp9, prores_ks, ffv1, ...")
      ->type_name("ENCODER");
  command
      .add_option("--crf", o.crf,
                  "a video's constant-rate quality for x264, x265, VP9 or AV1: 0 (lossless) to "
                  "51 or 63, lower is better (default 16 for H.264, 12 for VP9)")
      ->type_name("N")
      ->check(CLI::Range(0, 63));
}

std::string CheckSetupOptions(const SetupOptions& o, int32_t& rateNum, int32_t& rateDen) {
  if (o.threadsGiven && (o.threads < 0 || o.threads > 1024))
    return "--threads " + std::to_string(o.threads) + ": expected 0 (all cores) to 1024";
  // Without --fps the rate is 24/1. When the text cannot be read, both outputs keep the values the
  // caller passed in.
  if (o.fps.empty()) {
    rateNum = 24;
    rateDen = 1;
    return {};
  }
  int64_t num = 0, den = 0;
  if (!ParseFrameRate(o.fps, 1000000, num, den))
    return "--fps " + o.fps + ": expected frames per second, such as 24 or 30000/1001";
  // The rate stays a fraction, so 30000/1001 is carried on without rounding.
  rateNum = static_cast<int32_t>(num);
  rateDen = static_cast<int32_t>(den);
  return {};
}

std::string ApplySetup(const SetupOptions& o, engine::Session& session, engine::Preset& preset) {
  if (!o.preset.empty())
    if (std::string e = engine::LoadPreset(o.preset, preset); !e.empty()) return e;
  // The command line's settings are gathered apart from the preset's and laid over them in one
  // step below.
  engine::Animation given(session.Lookup());
  if (!o.ease.empty()) {
    const auto ease = engine::ParseEase(o.ease);
    if (!ease) return "--ease " + o.ease + ": use linear, in, out, inout or hold";
    // Set before any --set is added, so it is in place for keys without ~EASE wherever --ease
    // stood on the command line.
    given.SetDefaultEase(*ease);
  }
  for (const std::string& set : o.sets)
    if (std::string e = given.AddSetting(set); !e.empty()) return e;
  preset.animation.OverrideWith(given);
  // An option that was not given leaves the preset's value alone. Threads need their own flag here
  // because 0 is a valid choice.
  if (!o.frames.empty()) preset.frames = o.frames;
  if (!o.downsample.empty()) preset.downsample = o.downsample;
  if (o.threadsGiven) preset.threads = o.threads;
  if (!o.pixelOrder.empty()) preset.pixelOrder = o.pixelOrder;
  // The session gets the preset only once it is fully merged. The frame list parsed afterwards is
  // thrown away: it is read just to report a bad one, named as --frames when that was given and
  // otherwise by the preset file, as in soft.json: "frames".
  if (std::string e = session.Apply(preset); !e.empty()) return e;
  // A preset holds only what a later --preset takes back.
  if (std::vector<int64_t> frames; !preset.frames.empty())
    if (std::string e = media::ParseFrames(
            preset.frames, frames, o.frames.empty() ? o.preset + ": \"frames\"" : "--frames");
        !e.empty())
      return e;
  return {};
}

}  // namespace kvhost::cli
