// The job loop: read, render, write, one frame at a time in order.
#include "kvhost/engine/job.h"

namespace kvhost::engine {

std::string RunJob(Session& session, FrameSource& source, FrameSink& sink,
                   const std::function<void()>& frameDone) {
  for (int64_t index = 0;; ++index) {
    JobFrame frame;
    frame.index = index;
    bool atEnd = false;
    if (std::string e = source.Read(frame, atEnd); !e.empty()) return e;
    if (atEnd) break;
    const std::string at = "frame " + std::to_string(frame.number) + ": ";
    if (!frame.input) return at + "the source gave no picture";
    if (std::string e = session.Render(*frame.input, frame.number, frame.output, &frame.layout);
        !e.empty())
      return at + e;
    if (std::string e = sink.Write(frame); !e.empty()) return e;
    if (frameDone) frameDone();
  }
  return sink.Finish();
}

}  // namespace kvhost::engine
