// Which source and sink a job's paths name, the checks made before any frame, and the run.
#include "kvhost/tool/render_job.h"

#include <memory>
#include <optional>
#include <vector>

#include "kvhost/engine/whole_file.h"
#include "kvhost/tool/frame_files.h"
#include "kvhost/tool/progress.h"

namespace kvhost::tool {

namespace {

enum class PathKind { Still, Sequence, Video };

// The video extension is tested first, so a path that has both a video extension and a frame
// number pattern counts as a video. A path that matches neither test is taken as a still.
PathKind KindOf(const std::string& path) {
  if (IsVideoPath(path)) return PathKind::Video;
  if (IsFramePattern(path)) return PathKind::Sequence;
  return PathKind::Still;
}

// Ends a job between frames once its caller asks.
class StoppableSource : public engine::FrameSource {
 public:
  // Both arguments are held by reference: they must outlive this object, and a later change of the
  // caller's flag is seen at the next Read.
  StoppableSource(engine::FrameSource& inner, const bool& stop) : inner_(inner), stop_(stop) {}
  int64_t Count() const override { return inner_.Count(); }
  std::string Read(engine::JobFrame& into, bool& atEnd) override {
    // Stopping is reported as an error line, not through atEnd, so a cancelled job is not mistaken
    // for one that ran out of frames.
    return stop_ ? "cancelled" : inner_.Read(into, atEnd);
  }

 private:
  engine::FrameSource& inner_;
  const bool& stop_;
};

}  // namespace

std::string RunRenderJob(const RenderPaths& paths, engine::Session& session) {
  const PathKind inKind = KindOf(paths.input);
  const PathKind outKind = KindOf(paths.output);
  FramePattern inPattern, outPattern;
  if (inKind == PathKind::Sequence)
    if (std::string e = inPattern.Parse(paths.input); !e.empty()) return e;
  if (outKind == PathKind::Sequence)
    if (std::string e = outPattern.Parse(paths.output); !e.empty()) return e;

  // Stays empty for a video input, whose frames are not listed beforehand; the other kinds fill it
  // below or return.
  std::vector<int64_t> frames;
  if (inKind == PathKind::Video) {
    if (!paths.frames.empty())
      return "--frames: a video is rendered whole; --frames is for stills and sequences";
    if (outKind == PathKind::Still)
      return paths.output +
             ": a video's frames need a video or a numbered pattern (out/frame.%04d.png)";
  } else {
    if (!paths.frames.empty()) {
      if (std::string e = ParseFrames(paths.frames, frames); !e.empty()) return e;
    } else if (inKind == PathKind::Sequence) {
      if (std::string e = FindFrames(inPattern, frames); !e.empty()) return e;
    } else {
      frames = {0};
    }
    if (outKind == PathKind::Still && frames.size() != 1)
      return paths.output + ": one image cannot hold " + std::to_string(frames.size()) +
             " frames; write a numbered pattern (out/frame.%04d.png) or a video";
    // Numbers given in --frames need not exist on disk, so gaps are reported here, before any
    // output is made.
    if (inKind == PathKind::Sequence) {
      if (std::string e = CheckFramesExist(inPattern, frames); !e.empty()) return e;
    }
  }
  // Must be worked out before the frame list is moved into a source below. A sequence starting at
  // frame 12 with out/frame.%04d.png gives out/frame.0012.png; a video input has no list, so 0 is
  // used.
  const std::string firstOutput = outKind == PathKind::Sequence
                                      ? outPattern.PathOf(frames.empty() ? 0 : frames.front())
                                      : paths.output;
  if (std::string e = engine::CheckOutputFolder(firstOutput); !e.empty()) return e;

  std::unique_ptr<engine::FrameSource> source;
  // The caller's rate holds for stills and sequences; a video input replaces it with its own, so
  // the output plays at the same speed.
  int32_t rateNum = paths.rateNum, rateDen = paths.rateDen;
  std::string audioFrom;
  switch (inKind) {
    case PathKind::Video: {
      auto video = std::make_unique<VideoSource>();
      if (std::string e = video->Open(paths.input); !e.empty()) return e;
      rateNum = video->Info().rateNum;
      rateDen = video->Info().rateDen;
      if (video->Info().hasAudio) audioFrom = paths.input;
      source = std::move(video);
      break;
    }
    case PathKind::Sequence:
      source = std::make_unique<SequenceSource>(inPattern, std::move(frames));
      break;
    case PathKind::Still: {
      // The still is decoded once, before the sink exists, so an unreadable file ends the job
      // here.
      auto still = std::make_shared<Image>();
      if (std::string e = ReadImage(paths.input, *still); !e.empty()) return e;
      source = std::make_unique<StillSource>(std::move(still), std::move(frames));
      break;
    }
  }
  std::unique_ptr<engine::FrameSink> sink;
  switch (outKind) {
    case PathKind::Still: sink = std::make_unique<StillSink>(paths.output); break;
    case PathKind::Sequence: sink = std::make_unique<SequenceSink>(outPattern); break;
    case PathKind::Video:
      sink = std::make_unique<VideoSink>(paths.output, rateNum, rateDen, audioFrom);
      break;
  }

  std::optional<ProgressBar> progress;
  if (paths.progress) progress.emplace(source->Count());
  // The callback below sets this flag and the wrapped source reads it before its next frame, so
  // the frame just written is kept.
  bool stop = false;
  int64_t done = 0;
  StoppableSource stoppable(*source, stop);
  return engine::RunJob(session, stoppable, *sink, [&] {
    if (progress) progress->Advance();
    // The count is raised before the call, so three frames report 1, 2 and 3.
    if (paths.frameDone && !paths.frameDone(++done, source->Count())) stop = true;
  });
}

}  // namespace kvhost::tool
