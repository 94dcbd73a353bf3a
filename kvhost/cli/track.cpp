// kvhost track: the options, messages and help of the track subcommand. The tracking is
// kvhost/track/track_job, the keys and the CSV kvhost/track/track_keys; this file only joins
// them to the command line. Linux only, like the video layer it stands on.
#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "kvhost/cli/subcommands.h"
#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"
#include "kvhost/engine/preset.h"
#include "kvhost/media/image_io.h"
#include "kvhost/media/sequence.h"
#include "kvhost/process/progress.h"
#include "kvhost/track/track_job.h"
#include "kvhost/track/track_keys.h"

namespace kvhost::cli {

namespace {

// Makes a preset of keys that follow a point, either by tracking a clip or from a CSV of
// positions. SetupTrack binds the command line to one Options object, and Run checks the values
// before any frame is read. Run then goes to FromCsv or calls track::RunTrack, and both ways meet
// in WriteOutputs, which shapes the track and saves it. After tracking, Run reports cuts and
// losses and picks the exit status from them.
struct Options {
  std::string input;
  // These stay text until Run parses them: empty means not given, which is how Run finds a missing
  // option and FromCsv refuses one that does not belong.
  std::string at;
  std::string point;
  std::string box;
  std::string frames;
  std::string offset;
  int32_t smooth = 1;
  std::string preset;
  bool hold = false;
  double minConfidence = 0.4;
  std::string output;
  std::string csv;
  std::string fromCsv;
  std::string outside = "hold";
  bool acrossCuts = false;
  bool quiet = false;
};

// Shown as the footer of the command's help. The defaults and rules in it are plain text, so a
// change to Options or to the checks in Run has to be repeated here.
constexpr const char* Examples = R"(Examples:
  kvhost track clip.mp4 --at 0 --point 640,360 -o follow.json
  kvhost render Vizorel.kvx -i clip.mp4 -o followed.mp4 --preset follow.json
  kvhost track shots/frame.%04d.png --at 1040 --point 812.5,300 --box 96x80 --frames 1001-1200 \
      --smooth 5 --offset 0,-40 --preset soft.json --csv follow.csv -o follow.json
  kvhost track --from-csv elsewhere.csv --preset soft.json --smooth 3 -o follow.json

The point is in pixels of the full-resolution frame, as Center takes it (pixel 0 spans 0 to 1),
on frame FRAME: a video's frame index from 0 or a sequence's file number. The box around it
(default 64x64) is what is followed, forwards to the end of the range and backwards to its
start. The preset holds the base preset's controls (if given) and one Center key per frame;
`kvhost render ... --preset TRACK.json` renders the lens following the point.
Each frame has a confidence from 0 to 1. When it falls below --min-confidence the target is
lost: the track stops there, the keys up to the last good frame are written, one line names the
frame and the exit status is 1. --hold instead keeps the last good place while the target is
lost and goes on; it is found again only near that place, with the size and look it had.
A shot cut (a frame unlike the one before it) ends the track there, in either direction, and a
line says so; --across-cuts tracks on over cuts, the target then looked for as if lost.
--outside says what the lens does on the frames before and after the track: hold (stays at the
first and the last key) or off (Opacity keys: 0 outside, and inside the base preset's Opacity,
or 100 where it sets none).
--smooth N averages the positions over N frames centred on each; --offset moves every key.
--csv writes the keys also as "frame,x,y,confidence"; --from-csv makes the preset from such a
file (header and confidence optional) instead of tracking. No output may be an input.
)";

// Takes the range from the first and last entries, so the frames must be in ascending order. A
// single frame 7 reads "frames 7-7", and gaps do not show.
std::string Describe(const std::vector<track::TrackedFrame>& frames) {
  return frames.empty() ? std::string("no frame")
                        : "frames " + std::to_string(frames.front().frame) + "-" +
                              std::to_string(frames.back().frame);
}

// Where a write to `path` would land, for comparing names of files that need not exist yet.
std::filesystem::path Landing(const std::string& path) {
  // Starts as the path itself, so there is a usable name even if the call below leaves it
  // unchanged.
  std::string target = path;
  ResolveOutputTarget(path, target);
  std::error_code ec;
  // Resolves links in the part of the path that exists and tidies the rest as text, so the file
  // itself may be absent. On an error the name is compared by its text alone.
  const std::filesystem::path full = std::filesystem::weakly_canonical(target, ec);
  return ec ? std::filesystem::path(target).lexically_normal() : full;
}

// One line when an output would overwrite an input or the other output, else empty.
std::string OutputsApart(const Options& o) {
  const std::pair<const char*, const std::string*> outputs[] = {{"-o", &o.output},
                                                                {"--csv", &o.csv}};
  const std::pair<const char*, const std::string*> inputs[] = {
      {"INPUT", &o.input}, {"--preset", &o.preset}, {"--from-csv", &o.fromCsv}};
  // Either test is enough to call two names one file; the second compares paths and so also works
  // for an output not written yet.
  auto same = [](const std::string& a, const std::string& b) {
    return SameFile(a, b) || Landing(a) == Landing(b);
  };
  for (const auto& [option, path] : outputs) {
    // An option that was not given has no file to clash with, so empty names are skipped here and
    // among the inputs. A clash reads, for example, "--csv a.csv is the --from-csv file; name
    // another file".
    if (path->empty()) continue;
    for (const auto& [from, input] : inputs)
      if (!input->empty() && same(*path, *input))
        return std::string(option) + " " + *path + " is the " +
               (std::string(from) == "INPUT" ? std::string("input") : from + std::string(" file")) +
               "; name another file";
  }
  // The -o name is known to be non-empty here, because Run refuses a missing one before calling
  // this.
  if (!o.csv.empty() && same(o.output, o.csv))
    return "-o and --csv name one file, " + o.csv + "; name two";
  return {};
}

// The track, shaped and with the base preset's controls, into the output files.
std::string WriteOutputs(const Options& o, const track::TrackShape& shape,
                         const std::vector<track::TrackedFrame>& tracked) {
  // No plug-in runs in this command, so the preset takes its control kinds from the tracking code
  // rather than from a session.
  engine::Preset preset(track::TrackControlKinds());
  if (!o.preset.empty())
    if (std::string e = engine::LoadPreset(o.preset, preset); !e.empty()) return e;
  // Shaped once and used for both files, so the CSV holds the same smoothed and moved positions as
  // the preset.
  const std::vector<track::TrackedFrame> keys = track::ShapeTrack(tracked, shape);
  // The result of ParseOutside is dereferenced without a test, which relies on Run having refused
  // any text it cannot parse. A new caller of WriteOutputs must make that check first.
  if (std::string e = track::PutTrackInPreset(keys, preset, *track::ParseOutside(o.outside));
      !e.empty())
    return e;
  // The preset is saved before the CSV, so if the CSV fails, the preset is already on disk
  // although an error is returned.
  if (std::string e = engine::SavePreset(o.output, preset); !e.empty()) return e;
  if (!o.csv.empty())
    if (std::string e = track::WriteTrackCsv(o.csv, keys); !e.empty()) return e;
  return {};
}

int FromCsv(const Options& o, const track::TrackShape& shape) {
  // Tracking options are refused rather than ignored, so nobody takes the preset for the result of
  // a track over INPUT.
  if (!o.input.empty() || !o.at.empty() || !o.point.empty() || !o.box.empty() ||
      !o.frames.empty() || o.hold || o.acrossCuts)
    return Fail(
        "--from-csv makes the preset from the file alone; drop INPUT, --at, --point, "
        "--box, --frames, --hold and --across-cuts");
  std::vector<track::TrackedFrame> frames;
  if (std::string e = track::ReadTrackCsv(o.fromCsv, frames); !e.empty()) return Fail(e);
  if (std::string e = WriteOutputs(o, shape, frames); !e.empty()) return Fail(e);
  if (!o.quiet)
    std::printf("kvhost track: %zu keys (%s) from %s into %s\n", frames.size(),
                Describe(frames).c_str(), o.fromCsv.c_str(), o.output.c_str());
  return 0;
}

// Returns 0 on success and 1 after a failure. The option checks come before the tracking, so a
// mistyped value is reported at once and not after a long run.
int Run(const Options& o) {
  if (o.output.empty()) return Fail("track needs -o TRACK.json");
  if (o.smooth < 1 || o.smooth > track::MaxSmooth)
    return Fail("--smooth: expected 1 to " + std::to_string(track::MaxSmooth) + " frames");
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(o.minConfidence >= 0 && o.minConfidence <= 1))
    return Fail("--min-confidence: expected a number from 0 to 1");
  track::TrackShape shape;
  shape.smooth = o.smooth;
  if (!o.offset.empty() && !ParsePair(o.offset, ',', shape.offsetX, shape.offsetY))
    return Fail("--offset " + o.offset + ": expected DX,DY in pixels, such as 0,-40");
  // Only tested here; WriteOutputs parses the text again and depends on this check.
  if (!track::ParseOutside(o.outside))
    return Fail("--outside " + o.outside + ": expected hold or off");
  if (std::string e = OutputsApart(o); !e.empty()) return Fail(e);
  // Branches off after the checks of -o, --smooth, --offset, --outside and the file names, which
  // hold for both ways of making a preset.
  if (!o.fromCsv.empty()) return FromCsv(o, shape);
  if (o.input.empty() || o.at.empty() || o.point.empty())
    return Fail("track needs INPUT, --at FRAME and --point X,Y (or --from-csv FILE)");

  track::TrackRequest request;
  request.input = o.input;
  request.hold = o.hold;
  request.lossThreshold = o.minConfidence;
  request.acrossCuts = o.acrossCuts;
  if (!ParseWhole(o.at, request.at) || request.at < 0)
    return Fail("--at " + o.at + ": expected a frame number from 0");
  if (!ParsePair(o.point, ',', request.x, request.y))
    return Fail("--point " + o.point + ": expected X,Y in pixels, such as 640,360");
  if (!o.box.empty()) {
    double w = 0, h = 0;
    // 64.5x64 fails the whole-pixel test and 7x64 the lower limit. NaN is refused because it
    // differs from its own floor, and infinity by the upper limit, so the casts below get ordinary
    // whole numbers.
    if (!ParsePair(o.box, 'x', w, h) || w != std::floor(w) || h != std::floor(h) || w < 8 ||
        h < 8 || w > media::MaxImageSide || h > media::MaxImageSide)
      return Fail("--box " + o.box + ": expected WxH in whole pixels from 8, such as 64x64");
    // Set only when --box was given; otherwise the request keeps the size it was created with.
    request.boxWidth = static_cast<int32_t>(w);
    request.boxHeight = static_cast<int32_t>(h);
  }
  if (!o.frames.empty() && !media::ParseFrameRange(o.frames, request.first, request.last).empty())
    return Fail("--frames " + o.frames + ": expected a range FIRST-LAST, such as 0-299");

  // Made on the first progress call, because the total is not known before it. With --quiet no
  // hook is set, and the pointer stays null.
  std::unique_ptr<process::ProgressBar> bar;
  int64_t shown = 0;
  track::TrackHooks hooks;
  if (!o.quiet) {
    // The hook is told how many frames are done in total, while the bar moves one step at a time,
    // so the loop makes up the difference: with shown at 3 and done at 5 it advances twice. It
    // refers to bar and shown in this function, which therefore must outlive the tracking.
    hooks.progress = [&](int64_t done, int64_t total) {
      if (!bar) bar = std::make_unique<process::ProgressBar>(total);
      for (; shown < done; ++shown) bar->Advance();
    };
  }
  const auto start = std::chrono::steady_clock::now();
  track::TrackResult result;
  if (std::string e = track::RunTrack(request, hooks, result); !e.empty()) return Fail(e);
  if (bar) bar->Finish();
  // Covers the tracking alone, not the writing of the files, and uses the steady clock so that a
  // change of the system time cannot distort it.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Written before any loss is reported, so a track that ended early still leaves its keys on disk
  // even though the status is then 1.
  if (std::string e = WriteOutputs(o, shape, result.frames); !e.empty()) return Fail(e);

  // The frame the target was lost at counts too, though it has no key.
  const double lowest = result.lowestConfidence;
  size_t held = 0;
  for (const track::TrackedFrame& f : result.frames) held += f.held ? 1 : 0;
  if (!o.quiet) {
    // 120 frames read in 4 s show as 30 fps; a time of zero shows 0 instead of dividing by it.
    std::printf(
        "kvhost track: %zu keys (%s) into %s; %lld frames read in %.2f s (%.0f fps); "
        "lowest confidence %s\n",
        result.frames.size(), Describe(result.frames).c_str(), o.output.c_str(),
        static_cast<long long>(result.framesRead), seconds,
        seconds > 0 ? static_cast<double>(result.framesRead) / seconds : 0.0,
        track::FormatCoordinate(lowest).c_str());
  }
  auto lossText = [&](const char* way, int64_t frame) {
    return std::string(way) + " at frame " + std::to_string(frame);
  };
  // A cut ends the shot, not the tracking's success: it is said, and the status stays.
  if ((result.cutBackwards || result.cutForwards) && !o.quiet && !result.frames.empty()) {
    // With cuts at 40 backwards and 200 forwards, the line ends "(another shot ends at frame 40,
    // another starts at frame 200)".
    std::string other;
    if (result.cutBackwards) other = "ends at frame " + std::to_string(*result.cutBackwards);
    if (result.cutForwards)
      other += (other.empty() ? "starts at frame " : ", another starts at frame ") +
               std::to_string(*result.cutForwards);
    std::printf("kvhost track: the track keeps to its shot, %s (another shot %s)\n",
                Describe(result.frames).c_str(), other.c_str());
  }
  // Doubles as the sign of a loss: it stays empty when neither direction lost the target. With
  // both it reads, for example, "backwards at frame 12 and forwards at frame 340".
  std::string lost;
  if (result.lostBackwards) lost = lossText("backwards", *result.lostBackwards);
  if (result.lostForwards)
    lost += (lost.empty() ? "" : " and ") + lossText("forwards", *result.lostForwards);
  if (lost.empty()) return 0;
  // With --hold a loss is only a warning and the status stays 0, but the warning is printed even
  // with --quiet.
  if (o.hold) {
    Warn("the target was lost " + lost + "; the last good place is held on " +
         std::to_string(held) + " frames");
    return 0;
  }
  return Fail("lost the target " + lost + " (confidence under " +
              track::FormatCoordinate(o.minConfidence) + "); keys written for " +
              Describe(result.frames));
}

}  // namespace

// The options are shared with the returned function because it runs after this one has returned.
// The bindings refer to fields of that object without owning it, so the returned function has to
// be kept until parsing is done. No option is marked required, since --from-csv works without
// INPUT, --at and --point; Run decides what is missing.
std::function<int()> SetupTrack(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("INPUT", o->input,
                     "a video (clip.mp4) or a numbered sequence "
                     "(shots/frame.%04d.png)");
  command.add_option("--at", o->at, "the frame the point is given on: 0")->type_name("FRAME");
  command.add_option("--point", o->point, "the point to follow on that frame, in pixels: 640,360")
      ->type_name("X,Y");
  command.add_option("--box", o->box, "the region followed around the point (default 64x64)")
      ->type_name("WxH");
  command
      .add_option("--frames", o->frames,
                  "the frames to track over, FIRST-LAST (default: all of the video or sequence)")
      ->type_name("RANGE");
  command.add_option("--offset", o->offset, "moves every key: 0,-40 puts the lens 40 px above")
      ->type_name("DX,DY");
  command.add_option("--smooth", o->smooth, "averages the positions over N frames (default 1)")
      ->type_name("N");
  command.add_option("--preset", o->preset, "a preset whose controls the output keeps")
      ->type_name("BASE");
  command.add_flag("--hold", o->hold, "on a loss keep the last good place and go on");
  command.add_flag("--across-cuts", o->acrossCuts,
                   "track on over shot cuts rather than end the track at one");
  command
      .add_option("--outside", o->outside,
                  "the lens before and after the track: hold (at the first and last key) or off")
      ->type_name("hold|off");
  command
      .add_option("--min-confidence", o->minConfidence,
                  "below this the target is lost (default 0.4)")
      ->type_name("C");
  command.add_option("-o,--output", o->output, "the preset to write: follow.json")
      ->type_name("TRACK.json");
  command.add_option("--csv", o->csv, "also write the keys as frame,x,y,confidence")
      ->type_name("FILE");
  command.add_option("--from-csv", o->fromCsv, "make the preset from a track in that CSV form")
      ->type_name("FILE");
  command.add_flag("-q,--quiet", o->quiet, "no progress bar and no summary line");
  command.footer(Examples);
  return [o]() { return Run(*o); };
}

}  // namespace kvhost::cli
