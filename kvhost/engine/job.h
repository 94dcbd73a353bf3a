// A job: many frames read from a source, rendered in order by a Session, written to a sink. The
// engine knows sources and sinks only through these two small interfaces; stills, sequences and
// videos (and their file metadata) are the media layer's. Frames the sink wrote before a failure
// stay; the failing frame is not written, nor is any after it.
//
// A job can flow: while the Session renders frame N on the calling thread (it is not
// thread-safe, and the effect's scatter generator makes the order of renders part of the
// picture), a few threads read and decode the frames after it and a few encode and write the
// frames before it. A bounded number of frames is in flight at once, so memory stays bounded;
// the bytes written are the same as the plain loop's.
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
  std::shared_ptr<const Frame> input;  // full resolution; may be shared between frames. A
                                       // flowing job lets go of it once the frame is rendered.
  int32_t inputWidth = 0;              // its size, kept when it is let go
  int32_t inputHeight = 0;
  Frame output;        // as rendered
  FrameLayout layout;  // the output's size and the input's origin inside it
  std::any carried;    // what the source hands its sink beside the pixels (a file's metadata);
                       // the engine never looks at it
  std::any pending;    // what a sink's Write leaves for its Commit or Discard (a temporary file)
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Frames in the job; -1 when the source knows only at the end (a video that does not say).
  virtual int64_t Count() const = 0;
  // How many Reads may run at once on different threads, each for its own position: 1 for a
  // source read as a stream (positions then come one at a time, in order from 0), more for one
  // whose frames are independent (files; Count must then be known).
  virtual int32_t ConcurrentReads() const { return 1; }
  // Fills `into`'s number, input and carried for position `into.index`. Sets `atEnd` instead
  // when there are no more. Empty or one line.
  virtual std::string Read(JobFrame& into, bool& atEnd) = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // How many Writes may run at once on different threads: 1 for a sink written as a stream
  // (frames then come one at a time, in job order), more for one that writes each frame on
  // its own (files), whose frames then come in any order.
  virtual int32_t ConcurrentWrites() const { return 1; }
  // One rendered frame; may take the frame's output. A sink with concurrent writes leaves the
  // frame pending (complete under a temporary name) for Commit. Empty or one line.
  virtual std::string Write(JobFrame& frame) = 0;
  // In job order, once every earlier frame is committed: makes a written frame final (moves its
  // file into place). Empty or one line.
  virtual std::string Commit(JobFrame&) { return {}; }
  // A written frame that is not to be committed, because an earlier frame failed: it leaves no
  // trace.
  virtual void Discard(JobFrame&) {}
  // After the last frame: completes what spans frames (a video file). Empty or one line.
  virtual std::string Finish() = 0;
};

// How a job's frames flow, and how much it may hold. One input and one output is the plain loop
// on the calling thread: read, render, write, commit, one frame after the other.
struct JobFlow {
  int32_t readers = 1;  // reads at once, when the source allows more than one
  int32_t writers = 1;  // writes at once, when the sink allows more than one
  int32_t inputs = 1;   // frames read and not yet rendered, the one rendering included
  int32_t outputs = 1;  // output frames not yet written, the one rendered into included
  // The frames a job holds at once, at most: its memory is this many frames.
  int32_t FramesInFlight() const { return inputs + outputs; }
};

// The flow for `threads` threads (0: all cores): some of them reading, some writing, each with
// a frame to spare so that no stage waits for another's hiccup. `maxFrames` above 0 bounds
// FramesInFlight: fewer than 4 is the plain loop.
JobFlow FlowForThreads(int32_t threads, int32_t maxFrames = 0);

// What a job held at its fullest.
struct JobStats {
  int64_t framesWritten = 0;
  int32_t framesInFlight = 0;      // the bound it ran under (JobFlow::FramesInFlight, as used)
  int32_t peakFramesInFlight = 0;  // inputs and outputs held at once
  int64_t peakPixelBytes = 0;      // the pixels they held
};

// Reads, renders in order and writes every frame, calling `frameDone` after each one committed,
// in order, on one thread at a time (a progress bar). The first failure in frame order ends the
// job and is the one returned. Empty on success, else one line; a render failure names the
// frame. `stats`, when given, receives what the job held.
std::string RunJob(Session& session, FrameSource& source, FrameSink& sink,
                   const std::function<void()>& frameDone = {}, const JobFlow& flow = {},
                   JobStats* stats = nullptr);

}  // namespace kvhost::engine
