// The job's flow on the real built effect, through a source and a sink that keep frames in
// memory and fail where a case says: the frames written, their order and their pixels are the
// plain loop's, a stream is read and written one frame at a time in order, the first failure in
// frame order is the one reported and nothing after it is committed, and the frames held stay
// within the bound.
#include "kvhost/engine/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace kvhost::engine {
namespace {

constexpr int32_t W = 40, H = 30;

std::shared_ptr<const Frame> Picture(int64_t number) {
  auto f = std::make_shared<Frame>(W, H);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      f->At(x, y) = kv::Pixel8{static_cast<uint8_t>(128 + (x + y) % 128),
                               static_cast<uint8_t>(x * 6 + number), static_cast<uint8_t>(y * 8),
                               static_cast<uint8_t>(number * 9)};
  return f;
}

// Frames 0..count-1; a read of `failRead` fails, `noPicture` comes without pixels. A stream
// (one read at a time) may not know its length.
class MemorySource : public FrameSource {
 public:
  MemorySource(int64_t count, bool stream) : count_(count), stream_(stream) {}
  int64_t failRead = -1, noPicture = -1;
  std::chrono::milliseconds failAfter{0};
  std::atomic<int> reading{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> lastIndex{-1};
  std::atomic<bool> outOfOrder{false};

  int64_t Count() const override { return stream_ ? -1 : count_; }
  int32_t ConcurrentReads() const override { return stream_ ? 1 : 8; }
  std::string Read(JobFrame& into, bool& atEnd) override {
    if (reading.fetch_add(1) > 0 && stream_) overlapped = true;
    if (stream_ && lastIndex.exchange(into.index) != into.index - 1) outOfOrder = true;
    std::string e;
    atEnd = into.index >= count_;
    if (!atEnd) {
      into.number = into.index + 100;
      if (into.index == failRead) {
        std::this_thread::sleep_for(failAfter);
        e = "cannot read " + std::to_string(into.index);
      } else if (into.index != noPicture)
        into.input = Picture(into.index);
      if (!stream_) std::this_thread::sleep_for(std::chrono::microseconds(300 * (into.index % 3)));
    }
    --reading;
    return e;
  }

 private:
  int64_t count_;
  bool stream_;
};

// Keeps what it is given. Files: several writes at once, each pending until committed. A
// stream: one write at a time, final at once.
class MemorySink : public FrameSink {
 public:
  explicit MemorySink(bool stream) : stream_(stream) {}
  int64_t failWrite = -1;
  std::chrono::milliseconds failAfter{0};
  std::mutex mutex;
  std::vector<std::pair<int64_t, Frame>> committed;  // index, pixels
  std::set<int64_t> written, discarded;
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> lastIndex{-1};
  std::atomic<bool> outOfOrder{false};
  bool finished = false;

  int32_t ConcurrentWrites() const override { return stream_ ? 1 : 8; }
  std::string Write(JobFrame& frame) override {
    if (writing.fetch_add(1) > 0 && stream_) overlapped = true;
    if (stream_ && lastIndex.exchange(frame.index) != frame.index - 1) outOfOrder = true;
    std::string e;
    if (frame.index == failWrite) {
      std::this_thread::sleep_for(failAfter);
      e = "cannot write " + std::to_string(frame.index);
    } else {
      frame.pending = frame.output;  // a copy: the flow renders into the output again
      const std::lock_guard lock(mutex);
      written.insert(frame.index);
      if (stream_) committed.emplace_back(frame.index, frame.output);
    }
    --writing;
    return e;
  }
  std::string Commit(JobFrame& frame) override {
    if (stream_) return {};
    const std::lock_guard lock(mutex);
    committed.emplace_back(frame.index, std::any_cast<Frame>(frame.pending));
    return {};
  }
  void Discard(JobFrame& frame) override {
    const std::lock_guard lock(mutex);
    discarded.insert(frame.index);
  }
  std::string Finish() override {
    finished = true;
    return {};
  }

 private:
  bool stream_;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session_.Start(VIZOREL_PLUGIN_PATH), "");
    ASSERT_EQ(session_.Set("Size", "12"), "");
    Animation keyed(session_.Lookup());
    ASSERT_EQ(keyed.AddSetting("Center@100=5,5"), "");
    ASSERT_EQ(keyed.AddSetting("Center@140=35,25"), "");
    ASSERT_EQ(session_.SetAnimation(keyed), "");
  }
  Session session_{2};
};

JobFlow Flowing() {
  JobFlow flow;
  flow.readers = 3;
  flow.writers = 4;
  flow.inputs = 5;
  flow.outputs = 6;
  return flow;
}

TEST_F(JobTest, FlowWritesThePlainLoopsFramesInOrder) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "a stream" : "files");
    MemorySource plainIn(40, stream), flowIn(40, stream);
    MemorySink plainOut(stream), flowOut(stream);
    int64_t done = 0;
    JobStats stats;
    ASSERT_EQ(RunJob(session_, plainIn, plainOut), "");
    ASSERT_EQ(RunJob(
                  session_, flowIn, flowOut, [&] { ++done; }, Flowing(), &stats),
              "");
    ASSERT_EQ(flowOut.committed.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(flowOut.committed[i].first, static_cast<int64_t>(i));
      EXPECT_TRUE(SamePixels(flowOut.committed[i].second, plainOut.committed[i].second)) << i;
    }
    EXPECT_TRUE(flowOut.finished);
    EXPECT_EQ(done, 40);
    EXPECT_EQ(stats.framesWritten, 40);
    EXPECT_LE(stats.peakFramesInFlight, stats.framesInFlight);
    EXPECT_LE(stats.peakPixelBytes, int64_t{stats.framesInFlight} * W * H * 4);
    EXPECT_FALSE(flowIn.overlapped || flowIn.outOfOrder);
    EXPECT_FALSE(flowOut.overlapped || flowOut.outOfOrder);
  }
}

TEST_F(JobTest, FirstFailureInFrameOrderEndsTheJobAndNothingAfterItIsCommitted) {
  struct Case {
    const char* what;
    bool stream;
    int64_t failRead, noPicture, failWrite;
    int readDelayMs, writeDelayMs;  // before a failing read or write gives up
    int64_t expectAt;
    const char* says;
  } cases[] = {
      {"a read", false, 17, -1, -1, 0, 0, 17, "cannot read 17"},
      {"a render", false, -1, 9, -1, 0, 0, 9, "frame 109: the source gave no picture"},
      {"a slow write", false, -1, -1, 6, 0, 40, 6, "cannot write 6"},
      {"a slow write before a read", false, 12, -1, 6, 0, 40, 6, "cannot write 6"},
      {"a write before a slow read", false, 9, -1, 6, 60, 0, 6, "cannot write 6"},
      {"a read before a render", false, 4, 20, -1, 0, 0, 4, "cannot read 4"},
      {"a stream's read", true, 11, -1, -1, 0, 0, 11, "cannot read 11"},
      {"a stream's write", true, -1, -1, 8, 0, 10, 8, "cannot write 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource in(30, c.stream);
    in.failRead = c.failRead;
    in.noPicture = c.noPicture;
    MemorySink out(c.stream);
    out.failWrite = c.failWrite;
    in.failAfter = std::chrono::milliseconds(c.readDelayMs);
    out.failAfter = std::chrono::milliseconds(c.writeDelayMs);
    EXPECT_EQ(RunJob(session_, in, out, {}, Flowing()), c.says);
    ASSERT_EQ(out.committed.size(), static_cast<size_t>(c.expectAt));
    for (size_t i = 0; i < out.committed.size(); ++i)
      EXPECT_EQ(out.committed[i].first, static_cast<int64_t>(i));
    EXPECT_FALSE(out.finished);
    // Everything written past the failure went again.
    for (int64_t index : out.written) {
      if (index > c.expectAt && !c.stream) {
        EXPECT_EQ(out.discarded.count(index), 1u) << index;
      }
    }
    for (int64_t index : out.discarded) EXPECT_GT(index, c.expectAt);
  }
}

}  // namespace
}  // namespace kvhost::engine
