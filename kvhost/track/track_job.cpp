// The frames are read once, in order. Those before the start frame are kept; on reaching it,
// a second thread walks the kept frames backwards while this one goes on forwards as the frames
// arrive, so the backward pass costs no extra decoding and little extra time. Each frame is
// compared with the one read before it as it arrives, so both passes know where the shot ends.
#include "kvhost/track/track_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "kvhost/track/grey_frames.h"
#include "kvhost/track/point_tracker.h"
#include "kvhost/track/shot_cuts.h"

namespace kvhost::track {

namespace {

// Checks the request against the opened source, then lets a reader thread feed a bounded queue
// while two trackers work from the frame the point is given on. Earlier frames go into a store
// that is complete before the backward thread starts, and nothing is added to it afterwards. Each
// direction fills a Pass of its own and the two share little more than atomics, so the tracking
// itself needs no lock. The two passes are joined into one ascending list after the backward
// thread has ended.
std::string RangeText(int64_t first, int64_t last) {
  return last < 0 ? std::to_string(first) + " on"
                  : std::to_string(first) + "-" + std::to_string(last);
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// What a library threw (OpenCV's assertions among them) as the job's one line, from inside a
// catch: nothing may leave the tracking threads, or the process would end with them.
std::string ThrownLine() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory while tracking";
  } catch (const std::exception& e) {
    std::string what = e.what();
    what = what.substr(0, what.find_first_of("\r\n"));
    return "the tracker failed: " + (what.empty() ? std::string("no reason given") : what);
  } catch (...) {
    return "the tracker failed";
  }
}

// Layer pixels (pixel i spans i to i+1) against the tracker's pixel-index coordinates.
constexpr double PixelCentre = 0.5;

struct Pass {
  std::vector<TrackedFrame> frames;
  std::optional<int64_t> lostAt;
  std::optional<int64_t> cutAt;  // the first frame of another shot, not tracked
  double lowest = 1;
  bool stopped = false;  // lost without `hold`: no more frames wanted

  // Records one step; false once the pass is over.
  bool Record(const TrackStep& step, int64_t number, bool hold) {
    lowest = std::min(lowest, step.confidence);
    if (step.lost && !lostAt) lostAt = number;
    if (step.lost && !hold) {
      stopped = true;
      return false;
    }
    frames.push_back(
        {number, step.x + PixelCentre, step.y + PixelCentre, step.confidence, step.lost});
    return true;
  }
};

// Frames read ahead on a thread of their own, so that reading the pipe from the decoder and
// tracking overlap; their buffers go round between the two threads.
class ReadAhead {
 public:
  explicit ReadAhead(GreyFrameSource& source) : source_(source), thread_([this] { Read(); }) {}
  ~ReadAhead() { Stop(); }

  // The next frame; false at the end or on an error (then in `error`).
  bool Next(GreyFrame& frame, std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    // The queue is emptied before the end is reported: if reading fails with five frames waiting,
    // those five are still handed out and the error comes on the sixth call.
    if (ready_.empty()) {
      error = error_;
      return false;
    }
    // The caller's previous buffer goes back for reuse. A frame whose pixels were given away must
    // arrive here empty, which is why RunTrack resets it after storing it.
    if (!frame.pixels.empty()) spare_.push_back(std::move(frame));
    frame = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // A read already under way is not interrupted; the join waits for it to return. The joinable
    // test lets the destructor call Stop again after RunTrack has done so.
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t Depth = 8;  // enough to ride out a slow frame on a busy machine

  void Read() {
    for (;;) {
      GreyFrame frame;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_.size() < Depth || stop_; });
        if (stop_) break;
        if (!spare_.empty()) {
          frame = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      bool atEnd = false;
      std::string e;
      try {
        e = source_.Next(frame, atEnd);
      } catch (...) {
        e = ThrownLine();
      }
      std::lock_guard lock(mutex_);
      if (!e.empty() || atEnd) {
        error_ = e;
        break;
      }
      ready_.push_back(std::move(frame));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  GreyFrameSource& source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<GreyFrame> ready_;
  std::vector<GreyFrame> spare_;
  std::string error_;
  bool finished_ = false;
  bool stop_ = false;
  // Declared last because members are built in this order: the thread starts at once and uses the
  // mutex, the queues and the flags above.
  std::thread thread_;
};

}  // namespace

namespace {

std::string RunTrackUnguarded(const TrackRequest& request, const TrackHooks& hooks,
                              TrackResult& result) {
  result = TrackResult{};
  const int64_t first = std::max<int64_t>(0, request.first);
  if (request.last >= 0 && request.last < first)
    return "the range " + std::to_string(first) + "-" + std::to_string(request.last) +
           " holds no frame";
  if (request.at < first || (request.last >= 0 && request.at > request.last))
    return "frame " + std::to_string(request.at) + " is outside the range " +
           RangeText(first, request.last);
  if (request.boxWidth < 8 || request.boxHeight < 8) return "the box must be at least 8x8 pixels";

  GreyFrameSource source;
  if (std::string e = source.Open(request.input, first, request.last); !e.empty()) return e;
  const int32_t w = source.Width(), h = source.Height();
  result.width = w;
  result.height = h;
  const std::string frameSize = std::to_string(w) + "x" + std::to_string(h);
  if (!(request.x >= 0 && request.y >= 0 && request.x < w && request.y < h))
    return "the point " + Number(request.x) + "," + Number(request.y) + " is outside the " +
           frameSize + " frame";
  if (request.boxWidth > w || request.boxHeight > h)
    return "the box " + std::to_string(request.boxWidth) + "x" + std::to_string(request.boxHeight) +
           " is larger than the " + frameSize + " frame";
  if (source.Kind() == media::MediaKind::Video && request.at >= first + source.Count())
    return "frame " + std::to_string(request.at) + " is past the last frame, " +
           std::to_string(first + source.Count() - 1);

  TrackerSettings settings;
  settings.boxWidth = request.boxWidth;
  settings.boxHeight = request.boxHeight;
  settings.lossThreshold = request.lossThreshold;
  PointTracker forwards(settings), backwards(settings);
  FrameStore before;
  Pass ahead, behind;
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> done{0};
  const int64_t total = source.Count();
  auto report = [&] {
    if (hooks.progress) hooks.progress(done.load(), total);
  };
  auto cancelled = [&] {
    if (!cancel && hooks.cancelled && hooks.cancelled()) cancel = true;
    return cancel.load();
  };

  std::thread backThread;
  std::atomic<bool> backDone{false};
  std::string backError;
  bool started = false;
  std::string error;
  ReadAhead reader(source);
  GreyFrame frame;
  // cutBefore[i]: kept frame i is of another shot than the frame read before it.
  std::vector<bool> cutBefore;
  bool startCut = false;  // the start frame is of another shot than the one before it
  Thumbnail previous;
  for (;;) try {
      if (cancelled()) {
        error = "tracking cancelled";
        break;
      }
      if (!reader.Next(frame, error)) break;
      ++result.framesRead;
      Thumbnail thumbnail = ThumbnailOf(frame);
      const bool cut = result.framesRead > 1 && ShotCut(previous, thumbnail);
      previous = std::move(thumbnail);
      if (!started && frame.number < request.at) {
        cutBefore.push_back(cut);
        if (std::string e = before.Add(std::move(frame)); !e.empty()) {
          error = e;
          break;
        }
        frame = GreyFrame{};
        continue;
      }
      if (!started) {
        if (frame.number != request.at) {
          error = request.input + ": there is no frame " + std::to_string(request.at);
          break;
        }
        started = true;
        startCut = cut;
        const double x = request.x - PixelCentre, y = request.y - PixelCentre;
        if (std::string e = forwards.Start(frame, x, y); !e.empty()) {
          error = e;
          break;
        }
        backwards.Start(frame, x, y);
        ahead.frames.push_back({frame.number, request.x, request.y, 1.0, false});
        ++done;
        report();
        backThread = std::thread([&] {
          try {
            GreyFrame earlier;
            for (size_t i = before.Size(); i-- > 0 && !cancel;) {
              if (std::string e = before.Get(i, earlier); !e.empty()) {
                backError = e;
                break;
              }
              // Going back into another shot: the frame after this one starts the shot tracked.
              if ((i + 1 < cutBefore.size() ? cutBefore[i + 1] : startCut) && !request.acrossCuts) {
                behind.cutAt = earlier.number;
                break;
              }
              if (!behind.Record(backwards.Step(earlier), earlier.number, request.hold)) break;
              ++done;
            }
          } catch (...) {
            backError = ThrownLine();
          }
          backDone = true;
        });
        continue;
      }
      if (cut && !request.acrossCuts) {
        ahead.cutAt = frame.number;
        break;
      }
      const bool more = ahead.Record(forwards.Step(frame), frame.number, request.hold);
      ++done;
      report();
      if (!more) break;
    } catch (...) {
      error = ThrownLine();
      break;
    }
  reader.Stop();
  if (backThread.joinable()) {
    if (!error.empty()) cancel = true;
    // The backward pass may still have far to go: progress and cancel keep being served.
    while (!backDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      try {
        report();
        cancelled();
      } catch (...) {
        if (error.empty()) error = ThrownLine();
        cancel = true;
      }
    }
    backThread.join();
  }
  if (error.empty()) error = backError;
  if (error.empty() && cancel) error = "tracking cancelled";
  if (error.empty() && !started)
    error = result.framesRead == 0
                ? request.input + ": no frame in the range " + RangeText(first, request.last)
                : "frame " + std::to_string(request.at) + " is past the last frame, " +
                      std::to_string(first + result.framesRead - 1);
  if (!error.empty()) {
    result.frames.clear();
    return error;
  }
  report();
  result.lostForwards = ahead.lostAt;
  result.lostBackwards = behind.lostAt;
  result.cutForwards = ahead.cutAt;
  result.cutBackwards = behind.cutAt;
  result.lowestConfidence = std::min(ahead.lowest, behind.lowest);
  result.frames.assign(behind.frames.rbegin(), behind.frames.rend());
  result.frames.insert(result.frames.end(), ahead.frames.begin(), ahead.frames.end());
  return {};
}

}  // namespace

std::string RunTrack(const TrackRequest& request, const TrackHooks& hooks, TrackResult& result) {
  // The threads are joined inside; what is thrown outside them (opening the input, the last
  // progress report) ends the job here.
  try {
    return RunTrackUnguarded(request, hooks, result);
  } catch (...) {
    result.frames.clear();
    return ThrownLine();
  }
}

}  // namespace kvhost::track
