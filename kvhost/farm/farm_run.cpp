// The farm run: the work folder, the job's checks, submission, the check of every frame and the
// assembly.
#include "kvhost/farm/farm_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"
#include "kvhost/farm/assemble.h"
#include "kvhost/farm/chunk_starts.h"
#include "kvhost/farm/chunks.h"
#include "kvhost/farm/job_script.h"
#include "kvhost/farm/slurm.h"
#include "kvhost/jobs/render_job.h"
#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"
#include "kvhost/media/written_frames.h"
#include "kvhost/process/interrupt.h"

namespace kvhost::farm {

namespace fs = std::filesystem;

namespace {

// Works on the text of the path, so "a/../b" becomes "b" under the current folder without
// following links. If the current folder cannot be had, the path comes back as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// What the folder's own files may hold: a description, a setup, a task's log.
constexpr size_t MostFileBytes = size_t{16} << 20;

// The last line a task's log holds: kvhost's own line on why it stopped, as a rule. Shown with
// its control characters written out, since a log holds what any program printed.
std::string LastLogLine(const std::string& path) {
  std::string text;
  if (std::string e = ReadRegularFile(path, MostFileBytes, text, "a log", Links::Refuse);
      !e.empty())
    return e.find("no such file") != std::string::npos ? std::string() : "(" + e + ")";
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
  const size_t nl = text.find_last_of("\r\n");
  return PrintableText(nl == std::string::npos ? text : text.substr(nl + 1));
}

// What stands at a name in the folder, links not followed.
fs::file_type TypeAt(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Settles where the run keeps its files, from --work or from the output's name. The folder is
// checked here because its logs path goes unquoted into an #SBATCH line of the job script.
std::string WorkFolder(const FarmOptions& o, std::string& folder) {
  if (!o.work.empty()) {
    folder = Absolute(o.work);
  } else {
    // Traced for out/shot_%04d.png: the cut falls at the "%", leaving "shot_", the loop below
    // drops the "_", and the folder is out/shot.farm. A name that starts with its frame field,
    // such as %04d.png, leaves nothing and gives kvhost.farm.
    const fs::path out(Absolute(o.output));
    std::string name = out.filename().string();
    // The name without its frame field and extension: out.mp4 -> out, f.%04d.png -> f.
    name = name.substr(0, std::min(name.find_first_of("%#"), name.rfind('.')));
    while (!name.empty() && std::string("._- ").find(name.back()) != std::string::npos)
      name.pop_back();
    folder =
        (out.parent_path() / ((name.empty() ? std::string("kvhost") : name) + ".farm")).string();
  }
  return CheckScriptPath(folder, "the work folder");
}

FarmOutcome RunFarm(const FarmOptions& o, engine::Session& session, const engine::Preset& preset) {
  FarmOutcome out;
  auto fail = [&out](std::string e) {
    out.error = std::move(e);
    if (process::InterruptSignal() != 0) out.signal = process::InterruptSignal();
    return out;
  };
  auto note = [&o](const std::string& line) {
    if (o.note) o.note(line);
  };
  if (o.chunkSize < 1) return fail("--chunk-size: expected a number of frames, 1 or more");
  // Every one of them reaches the job script, the tasks' logs and the lines printed here.
  for (const auto& [text, what] : {std::pair{&o.kvhost, "kvhost's own path"},
                                   {&o.plugin, "the plug-in"},
                                   {&o.input, "-i"},
                                   {&o.output, "-o"},
                                   {&o.work, "--work"}})
    if (std::string e = CheckNoControlCharacters(*text, what); !e.empty()) return fail(e);
  for (const std::string& option : o.sbatch)
    if (std::string e = CheckSbatchOption(option); !e.empty()) return fail(e);
  const media::MediaKind outKind = media::MediaKindOf(o.output);
  const bool videoOut = outKind == media::MediaKind::Video;
  if (outKind == media::MediaKind::Still)
    return fail(o.output +
                ": a farm writes a video or a numbered sequence (out/frame.%04d.png); one "
                "image needs no farm");
  if (!videoOut && (!o.encode.codec.empty() || o.encode.crf >= 0))
    return fail("--codec and --crf choose a video's encoder; " + o.output +
                " is a sequence of images");
  std::string work;
  if (std::string e = WorkFolder(o, work); !e.empty()) return fail(e);
  const std::string plugin = Absolute(o.plugin), input = Absolute(o.input);
  const std::string output = Absolute(o.output);
  // TIFF: lossless with straight alpha, and quick to write and read.
  const std::string framesPattern = videoOut ? work + "/frames/frame.%06d.tif" : output;
  const std::string setupFile = work + "/setup.json";
  const std::string script = work + "/job.sh", logs = work + "/logs";

  // The checks render makes, for the output (its folder there, no input overwritten); the input
  // read and a size stated by the plug-in; all before the work folder is made.
  jobs::RenderPaths paths;
  paths.input = input;
  paths.output = output;
  paths.frames = preset.frames;
  jobs::RenderJob outputJob(paths);
  if (std::string e = outputJob.Check(); !e.empty()) return fail(e);
  std::vector<int64_t> frames;
  if (std::string e = outputJob.AllFrames(frames); !e.empty()) return fail(e);
  if (frames.empty()) return fail(input + ": no frames to render");
  const media::Clip* inputClip = nullptr;
  if (std::string e = outputJob.Input(inputClip); !e.empty()) return fail(e);
  const media::InputSizeFn sizes = media::InputSizesOf(*inputClip);
  media::WrittenFrames written(session, sizes);
  int32_t firstWidth = 0, firstHeight = 0;
  if (std::string e = written.ExpectedSize(frames.front(), firstWidth, firstHeight); !e.empty())
    return fail(e);
  const std::vector<std::vector<int64_t>> chunks = SplitIntoChunks(frames, o.chunkSize);
  std::vector<std::string> chunkFrames;
  for (const auto& c : chunks) chunkFrames.push_back(FramesText(c));

  // The work folder and its folders are kvhost's own: made and opened with no link followed,
  // and everything of its own read and written through them, so that nothing placed in them
  // leads a write (or a task's) elsewhere.
  std::error_code ec;
  fs::create_directories(fs::path(work).parent_path(), ec);
  HeldFolder workDir, logsDir, framesDir;
  if (std::string e = workDir.Open(work, true); !e.empty()) return fail(e + " (the work folder)");
  if (std::string e = logsDir.Open(workDir.PathOf("logs"), true); !e.empty())
    return fail(workDir.Shown(e));
  if (videoOut)
    if (std::string e = framesDir.Open(workDir.PathOf("frames"), true); !e.empty())
      return fail(workDir.Shown(e));
  auto shown = [&](std::string text) { return workDir.Shown(framesDir.Shown(std::move(text))); };
  const std::string ownFarm = workDir.PathOf("farm.json"), ownSetup = workDir.PathOf("setup.json");
  const std::string ownScript = workDir.PathOf("job.sh");

  // An earlier run's folder is carried on only when asked, and only for the same render.
  const bool earlier = TypeAt(ownFarm) != fs::file_type::not_found;
  if (earlier && !o.resume)
    return fail(work +
                ": holds a farm from an earlier run; add --resume to complete it, or remove "
                "the folder");
  if (videoOut) {
    paths.output = framesPattern;
    paths.links = Links::Refuse;
    jobs::RenderJob chunkJob(paths);
    if (std::string e = chunkJob.Check(); !e.empty()) return fail(e);
  }
  media::FramePattern pattern;
  if (std::string e = pattern.Parse(videoOut ? framesDir.Anchor() + "/frame.%06d.tif" : output);
      !e.empty())
    return fail(shown(e));

  // What the folder renders, the setup included, so that a resumed run renders the same.
  const Links own = Links::Refuse;
  const std::string setupText = engine::PresetText(preset);
  const nlohmann::json setup = nlohmann::json::parse(setupText, nullptr, false);
  const nlohmann::json identity = {{"kvhostFarm", 1},  {"plugin", plugin}, {"input", input},
                                   {"output", output}, {"setup", setup},   {"chunks", chunkFrames}};
  const std::string identityText = identity.dump(2) + "\n";
  if (earlier) {
    std::string recorded, tasksRead;
    if (std::string e =
            ReadRegularFile(ownFarm, MostFileBytes, recorded, "the farm's description", own);
        !e.empty())
      return fail(shown(e));
    if (recorded != identityText)
      return fail(work +
                  ": holds a farm of another render (plug-in, input, output, setup or chunks "
                  "differ); remove it or name another --work");
    // The tasks render with setup.json: it must still be the setup the folder recorded.
    if (std::string e =
            ReadRegularFile(ownSetup, MostFileBytes, tasksRead, "the farm's setup", own);
        !e.empty())
      return fail(shown(e));
    if (nlohmann::json::parse(tasksRead, nullptr, false) != setup)
      return fail(work + "/setup.json: differs from the setup the farm recorded in farm.json " +
                  "(edited since?), so its tasks would render another setup; remove the folder " +
                  "and run again");
    const fs::file_type script = TypeAt(ownScript);
    if (script != fs::file_type::regular && script != fs::file_type::not_found)
      return fail(work + "/job.sh: is not a regular file; remove the folder and run again");
  } else {
    // The tasks keep what they find, so a new farm starts from no frames at all.
    const auto there = std::count_if(frames.begin(), frames.end(), [&](int64_t f) {
      return TypeAt(pattern.PathOf(f)) != fs::file_type::not_found;
    });
    if (there > 0)
      return fail(framesPattern + ": " + Plural(static_cast<size_t>(there), "frame", "frames") +
                  " of this job already on disk; add --resume to keep the complete ones, or " +
                  "remove them");
    if (std::string e = WriteWholeFile(ownSetup, setupText, "the setup", own); !e.empty())
      return fail(shown(e));
    if (std::string e = WriteWholeFile(ownFarm, identityText, "the farm's description", own);
        !e.empty())
      return fail(shown(e));
  }
  // The work folder holds only what its tasks wrote: a link or anything else that is not a
  // plain file where a frame goes is never read, nor written through. Looked for again once
  // the tasks are done, before any frame is read.
  auto strayFrame = [&]() -> std::string {
    if (!videoOut) return {};
    for (int64_t f : frames) {
      const fs::file_type type = TypeAt(pattern.PathOf(f));
      if (type != fs::file_type::regular && type != fs::file_type::not_found)
        return shown(pattern.PathOf(f)) + ": " +
               (type == fs::file_type::symlink ? "is a symbolic link" : "is not a file") +
               "; the work folder holds only the frames its tasks wrote, so nothing is read " +
               "or rendered through it: remove it and run again";
    }
    return {};
  };
  if (std::string e = strayFrame(); !e.empty()) return fail(e);

  // The job script: written once and kept after, a person's edits with it.
  if (TypeAt(ownScript) == fs::file_type::not_found) {
    JobScript job;
    job.kvhost = o.kvhost;
    job.plugin = plugin;
    job.setup = setupFile;
    job.input = input;
    job.frames = framesPattern;
    job.logs = logs;
    job.chunks = chunkFrames;
    job.cpusPerTask = o.cpusPerTask > 0 ? o.cpusPerTask : std::max(preset.threads, 1);
    job.ownFrames = videoOut;
    if (std::string e = WriteWholeFile(ownScript, JobScriptText(job), "the job script", own);
        !e.empty())
      return fail(shown(e));
    fs::permissions(ownScript,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }

  using Look = media::WrittenFrames::Look;
  auto firstBadFrame = [&](size_t chunk, Look look) -> std::string {
    for (int64_t f : chunks[chunk]) {
      const std::string e = written.CheckImage(pattern.PathOf(f), f, look);
      if (!e.empty()) return "frame " + std::to_string(f) + ": " + shown(e);
    }
    return {};
  };
  Submission submission;
  submission.script = script;
  submission.tasksAtOnce = o.tasksAtOnce;
  submission.extra = o.sbatch;
  // Resuming, each frame is decoded whole, so that no damage goes unseen.
  for (size_t i = 0; i < chunks.size(); ++i)
    if (!earlier || !firstBadFrame(i, Look::Whole).empty())
      submission.tasks.push_back(static_cast<int64_t>(i));

  const std::string layout =
      Plural(chunks.size(), "chunk", "chunks") + " of " + std::to_string(o.chunkSize) + " frames";
  if (o.scriptOnly) {
    std::string command = "sbatch --array=" + ArrayText(submission.tasks);
    if (o.tasksAtOnce > 0) command += "%" + std::to_string(o.tasksAtOnce);
    for (const std::string& a : o.sbatch) command += " " + ShellQuoted(a);
    out.summary =
        "wrote " + script + " (" + layout + "); " +
        (submission.tasks.empty() ? std::string("every chunk is complete")
                                  : "submit it with: " + command + " " + ShellQuoted(script)) +
        "; then run this command again with --resume to check every frame" +
        (videoOut ? " and assemble " + output : std::string());
    return out;
  }

  const auto started = std::chrono::steady_clock::now();
  std::string jobId;
  int taskStatus = 0;
  if (!submission.tasks.empty()) {
    const SubmitOutcome s = SubmitAndWait(submission, [&](const std::string& id) {
      note("job " + id + ": " + Plural(submission.tasks.size(), "task", "tasks") + " for " +
           layout + "; logs in " + logs);
    });
    if (s.signal != 0) {
      out.signal = s.signal;
      out.error = "interrupted" +
                  (s.jobId.empty() ? std::string() : ": job " + s.jobId + " cancelled") +
                  "; the same command with --resume renders what is missing";
      return out;
    }
    if (!s.error.empty()) return fail(s.error);
    jobId = s.jobId;
    taskStatus = s.status;
  } else {
    note("every chunk was already complete");
  }
  const double renderSeconds = Since(started);

  if (std::string e = strayFrame(); !e.empty()) return fail(e);
  // Every frame, whatever the tasks said: there, a regular file, its header declaring the size
  // it renders at, long enough for its pixels. The tasks wrote each whole or not at all and
  // decoded each they kept; the assembly decodes each again, and fails on one that does not.
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string bad = firstBadFrame(i, Look::Header);
    if (bad.empty()) continue;
    const std::string log = logs + "/chunk-" + std::to_string(i) + ".log";
    const std::string last = LastLogLine(log);
    out.failedChunks.push_back("chunk " + std::to_string(i) + " (frames " + chunkFrames[i] +
                               ") is not complete: " + bad + "; log " + log +
                               (last.empty() ? std::string(" (empty)") : ": " + last));
  }
  if (!out.failedChunks.empty())
    return fail(std::to_string(out.failedChunks.size()) + " of " +
                Plural(chunks.size(), "chunk", "chunks") + " not complete, so " +
                (videoOut ? output + " was not assembled" : "not done") +
                "; the same command with --resume renders what is missing");
  if (taskStatus != 0 && o.warn)
    o.warn("job " + jobId + ": a task ended with exit status " + std::to_string(taskStatus) +
           " although every frame is complete; see the logs in " + logs);

  // Complete frames of a chunk that read its source from elsewhere are still the wrong frames.
  std::string checked;
  if (inputClip->kind == media::MediaKind::Video) {
    const auto checking = std::chrono::steady_clock::now();
    if (std::string e = CheckChunkStarts(inputClip->video, chunks, chunkFrames); !e.empty())
      return fail(e + "; " +
                  (videoOut ? output + " was not assembled"
                            : std::string("its frames are not those of a render in one process")));
    checked = ", " + Seconds(Since(checking)) + " checking where the chunks start";
  }

  const std::string from = Plural(frames.size(), "frame", "frames") + " in " +
                           Plural(chunks.size(), "chunk", "chunks") +
                           (jobId.empty() ? std::string() : " (job " + jobId + ")");
  if (!videoOut) {
    out.summary = "every frame of " + output + " is complete: " + from + ", " +
                  Seconds(renderSeconds) + " on the cluster" + checked;
    return out;
  }

  // The output as a whole render writes it: at the source's rate, each frame held for its slots,
  // in the one layer of resized frames, with the sound under its frames.
  Assembly assembly;
  assembly.frames = pattern;
  assembly.ffmpegFrames = framesPattern;
  assembly.numbers = frames;
  assembly.output = output;
  assembly.rateNum = o.rateNum;
  assembly.rateDen = o.rateDen;
  assembly.encode = o.encode;
  bool oneSize = true;
  for (int64_t f : frames) {
    int32_t inWidth = 0, inHeight = 0;
    FrameLayout layout;
    if (std::string e = sizes(f, inWidth, inHeight); !e.empty()) return fail(e);
    if (std::string e = session.PrepareLayout(f, inWidth, inHeight, layout); !e.empty())
      return fail("frame " + std::to_string(f) + ": " + e);
    assembly.layouts.push_back(layout);
    if (assembly.width == 0) {
      assembly.width = layout.width;
      assembly.height = layout.height;
    }
    oneSize = oneSize && layout.width == assembly.width && layout.height == assembly.height;
  }
  if (!oneSize) assembly.width = assembly.height = 0;
  {
    int32_t layerWidth = 0, layerHeight = 0;
    if (std::string e = sizes(frames.front(), layerWidth, layerHeight); !e.empty()) return fail(e);
    if (std::string e =
            jobs::VideoCanvas(session, frames, layerWidth, layerHeight, assembly.canvas);
        !e.empty())
      return fail(e);
  }
  if (inputClip->kind == media::MediaKind::Video) {
    const media::VideoClip& clip = inputClip->video;
    const media::VideoInfo& info = clip.info;
    assembly.rateNum = info.rateNum;
    assembly.rateDen = info.rateDen;
    assembly.slots = clip.slots;
    if (info.hasAudio) {
      assembly.audioFrom = input;
      assembly.audioCodec = info.audioCodec;
      if (!media::SoundUnderFrames(clip, frames, assembly.audioSpan)) {
        assembly.audioFrom.clear();
        if (o.warn) o.warn("the frames are not one range, so " + output + " has no sound");
      }
    }
  }
  note("assembling " + output);
  const auto assembling = std::chrono::steady_clock::now();
  if (std::string e = Assemble(assembly); !e.empty()) return fail(e);
  out.summary = "wrote " + output + ": " + from + ", " + Seconds(renderSeconds) +
                " on the cluster" + checked + ", " + Seconds(Since(assembling)) +
                " assembling; the frames stay in " + work + "/frames";
  return out;
}

}  // namespace kvhost::farm
