// Which source and sink a job's paths name, the checks made before any frame, the run, and
// the one line that tells what it came to.
#include "kvhost/jobs/render_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "kvhost/core/whole_file.h"
#include "kvhost/engine/downsample.h"
#include "kvhost/media/frame_files.h"
#include "kvhost/media/written_frames.h"
#include "kvhost/process/interrupt.h"
#include "kvhost/process/progress.h"

namespace kvhost::jobs {

namespace {

// A file as the system knows it, through any links: two names of one file compare equal.
using FileId = std::pair<dev_t, ino_t>;

// stat follows links, so a link and its target give one id. A path that cannot be read, such as an
// output not written yet, gives nullopt, and Check then has nothing to compare it with.
std::optional<FileId> IdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string SizeText(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Decimal units, one place after the point: 1234567 bytes become 1234.567 KB, then 1.234567 MB,
// shown as "1.2 MB". Below 1000 the count is shown whole.
std::string BytesText(uintmax_t bytes) {
  char text[32];
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  // Stops at the last unit, index 3, so a huge size is shown as many TB and units is never read
  // past its end.
  for (; value >= 1000.0 && unit < 3; ++unit) value /= 1000.0;
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// What one written frame looked like, for the closing line.
struct WrittenFrame {
  int64_t number = 0;
  int32_t inputWidth = 0, inputHeight = 0;  // the layer as rendered (reduced when downsampling)
  FrameLayout layout;
};

// The job's source, stopped by an interrupt or its caller before the next frame is read.
class WatchedSource : public engine::FrameSource {
 public:
  // Holds references, so the inner source and the stop flag must outlive this object.
  WatchedSource(engine::FrameSource& inner, const std::atomic<bool>& stop)
      : inner_(inner), stop_(stop) {}
  int64_t Count() const override { return inner_.Count(); }
  int32_t ConcurrentReads() const override { return inner_.ConcurrentReads(); }
  std::string Read(engine::JobFrame& into, bool& atEnd) override {
    // The signal is tested before the flag, so a job that is both interrupted and cancelled
    // reports "interrupted". Both are looked at before the inner read, which leaves a read already
    // under way to finish.
    if (process::InterruptSignal() != 0) return "interrupted";
    if (stop_) return "cancelled";
    return inner_.Read(into, atEnd);
  }

 private:
  engine::FrameSource& inner_;
  const std::atomic<bool>& stop_;
};

// The job's sink, stopped by an interrupt before the next frame is written; keeps what each
// frame committed was. Frames are written from several threads, and committed in job order.
class WatchedSink : public engine::FrameSink {
 public:
  WatchedSink(engine::FrameSink& inner, engine::Downsample downsample)
      : inner_(inner), downsample_(downsample) {}
  int32_t ConcurrentWrites() const override { return inner_.ConcurrentWrites(); }
  // Commit makes no such test, so a frame already written when the signal comes can still be
  // committed and counted as complete.
  std::string Write(engine::JobFrame& frame) override {
    if (process::InterruptSignal() != 0) return "interrupted";
    return inner_.Write(frame);
  }
  std::string Commit(engine::JobFrame& frame) override {
    // The inner sink commits first and a failure returns at once, so written_ holds only frames
    // that really were committed. The interrupted message in RunUnshown counts on this.
    std::string e = inner_.Commit(frame);
    if (!e.empty()) return e;
    WrittenFrame written;
    written.number = frame.number;
    // The job may have let go of the input by now; its size stays with the frame.
    written.inputWidth = engine::ReducedSide(frame.inputWidth, downsample_.factorX);
    written.inputHeight = engine::ReducedSide(frame.inputHeight, downsample_.factorY);
    written.layout = frame.layout;
    // The pointer form of any_cast gives null instead of throwing when the frame carries something
    // else or nothing. The depth is worked out before the lock is taken, to hold the lock briefly.
    const auto* metadata = std::any_cast<std::shared_ptr<media::ImageMetadata>>(&frame.carried);
    const std::string deep = metadata != nullptr ? media::DeepSamplesOf(*metadata) : std::string();
    const std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(written);
    // The first depth found stays: later frames, even of another depth, do not change what the
    // closing note says.
    if (deepSamples_.empty()) deepSamples_ = deep;
    return {};
  }
  void Discard(engine::JobFrame& frame) override { inner_.Discard(frame); }
  // The depth of the first written frame's source samples deeper than 8 bits; empty for none.
  std::string DeepSamples() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return deepSamples_;
  }
  std::string Finish() override { return inner_.Finish(); }
  // Returns a copy in order of frame number, which can differ from the job's order when the frames
  // were listed out of order. The closing line reads its first and last entries as the range
  // written.
  std::vector<WrittenFrame> Written() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WrittenFrame> all = written_;
    std::sort(all.begin(), all.end(),
              [](const WrittenFrame& a, const WrittenFrame& b) { return a.number < b.number; });
    return all;
  }

 private:
  engine::FrameSink& inner_;
  engine::Downsample downsample_;
  std::mutex mutex_;
  std::vector<WrittenFrame> written_;
  std::string deepSamples_;
};

// Compares with the input's size after downsampling, so rendering at reduced resolution does not
// by itself count as a resize. An origin other than (0,0) counts even when the size is unchanged.
bool Resized(const WrittenFrame& f) {
  return f.layout.width != f.inputWidth || f.layout.height != f.inputHeight ||
         f.layout.originX != 0 || f.layout.originY != 0;
}

bool SameLayout(const FrameLayout& a, const FrameLayout& b) {
  return a.width == b.width && a.height == b.height && a.originX == b.originX &&
         a.originY == b.originY;
}

}  // namespace

// A megabyte here is 1e6 bytes, as in BytesText: a peak of 250000000 bytes reads "250 MB".
// snprintf cuts the text to the buffer instead of overrunning it.
std::string FlowText(const engine::JobStats& stats) {
  char text[96];
  std::snprintf(text, sizeof text, "at most %d of %d frames in flight (%.0f MB of pixels)",
                stats.peakFramesInFlight, stats.framesInFlight,
                static_cast<double>(stats.peakPixelBytes) / 1e6);
  return text;
}

// Finds the one layer that holds the layers of all the given frames. A layout's origin is where
// the input lies in its layer, so in the input's pixels the layer runs from -originX to width -
// originX. Of two layers, one 110 wide with origin 10 and one 120 wide with origin 0, the first
// spans -10 to 100 and the second 0 to 120; the canvas is 130 wide with origin 10.
std::string VideoCanvas(engine::Session& session, const std::vector<int64_t>& frames, int32_t width,
                        int32_t height, std::optional<FrameLayout>& canvas) {
  // Cleared first, so that an error, an empty list or matching layouts leave no canvas from an
  // earlier call.
  canvas.reset();
  std::optional<FrameLayout> first;
  bool alike = true;
  int64_t left = 0, top = 0, right = 0, bottom = 0;  // in the input's pixels
  for (int64_t frame : frames) {
    FrameLayout l;
    if (std::string e = session.PrepareLayout(frame, width, height, l); !e.empty())
      return "frame " + std::to_string(frame) + ": " + e;
    if (!first) {
      first = l;
      left = -l.originX, top = -l.originY;
      right = left + l.width, bottom = top + l.height;
      continue;
    }
    // Compared with the first layout alone, which is enough: if each equals the first, they equal
    // one another.
    alike = alike && SameLayout(l, *first);
    left = std::min<int64_t>(left, -l.originX);
    top = std::min<int64_t>(top, -l.originY);
    right = std::max<int64_t>(right, int64_t{l.width} - l.originX);
    bottom = std::max<int64_t>(bottom, int64_t{l.height} - l.originY);
  }
  // Without frames, or with one layout throughout, no canvas is needed, and the empty result is
  // not an error.
  if (!first || alike) return {};
  // The sides are still 64-bit here. They must pass this check before the casts below narrow them
  // to 32 bits.
  if (std::string e = engine::CheckFrameSize(right - left, bottom - top); !e.empty())
    return "the frames' layers together make a video of " + e;
  canvas = FrameLayout{static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top),
                       static_cast<int32_t>(-left), static_cast<int32_t>(-top)};
  return {};
}

// Settles what the paths mean and refuses a bad job before any frame is rendered. The kinds,
// patterns, frame list and clip it stores are what the other methods work from, so it must succeed
// before they are called.
std::string RenderJob::Check() {
  inKind_ = media::MediaKindOf(paths_.input);
  outKind_ = media::MediaKindOf(paths_.output);
  writeOutput_ = paths_.output;
  // When links are refused the output folder is opened now, and writeOutput_ becomes a path
  // through that held folder. This has to come before outPattern_ is parsed, since the pattern is
  // built from writeOutput_. Messages then go through Shown to name the folder as the user did.
  if (paths_.links == Links::Refuse) {
    const std::filesystem::path out(paths_.output);
    const std::string folder = out.has_parent_path() ? out.parent_path().string() : ".";
    if (std::string e = outFolder_.Open(folder); !e.empty()) return paths_.output + ": " + e;
    writeOutput_ = outFolder_.PathOf(out.filename().string());
  }
  if (inKind_ == media::MediaKind::Sequence)
    if (std::string e = inPattern_.Parse(paths_.input); !e.empty()) return e;
  if (outKind_ == media::MediaKind::Sequence)
    if (std::string e = outPattern_.Parse(writeOutput_); !e.empty()) return outFolder_.Shown(e);

  // An empty frames_ after this block means one thing: a whole video whose length is not known
  // yet. The methods below test for it.
  frames_.clear();
  if (inKind_ == media::MediaKind::Video && paths_.frames.empty()) {
    if (outKind_ == media::MediaKind::Still)
      return paths_.output +
             ": a video's frames need a video or a numbered pattern (out/frame.%04d.png)";
  } else {
    if (!paths_.frames.empty()) {
      if (std::string e = media::ParseFrames(paths_.frames, frames_); !e.empty()) return e;
    } else if (inKind_ == media::MediaKind::Sequence) {
      if (std::string e = media::FindFrames(inPattern_, frames_); !e.empty()) return e;
    } else {
      // A single image without a frame list is rendered once, as frame 0. With a list, the same
      // image is rendered at each frame listed, which lets keys animate over it.
      frames_ = {0};
    }
    // The count must be exactly one, so a list that came out empty is refused here as well.
    if (outKind_ == media::MediaKind::Still && frames_.size() != 1)
      return paths_.output + ": one image cannot hold " + std::to_string(frames_.size()) +
             " frames; write a numbered pattern (out/frame.%04d.png) or a video";
    if (inKind_ == media::MediaKind::Sequence)
      if (std::string e = media::NameClip(paths_.input, frames_, input_); !e.empty()) return e;
    // A video is decoded in one pass, from the first frame asked for.
    if (inKind_ == media::MediaKind::Video && !std::is_sorted(frames_.begin(), frames_.end()))
      return "--frames \"" + paths_.frames + "\": a video's frames are read in order; list them " +
             "ascending";
  }
  if (inKind_ != media::MediaKind::Sequence)
    if (std::string e = media::NameClip(paths_.input, frames_, input_); !e.empty()) return e;
  // Makes Input open the video again after a new Check, as input_ has just been named afresh.
  probed_ = false;

  // Every input file, by identity, so that no output replaces one through another name, a
  // link or "./".
  std::map<FileId, std::string> inputs;
  if (inKind_ == media::MediaKind::Sequence) {
    for (int64_t f : frames_) {
      const std::string path = inPattern_.PathOf(f);
      // Sequence frames that do not exist are passed over here. If two paths lead to one file,
      // emplace keeps the first, and that is the name an error shows.
      if (auto id = IdOf(path)) inputs.emplace(*id, path);
    }
  } else if (auto id = IdOf(paths_.input)) {
    inputs.emplace(*id, paths_.input);
  }
  std::vector<std::string> outputs;
  if (outKind_ != media::MediaKind::Sequence) {
    outputs = {writeOutput_};
  } else if (!frames_.empty()) {
    for (int64_t f : frames_) outputs.push_back(outPattern_.PathOf(f));
  } else {
    // A video's frame count is known only at its end: the frames already on disk are what
    // could be replaced, and a missing folder is found at the first of them.
    std::vector<int64_t> existing;
    // The returned text is dropped on purpose: having no frames on disk is normal for a new
    // output, and the empty list is handled two lines on.
    media::FindFrames(outPattern_, existing);
    for (int64_t f : existing) outputs.push_back(outPattern_.PathOf(f));
    if (existing.empty()) outputs.push_back(outPattern_.PathOf(0));
  }
  for (const std::string& output : outputs) {
    std::string target;
    if (std::string e = ResolveOutputTarget(output, target, paths_.links); !e.empty())
      return outFolder_.Shown(e);
    // The identity is taken of the resolved target, not of the name given, as the target is the
    // file that would be replaced.
    if (auto id = IdOf(target); id && inputs.count(*id) != 0) {
      const std::string& input = inputs.at(*id);
      const std::string shown = outFolder_.Shown(output);
      return shown + ": " + (input == shown ? "is the input" : "is the input " + input) +
             "; write the output elsewhere";
    }
  }
  return {};
}

// With job frames 10, 20 and 30, a key at 15 adds frame 20 and a key at 35 adds none, since no
// rendered frame comes after it. The set drops duplicates, so many keys falling in one gap cost
// one frame.
std::vector<int64_t> RenderJob::FramesForGreying(const engine::Session& session) const {
  // Popups and the checkbox change only at their keys, so the first frame and, for each key,
  // the first frame of the job from it on show every greying a setting can cause.
  std::vector<int64_t> sorted = frames_;
  std::sort(sorted.begin(), sorted.end());
  std::set<int64_t> chosen = {frames_.empty() ? 0 : frames_.front()};
  for (const engine::Track& t : session.GetAnimation().Tracks()) {
    for (const engine::Key& k : t.keys) {
      // A value without a frame number holds throughout, so the job's first frame already shows
      // it.
      if (!k.frame) continue;
      // For a whole video the frame list is unknown here, so the key's own frame is taken, and
      // frame 0 stands for the start.
      if (frames_.empty()) {
        chosen.insert(*k.frame);
        continue;
      }
      auto at = std::lower_bound(sorted.begin(), sorted.end(), *k.frame);
      if (at != sorted.end()) chosen.insert(*at);
    }
  }
  return std::vector<int64_t>(chosen.begin(), chosen.end());
}

// Opens a video the first time it is needed and remembers that in probed_, so Resume, AllFrames
// and RunUnshown share one opening. After a failure probed_ stays false and the next call tries
// again. Other inputs are returned as Check named them.
std::string RenderJob::Input(const media::Clip*& clip) const {
  clip = &input_;
  if (inKind_ != media::MediaKind::Video || probed_) return {};
  if (std::string e = media::OpenNamedClip(input_); !e.empty()) return e;
  probed_ = true;
  return {};
}

// Turns the empty list that stands for a whole video into its numbers, 0 to Count() - 1. Other
// jobs get their list unchanged.
std::string RenderJob::AllFrames(std::vector<int64_t>& frames) const {
  frames = frames_;
  if (inKind_ != media::MediaKind::Video || !frames.empty()) return {};
  const media::Clip* clip = nullptr;
  if (std::string e = Input(clip); !e.empty()) return e;
  for (int64_t f = 0; f < clip->Count(); ++f) frames.push_back(f);
  return {};
}

// Leaves in frames what is still to render and counts in kept what is already complete. Images are
// judged one by one: of frames 1 to 5 with 1 and 2 complete, kept is 2 and 3, 4 and 5 remain.
std::string RenderJob::Resume(engine::Session& session, std::vector<int64_t>& frames,
                              int64_t& kept) const {
  kept = 0;
  const media::Clip* clip = nullptr;
  if (std::string e = Input(clip); !e.empty()) return e;
  const media::InputSizeFn inputSize = media::InputSizesOf(*clip);
  if (std::string e = AllFrames(frames); !e.empty()) return e;
  if (frames.empty()) return {};
  media::WrittenFrames written(session, std::move(inputSize));
  // A video is kept whole or rendered whole. If its check reports anything, kept stays 0 and the
  // full list remains.
  if (outKind_ == media::MediaKind::Video) {
    if (written.CheckVideo(writeOutput_, frames.front(), static_cast<int64_t>(frames.size()))
            .empty()) {
      kept = static_cast<int64_t>(frames.size());
      frames.clear();
    }
    return {};
  }
  std::vector<int64_t> left;
  for (int64_t f : frames) {
    const std::string path =
        outKind_ == media::MediaKind::Sequence ? outPattern_.PathOf(f) : writeOutput_;
    if (written.CheckImage(path, f).empty())
      ++kept;
    else
      left.push_back(f);
  }
  frames = std::move(left);
  return {};
}

// Wraps RunUnshown so that its many early returns need not each translate paths: whatever way it
// ends, the texts in the outcome pass through Shown here.
RenderOutcome RenderJob::Run(engine::Session& session) {
  RenderOutcome outcome = RunUnshown(session);
  // Paths through the held folder are shown by the folder's name.
  outcome.error = outFolder_.Shown(std::move(outcome.error));
  outcome.summary = outFolder_.Shown(std::move(outcome.summary));
  for (std::string& line : outcome.notes) line = outFolder_.Shown(std::move(line));
  for (std::string& line : outcome.warnings) line = outFolder_.Shown(std::move(line));
  return outcome;
}

RenderOutcome RenderJob::RunUnshown(engine::Session& session) {
  RenderOutcome outcome;
  if (paths_.warn)
    for (const std::string& line : session.GreyedSettings(FramesForGreying(session)))
      paths_.warn(line);
  // The clock starts before the check for finished frames and the layout pass, so the time in the
  // closing line includes both.
  const auto start = std::chrono::steady_clock::now();

  std::vector<int64_t> frames = frames_;
  int64_t kept = 0;
  if (paths_.resume) {
    if (std::string e = Resume(session, frames, kept); !e.empty()) {
      outcome.error = e;
      return outcome;
    }
    // Both conditions matter: an empty list with nothing kept is a whole video still to be
    // rendered, not a finished job.
    if (kept > 0 && frames.empty()) {
      outcome.summary = paths_.output + ": nothing to do, " +
                        (kept == 1 ? std::string("the frame is")
                                   : "all " + std::to_string(kept) + " frames are") +
                        " already complete";
      return outcome;
    }
    if (kept == 0) frames = frames_;  // the job as asked: a whole video stays one
  }

  std::unique_ptr<engine::FrameSource> source;
  media::VideoSource* videoSource = nullptr;
  // The caller's rate serves images and sequences; a video input replaces it with its own below.
  int32_t rateNum = paths_.rateNum, rateDen = paths_.rateDen;
  std::string audioFrom, audioCodec;
  std::optional<media::VideoWriter::AudioSpan> audioSpan;
  // The layer each frame is rendered from, for laying out a video output: its frames' numbers
  // and full-resolution size.
  std::vector<int64_t> layoutFrames = frames_;
  int32_t layerWidth = 0, layerHeight = 0;
  switch (inKind_) {
    case media::MediaKind::Video: {
      auto video = std::make_unique<media::VideoSource>();
      const media::Clip* clip = nullptr;
      std::string e = Input(clip);
      if (e.empty()) e = video->Open(clip->video, frames);
      if (!e.empty()) {
        outcome.error = e;
        return outcome;
      }
      rateNum = video->Info().rateNum;
      rateDen = video->Info().rateDen;
      if (video->Info().hasAudio && outKind_ == media::MediaKind::Video) {
        audioFrom = paths_.input;
        audioCodec = video->Info().audioCodec;
        // Sound can follow only one unbroken range of frames. Otherwise audioFrom is cleared
        // below, and the video is written silent after a warning, not refused.
        if (!media::SoundUnderFrames(clip->video, frames, audioSpan)) {
          if (paths_.warn)
            paths_.warn("--frames " + paths_.frames + ": not one range of frames, so " +
                        paths_.output + " is written without sound");
          audioFrom.clear();
        }
      }
      layerWidth = video->Info().width;
      layerHeight = video->Info().height;
      if (layoutFrames.empty())
        for (int64_t n = 0; n < video->Count(); ++n) layoutFrames.push_back(n);
      // Borrowed pointer: source owns the object, and this one is kept to ask for the shortfall
      // after the run.
      videoSource = video.get();
      source = std::move(video);
      break;
    }
    case media::MediaKind::Sequence:
      if (outKind_ == media::MediaKind::Video && !frames_.empty())
        if (media::ReadImageSize(inPattern_.PathOf(frames_.front()), layerWidth, layerHeight)
                .empty())
          layerWidth = layerHeight = 0;
      source = std::make_unique<media::SequenceSource>(inPattern_, frames);
      break;
    case media::MediaKind::Still: {
      auto still = std::make_shared<media::Image>();
      if (std::string e = media::ReadImage(paths_.input, *still); !e.empty()) {
        outcome.error = e;
        return outcome;
      }
      layerWidth = still->Width();
      layerHeight = still->Height();
      source = std::make_unique<media::StillSource>(std::move(still), frames);
      break;
    }
  }
  // A video holds one size: where the plug-in resizes the layer differently from frame to frame
  // (an animated lens past the edges), every frame goes into the union of their layers, with
  // the input at one place, worked out before anything is encoded.
  std::optional<FrameLayout> canvas;
  if (outKind_ == media::MediaKind::Video && layerWidth > 0) {
    if (std::string e = VideoCanvas(session, layoutFrames, layerWidth, layerHeight, canvas);
        !e.empty()) {
      outcome.error = e;
      return outcome;
    }
  }
  std::unique_ptr<engine::FrameSink> sink;
  media::VideoSink* videoSink = nullptr;
  switch (outKind_) {
    case media::MediaKind::Still:
      sink = std::make_unique<media::StillSink>(writeOutput_, !session.GetDownsample().Reduces(),
                                                paths_.links);
      break;
    case media::MediaKind::Sequence:
      sink = std::make_unique<media::SequenceSink>(outPattern_, !session.GetDownsample().Reduces(),
                                                   paths_.links);
      break;
    case media::MediaKind::Video: {
      auto video =
          std::make_unique<media::VideoSink>(writeOutput_, rateNum, rateDen, audioFrom, audioSpan);
      video->SetOptions(paths_.encode, audioCodec);
      video->SetLinks(paths_.links);
      if (canvas) video->SetCanvas(*canvas);
      videoSink = video.get();
      sink = std::move(video);
      break;
    }
  }

  // Set by the caller's frameDone; read by the reader threads of a flowing job.
  std::atomic<bool> stop = false;
  int64_t done = 0;
  WatchedSource watchedSource(*source, stop);
  WatchedSink watchedSink(*sink, session.GetDownsample());
  // A flow set by the caller wins; otherwise it follows from the session's thread count.
  const engine::JobFlow flow = paths_.flow.value_or(engine::FlowForThreads(session.Threads()));
  std::string error;
  {
    std::optional<media::ConcurrentImageFiles> concurrentFiles;
    // Needed only when several frames may be read or written at once and at least one side is a
    // numbered sequence. It lasts until the end of this block, so it covers the whole run.
    if ((flow.inputs > 1 || flow.outputs > 1) &&
        (inKind_ == media::MediaKind::Sequence || outKind_ == media::MediaKind::Sequence))
      concurrentFiles.emplace();
    std::optional<process::ProgressBar> progress;
    // The total is what this run will render, so after a resume the bar does not count frames kept
    // from before.
    if (paths_.progress) progress.emplace(source->Count());
    error = engine::RunJob(
        session, watchedSource, watchedSink,
        [&] {
          if (progress) progress->Advance();
          // A false answer from the caller raises the flag, and WatchedSource ends the job at its
          // next read. Frames already read are not stopped by it.
          if (paths_.frameDone && !paths_.frameDone(++done, source->Count())) stop = true;
        },
        flow, &outcome.flow);
  }  // the progress line ends here, before anything else is said
  // An unfinished video goes now: ffmpeg ended, its temporary file removed.
  std::vector<std::string> sinkNotes;
  // The note and the shortfall belong to the sink and the source, so they are copied out before
  // the two are destroyed just below.
  if (videoSink != nullptr && !videoSink->Note().empty()) sinkNotes.push_back(videoSink->Note());
  const std::string shortfall = videoSource != nullptr ? videoSource->Shortfall() : std::string();
  sink.reset();
  source.reset();
  videoSink = nullptr;
  videoSource = nullptr;
  // Still valid although the sink it wraps is gone, because Written, like DeepSamples further
  // down, reads only what the watcher stored itself. Its Write, Commit and Finish must not be
  // called from here on.
  std::vector<WrittenFrame> written = watchedSink.Written();
  if (canvas)
    for (WrittenFrame& f : written) f.layout = *canvas;

  if (!error.empty()) {
    // The signal is asked for only after an error, so a job that completed just as the signal came
    // is reported as written.
    outcome.signal = process::InterruptSignal();
    if (outcome.signal == 0) {
      outcome.error = error;
    } else if (outKind_ == media::MediaKind::Sequence && !written.empty()) {
      // Frames are committed in job order, so the number committed is also the index of the first
      // one missing: with frames 0 to 9 and 4 committed, it names frame 4. A whole video has an
      // empty list, and the last number plus one is used instead.
      outcome.error = "interrupted: " + paths_.output + " not written from frame " +
                      std::to_string(frames.size() > written.size() ? frames[written.size()]
                                                                    : written.back().number + 1) +
                      " on; " +
                      (written.size() == 1 ? std::string("the frame before it is complete")
                                           : "the " + std::to_string(written.size()) +
                                                 " frames before it are complete");
    } else {
      outcome.error = "interrupted: " + paths_.output + " not written";
    }
    return outcome;
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uintmax_t bytes = 0;
  std::error_code ec;
  if (outKind_ == media::MediaKind::Sequence) {
    for (const WrittenFrame& f : written) {
      // A file whose size cannot be read adds nothing; the frames are written, so the total alone
      // is affected.
      const uintmax_t n = std::filesystem::file_size(outPattern_.PathOf(f.number), ec);
      if (!ec) bytes += n;
    }
  } else {
    // Measured through writeOutput_, the path the sink was given, not the name the user typed.
    const uintmax_t n = std::filesystem::file_size(writeOutput_, ec);
    if (!ec) bytes = n;
  }
  std::string line = "wrote " + paths_.output + ": " + std::to_string(written.size()) + " frame" +
                     (written.size() == 1 ? "" : "s");
  if (outKind_ == media::MediaKind::Sequence && written.size() > 1)
    line += " (" + std::to_string(written.front().number) + " to " +
            std::to_string(written.back().number) + ")";
  if (!written.empty()) {
    // Ordered by area, in 64 bits so that large sides do not overflow. Where areas tie,
    // minmax_element gives the first smallest and the last largest, so 100x200 followed by 200x100
    // is shown as both sizes.
    auto [smallest, largest] = std::minmax_element(
        written.begin(), written.end(), [](const WrittenFrame& a, const WrittenFrame& b) {
          return int64_t{a.layout.width} * a.layout.height <
                 int64_t{b.layout.width} * b.layout.height;
        });
    const std::string low = SizeText(smallest->layout.width, smallest->layout.height);
    const std::string high = SizeText(largest->layout.width, largest->layout.height);
    line += ", " + low + (low == high ? "" : " to " + high);
  }
  line += ", " + BytesText(bytes) + ", " + SecondsText(seconds);
  const auto resized = std::find_if(written.begin(), written.end(), Resized);
  if (resized != written.end()) {
    // Frames that were not resized are compared too, so a single resized frame among untouched
    // ones reads "per frame". With a canvas the layouts were made equal above.
    const bool allAlike = std::all_of(written.begin(), written.end(), [&](const WrittenFrame& f) {
      return SameLayout(f.layout, resized->layout);
    });
    const FrameLayout& l = resized->layout;
    line += std::string("; layer resized ") + (allAlike ? "" : "per frame, first ") + "to " +
            SizeText(l.width, l.height) + ", input at (" + std::to_string(l.originX) + "," +
            std::to_string(l.originY) + ")";
  }
  // The count at the start of the line covers this run's frames alone, so those kept by Resume are
  // told separately.
  if (kept > 0)
    line += "; " + std::to_string(kept) + (kept == 1 ? " frame was" : " frames were") +
            " already complete";
  line += "; " + FlowText(outcome.flow);
  outcome.summary = line;
  outcome.notes = sinkNotes;
  if (!shortfall.empty()) outcome.warnings.push_back(shortfall);
  if (const std::string deep = watchedSink.DeepSamples(); !deep.empty())
    outcome.notes.push_back(
        session.GetDownsample().Reduces()
            ? paths_.output + ": rendered in 8 bits at reduced resolution, written as " + deep +
                  " samples like the input"
            : paths_.output + ": the lens is computed in 8 bits; every pixel it left as it was " +
                  "keeps the input's " + deep + " samples exactly");
  return outcome;
}

}  // namespace kvhost::jobs
