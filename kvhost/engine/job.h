// A job: many frames read from a source, rendered in order by a Session, written to a sink. The
// engine knows sources and sinks only through these two small interfaces; stills, sequences and
// videos (and their file metadata) are the media layer's. Frames the sink wrote before a failure
// stay; the failing frame is not written.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kvhost/engine/frame.h"
#include "kvhost/engine/session.h"

namespace kvhost::engine {

// One frame on its way through a job.
struct JobFrame {
  int64_t index = 0;   // position in the job, from 0
  int64_t number = 0;  // the frame's number: keys are read at it (a sequence's file number,
                       // a video's frame index, a still's --frames entry)
  std::shared_ptr<const Frame> input;  // full resolution; may be shared between frames
  Frame output;                        // as rendered
  FrameLayout layout;                  // the output's size and the input's origin inside it
  std::any carried;  // what the source hands its sink beside the pixels (a file's metadata);
                     // the engine never looks at it
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Frames in the job; -1 when the source knows only at the end (a video that does not say).
  virtual int64_t Count() const = 0;
  // Fills `into`'s number, input and carried for position `into.index`; positions come in
  // order from 0. Sets `atEnd` instead when there are no more. Empty or one line.
  virtual std::string Read(JobFrame& into, bool& atEnd) = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One rendered frame, in job order; may take the frame's output. Empty or one line.
  virtual std::string Write(JobFrame& frame) = 0;
  // After the last frame: completes what spans frames (a video file). Empty or one line.
  virtual std::string Finish() = 0;
};

// Reads, renders and writes every frame in order, calling `frameDone` after each one written
// (a progress bar). The first failure ends the job. Empty on success, else one line; a render
// failure names the frame.
std::string RunJob(Session& session, FrameSource& source, FrameSink& sink,
                   const std::function<void()>& frameDone = {});

}  // namespace kvhost::engine
