// The job of `kvhost render`: a still, a numbered sequence or a video in, frames out likewise,
// through the engine's job loop. Every check that can fail without reading pixels (paths,
// frames, folders, what stands at each output, an output that is an input) runs before the
// first frame, so a bad job reads and writes nothing at all; frames written before a failure
// stay, and the failing frame leaves no file. Knows nothing of the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/core/whole_file.h"
#include "kvhost/engine/job.h"
#include "kvhost/engine/session.h"
#include "kvhost/media/clip.h"
#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video_encoding.h"

namespace kvhost::jobs {

struct RenderPaths {
  std::string input;     // a still, a pattern such as shots/frame.%04d.png, or a video
  std::string output;    // likewise
  std::string frames;    // --frames text; empty: a sequence's frames on disk, a still's frame 0
  int32_t rateNum = 24;  // frame rate of a video made from stills or a sequence
  int32_t rateDen = 1;
  bool progress = true;  // a progress bar when stderr is a terminal
  // Keep the output frames an earlier run left complete and valid (written_frames.h) and render
  // only the others; a video or still output is kept whole or rendered whole.
  bool resume = false;
  media::EncodeOptions encode;  // a video output's encoder, when not the extension's
  // Links::Refuse for a folder kvhost keeps (the farm's frames, the preview's output folder):
  // the output's folder is held open from the check on and no output is written through a
  // link (core/whole_file.h).
  Links links = Links::Follow;
  // Told each warning found before the first frame (a greyed control that was set).
  std::function<void(const std::string&)> warn;
  // How the frames flow; by default FlowForThreads of the session's threads. One input and one
  // output is the plain loop, one frame after the other.
  std::optional<engine::JobFlow> flow;
  // Told after each frame written: frames done, and in all (-1 while unknown). Returning false
  // ends the job there with "cancelled", as a failure would.
  std::function<bool(int64_t done, int64_t total)> frameDone;
};

// What a job came to.
struct RenderOutcome {
  std::string error;      // empty on success, else one line
  int signal = 0;         // the interrupt (interrupt.h) that stopped the job, else 0
  std::string summary;    // on success: what was written, frames, size, time, layer resize,
                          // and what the job held
  engine::JobStats flow;  // what the job held
  // On success: what else a person should know (how a deep input's precision went into the
  // output, an odd video size padded), one line each.
  std::vector<std::string> notes;
  // On success, what went wrong without stopping the job (a cut-off video input).
  std::vector<std::string> warnings;
};

// The one layer a video of `frames` (of a full-resolution layer of width x height) is written
// in, none when every frame has the same: the union of the frames' layers, each placed so that
// its input sits at the union's origin. `session` has its setup applied. Empty or one line.
std::string VideoCanvas(engine::Session& session, const std::vector<int64_t>& frames, int32_t width,
                        int32_t height, std::optional<FrameLayout>& canvas);

// "at most 6 of 6 frames in flight (199 MB of pixels)": what a job held.
std::string FlowText(const engine::JobStats& stats);

class RenderJob {
 public:
  explicit RenderJob(RenderPaths paths) : paths_(std::move(paths)) {}

  // The checks that read no pixels: patterns, frames, input frames present, and for every
  // output file that an existing one is a regular file (links are followed to it), in an
  // existing folder, and not one of the inputs. Empty or one line.
  std::string Check();
  // After a passing Check: renders every frame in order through `session`, whose plug-in is
  // started and whose setup is applied. An interrupt ends the job between frames: the video's
  // temporary file and ffmpeg go, sequence frames already written stay.
  RenderOutcome Run(engine::Session& session);
  // After a passing Check: the job's frame numbers in order, a whole video's counted. Empty or
  // one line.
  std::string AllFrames(std::vector<int64_t>& frames) const;
  // After a passing Check: the input as the job reads it, a video probed the first time it is
  // asked for and never again (its frames, the sizes --resume checks and the source are views
  // of the one probe). Empty or one line.
  std::string Input(const media::Clip*& clip) const;

 private:
  std::vector<int64_t> FramesForGreying(const engine::Session& session) const;
  // Under --resume: the frames left to render (none when every one is kept) and how many were
  // kept. Empty or one line.
  std::string Resume(engine::Session& session, std::vector<int64_t>& frames, int64_t& kept) const;

  RenderOutcome RunUnshown(engine::Session& session);

  RenderPaths paths_;
  HeldFolder outFolder_;     // under Links::Refuse
  std::string writeOutput_;  // paths_.output, through outFolder_ when held
  media::MediaKind inKind_ = media::MediaKind::Still;
  media::MediaKind outKind_ = media::MediaKind::Still;
  media::FramePattern inPattern_, outPattern_;
  std::vector<int64_t> frames_;  // the job's frame numbers; empty for a whole video input
  mutable media::Clip input_;    // named by Check, a video probed by Input
  mutable bool probed_ = false;
};

}  // namespace kvhost::jobs
