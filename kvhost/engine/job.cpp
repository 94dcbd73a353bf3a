// The job loop: read, render, write, one frame at a time in order; or the same frames as a flow,
// read by reader threads ahead of the render, rendered in order on the calling thread, written
// by writer threads behind it and committed in order.
#include "kvhost/engine/job.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kvhost/core/cores.h"

namespace kvhost::engine {

namespace {

std::string FrameText(int64_t number) { return "frame " + std::to_string(number) + ": "; }

int64_t PixelBytes(const Frame& f) { return static_cast<int64_t>(f.PixelCount()) * 4; }

// A source's or sink's call with whatever it throws turned into its line: nothing may leave a
// worker thread.
template <typename Call>
std::string Guarded(Call&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
}

void NoteInput(JobFrame& frame) {
  if (!frame.input) return;
  frame.inputWidth = frame.input->Width();
  frame.inputHeight = frame.input->Height();
}

std::string RenderOne(Session& session, JobFrame& frame) {
  if (!frame.input) return FrameText(frame.number) + "the source gave no picture";
  if (std::string e = session.Render(*frame.input, frame.number, frame.output, &frame.layout);
      !e.empty())
    return FrameText(frame.number) + e;
  return {};
}

std::string RunPlain(Session& session, FrameSource& source, FrameSink& sink,
                     const std::function<void()>& frameDone, JobStats& stats) {
  for (int64_t index = 0;; ++index) {
    JobFrame frame;
    frame.index = index;
    bool atEnd = false;
    if (std::string e = source.Read(frame, atEnd); !e.empty()) return e;
    if (atEnd) break;
    NoteInput(frame);
    if (std::string e = RenderOne(session, frame); !e.empty()) return e;
    stats.framesInFlight = 2;
    stats.peakFramesInFlight = 2;
    stats.peakPixelBytes =
        std::max(stats.peakPixelBytes,
                 (frame.input ? PixelBytes(*frame.input) : 0) + PixelBytes(frame.output));
    if (std::string e = sink.Write(frame); !e.empty()) return e;
    if (std::string e = sink.Commit(frame); !e.empty()) return e;
    ++stats.framesWritten;
    if (frameDone) frameDone();
  }
  return sink.Finish();
}

// The flowing job. Positions are claimed for reading in increasing order while fewer than
// `inputs` frames wait for their render; the calling thread renders them in order while fewer
// than `outputs` output frames exist (a written frame's output is rendered into again when the
// sink left it); the writers take frames as they are rendered; commits follow in order. After a
// failure no position past it is claimed, rendered, written or committed, while the frames
// before it go on to be written, so the files left are the plain loop's.
class Flow {
 public:
  Flow(Session& session, FrameSource& source, FrameSink& sink,
       const std::function<void()>& frameDone, const JobFlow& flow)
      : session_(session), source_(source), sink_(sink), frameDone_(frameDone) {
    if (source.Count() >= 0) end_ = source.Count();
    readers_ =
        source.ConcurrentReads() > 1 ? std::clamp(flow.readers, 1, source.ConcurrentReads()) : 1;
    writers_ =
        sink.ConcurrentWrites() > 1 ? std::clamp(flow.writers, 1, sink.ConcurrentWrites()) : 1;
    // Two of each at least, or the stages would take turns; more than one spare is idle memory.
    inputs_ = std::clamp(flow.inputs, 2, readers_ + 2);
    outputs_ = std::clamp(flow.outputs, 2, writers_ + 2);
    // Frames written but waiting for an earlier one to commit are files under temporary names.
    window_ = inputs_ + outputs_ + writers_;
  }

  std::string Run(JobStats& stats) {
    stats_.framesInFlight = inputs_ + outputs_;
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < readers_; ++i) threads.emplace_back([this] { ReadLoop(); });
    for (int32_t i = 0; i < writers_; ++i) threads.emplace_back([this] { WriteLoop(); });
    RenderLoop();
    for (std::thread& t : threads) t.join();

    // What was written past a failure leaves no trace.
    for (auto& [index, slot] : slots_)
      if (slot.stage == Stage::Written) sink_.Discard(slot.frame);
    stats = stats_;
    if (failedAt_ != NoFailure) return failure_;
    return Guarded([&] { return sink_.Finish(); });
  }

 private:
  static constexpr int64_t NoFailure = std::numeric_limits<int64_t>::max();
  enum class Stage { Reading, Read, Rendering, Rendered, Writing, Written, Failed };
  struct Slot {
    JobFrame frame;
    Stage stage = Stage::Reading;
    int64_t inputBytes = 0;  // the input's pixels, when the flow holds them alone
    int64_t outputBytes = 0;
  };

  // Positions before this one may still go on.
  int64_t Limit() const { return std::min(end_, failedAt_); }

  void Fail(int64_t index, std::string line) {
    if (index < failedAt_) {
      failedAt_ = index;
      failure_ = std::move(line);
    }
    readable_.notify_all();
    renderable_.notify_all();
    writable_.notify_all();
  }

  void Account(int64_t inputDelta, int64_t outputDelta) {
    inputBytes_ += inputDelta;
    outputBytes_ += outputDelta;
    stats_.peakPixelBytes = std::max(stats_.peakPixelBytes, inputBytes_ + outputBytes_);
    stats_.peakFramesInFlight = std::max(stats_.peakFramesInFlight, inputsHeld_ + outputsHeld_);
  }

  void ReadLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      readable_.wait(lock, [&] {
        return nextRead_ >= Limit() || (inputsHeld_ < inputs_ && nextRead_ < committed_ + window_);
      });
      if (nextRead_ >= Limit()) return;
      const int64_t index = nextRead_++;
      Slot& slot = slots_[index];  // map nodes stay put while others come and go
      ++inputsHeld_;
      lock.unlock();

      JobFrame frame;
      frame.index = index;
      bool atEnd = false;
      std::string e = Guarded([&] { return source_.Read(frame, atEnd); });
      NoteInput(frame);
      lock.lock();
      if (!e.empty() || atEnd) {
        --inputsHeld_;
        slots_.erase(index);
        if (!e.empty()) Fail(index, std::move(e));
        if (atEnd) end_ = std::min(end_, index);
        readable_.notify_all();
        renderable_.notify_all();
        writable_.notify_all();
        continue;
      }
      slot.frame = std::move(frame);
      slot.stage = Stage::Read;
      // A picture the source keeps too (a still given as every frame) is the source's memory.
      if (slot.frame.input && slot.frame.input.use_count() == 1)
        slot.inputBytes = PixelBytes(*slot.frame.input);
      Account(slot.inputBytes, 0);
      renderable_.notify_all();
    }
  }

  void RenderLoop() {
    for (int64_t k = 0;; ++k) {
      std::unique_lock lock(mutex_);
      Slot* slot = nullptr;
      renderable_.wait(lock, [&] {
        if (k >= Limit()) return true;
        if (spares_.empty() && outputsHeld_ >= outputs_) return false;
        auto it = slots_.find(k);
        slot = it != slots_.end() && it->second.stage == Stage::Read ? &it->second : nullptr;
        return slot != nullptr;
      });
      if (k >= Limit()) break;
      JobFrame frame = std::move(slot->frame);
      int64_t reusedBytes = 0;
      if (!spares_.empty()) {
        frame.output = std::move(spares_.back());
        spares_.pop_back();
        reusedBytes = PixelBytes(frame.output);
      } else {
        ++outputsHeld_;
      }
      slot->stage = Stage::Rendering;
      lock.unlock();

      std::string e = Guarded([&] { return RenderOne(session_, frame); });
      frame.input.reset();
      lock.lock();
      --inputsHeld_;
      slot->outputBytes = PixelBytes(frame.output);
      Account(-slot->inputBytes, slot->outputBytes - reusedBytes);
      slot->inputBytes = 0;
      readable_.notify_all();
      if (!e.empty()) {
        Fail(k, std::move(e));
        break;
      }
      if (k >= failedAt_) break;
      slot->frame = std::move(frame);
      slot->stage = Stage::Rendered;
      toWrite_.push_back(k);
      writable_.notify_one();
    }
    std::lock_guard lock(mutex_);
    rendering_ = false;
    writable_.notify_all();
    readable_.notify_all();
  }

  void WriteLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      writable_.wait(lock, [&] { return !toWrite_.empty() || !rendering_; });
      if (toWrite_.empty()) return;
      const int64_t index = toWrite_.front();
      toWrite_.pop_front();
      Slot& slot = slots_[index];
      if (index >= failedAt_) {
        slot.frame.output = Frame();
        FreeOutput(slot);
        continue;
      }
      JobFrame frame = std::move(slot.frame);
      slot.stage = Stage::Writing;
      lock.unlock();

      std::string e = Guarded([&] { return sink_.Write(frame); });
      lock.lock();
      // The pixels are written; only the file remains to commit. An output the sink left is
      // the next render's.
      if (!frame.output.Empty()) {
        spares_.push_back(std::move(frame.output));
        frame.output = Frame();
      } else {
        FreeOutput(slot);
      }
      renderable_.notify_all();
      slot.frame = std::move(frame);
      if (!e.empty()) {
        slot.stage = Stage::Failed;
        Fail(index, std::move(e));
      } else {
        slot.stage = Stage::Written;
      }
      CommitReady();
    }
  }

  void FreeOutput(Slot& slot) {
    --outputsHeld_;
    Account(0, -slot.outputBytes);
    slot.outputBytes = 0;
    renderable_.notify_all();
  }

  void CommitReady() {
    for (;;) {
      if (committed_ >= failedAt_) return;
      auto it = slots_.find(committed_);
      if (it == slots_.end() || it->second.stage != Stage::Written) return;
      if (std::string e = Guarded([&] { return sink_.Commit(it->second.frame); }); !e.empty()) {
        it->second.stage = Stage::Failed;
        Fail(committed_, std::move(e));
        return;
      }
      slots_.erase(it);
      ++committed_;
      ++stats_.framesWritten;
      if (frameDone_) frameDone_();
      readable_.notify_all();
    }
  }

  Session& session_;
  FrameSource& source_;
  FrameSink& sink_;
  const std::function<void()>& frameDone_;
  int32_t readers_ = 1, writers_ = 1, inputs_ = 2, outputs_ = 2;
  int64_t window_ = 4;

  std::mutex mutex_;
  std::condition_variable readable_;    // a position may be claimed, or reading is over
  std::condition_variable renderable_;  // the next frame and an output for it may be there
  std::condition_variable writable_;    // a rendered frame waits, or rendering is over
  std::map<int64_t, Slot> slots_;       // positions claimed and not yet committed
  std::deque<int64_t> toWrite_;         // rendered, in order
  std::vector<Frame> spares_;           // written outputs the sink left, to render into again
  int64_t nextRead_ = 0;
  int64_t end_ = NoFailure;  // the first position past the source's end, once known
  int64_t committed_ = 0;    // positions before it are committed
  int64_t failedAt_ = NoFailure;
  std::string failure_;
  bool rendering_ = true;
  int32_t inputsHeld_ = 0;   // claimed and not yet rendered
  int32_t outputsHeld_ = 0;  // output frames in existence, spares included
  int64_t inputBytes_ = 0;
  int64_t outputBytes_ = 0;
  JobStats stats_;
};

}  // namespace

JobFlow FlowForThreads(int32_t threads, int32_t maxFrames) {
  const int32_t n = threads > 0 ? threads : UsableCores();
  JobFlow flow;
  if (maxFrames > 0 && maxFrames < 4) return flow;
  // Decoding a frame costs about two thirds of encoding it (PNG, EXR): a third of the threads
  // read and half of them write, the render taking them all between.
  flow.readers = std::clamp((n + 2) / 3, 1, 4);
  flow.writers = std::clamp((n + 1) / 2, 1, 8);
  flow.inputs = flow.readers + 2;
  flow.outputs = flow.writers + 2;
  if (maxFrames > 0 && flow.FramesInFlight() > maxFrames) {
    // Shared out as the stages would use them, two each at least.
    flow.inputs = std::max(2, maxFrames * flow.inputs / flow.FramesInFlight());
    flow.outputs = std::max(2, maxFrames - flow.inputs);
    flow.readers = std::min(flow.readers, flow.inputs - 1);
    flow.writers = std::min(flow.writers, flow.outputs - 1);
  }
  return flow;
}

std::string RunJob(Session& session, FrameSource& source, FrameSink& sink,
                   const std::function<void()>& frameDone, const JobFlow& flow, JobStats* stats) {
  JobStats local;
  JobStats& s = stats != nullptr ? *stats : local;
  s = JobStats{};
  if (flow.inputs <= 1 && flow.outputs <= 1) return RunPlain(session, source, sink, frameDone, s);
  Flow flowing(session, source, sink, frameDone, flow);
  return flowing.Run(s);
}

}  // namespace kvhost::engine
