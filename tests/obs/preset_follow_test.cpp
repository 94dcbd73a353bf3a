// Following a preset without OBS: which preset frame a source's time stands for, and the
// reader that keeps the file off the thread that asks for it.
#include "kvhost/obs/preset_follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvhost::obs {
namespace {

// OBS's Media Source, paused on frame k of a clip at `rate`, reports the frame's end cut to
// whole milliseconds; playing, the end of the frame after it.
TEST(PresetFrameAt, AMediaSourcesTimeGivesTheFrameOnScreenAtEveryRate) {
  for (const double rate : {10.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60.0, 120.0}) {
    for (int64_t k = 0; k < 2000; ++k) {
      const double end = std::floor(double(k + 1) * 1000.0 / rate) / 1000.0;
      const double nextEnd = std::floor(double(k + 2) * 1000.0 / rate) / 1000.0;
      ASSERT_EQ(PresetFrameAt(end, rate, SourceTime::FrameEnd), k) << rate << " fps, " << end;
      ASSERT_EQ(PresetFrameAt(nextEnd, rate, SourceTime::NextFrameEnd), k) << rate << " fps";
      // The start of the frame, as the filter's own clock or another source gives it.
      const double start = double(k) / rate;
      ASSERT_EQ(PresetFrameAt(start, rate, SourceTime::FrameStart), k) << rate << " fps";
    }
  }
}

TEST(PresetFrameAt, TimesOutsideTheKeysRangeAreHeldToIt) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    SourceTime time;
    int64_t frame;
  };
  for (const Case& c : {Case{0, SourceTime::FrameEnd, 0},
                        {0, SourceTime::NextFrameEnd, 0},
                        {0.02, SourceTime::NextFrameEnd, 0},
                        {-5, SourceTime::FrameStart, 0},
                        {std::nan(""), SourceTime::FrameStart, 0},
                        {inf, SourceTime::FrameEnd, 0},
                        {1e12, SourceTime::FrameStart, engine::MaxFrameNumber}}) {
    EXPECT_EQ(PresetFrameAt(c.seconds, 30, c.time), c.frame) << c.seconds;
  }
}

// Reads that go only as far as the test lets them, and what was read and on which thread.
class HeldReads {
 public:
  PresetLoader::ReadFn Read() {
    return [this](const std::string& path) {
      std::unique_lock<std::mutex> hold(lock_);
      reads_.push_back(path);
      threads_.push_back(std::this_thread::get_id());
      const size_t mine = reads_.size();
      changed_.notify_all();
      // A read on the test's own thread is not held: it fails the thread check instead of
      // hanging the test.
      if (std::this_thread::get_id() != test_)
        changed_.wait(hold, [&] { return mine <= allowed_; });
      FollowedPreset out;
      out.path = path;
      if (path.find("bad") != std::string::npos)
        out.error = path + ": not a preset";
      else
        out.animation = std::make_shared<engine::Animation>(engine::KindLookup());
      return out;
    };
  }
  PresetLoader::ReportFn Report() {
    return [this](const std::string& line) {
      const std::lock_guard<std::mutex> hold(lock_);
      reports_.push_back(line);
    };
  }
  // Lets the first `count` reads finish.
  void Allow(size_t count) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      allowed_ = count;
    }
    changed_.notify_all();
  }
  void WaitForReads(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    ASSERT_TRUE(
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return reads_.size() >= count; }));
  }
  std::vector<std::string> Reads() {
    const std::lock_guard<std::mutex> hold(lock_);
    return reads_;
  }
  std::vector<std::string> Reports() {
    const std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }
  std::thread::id FirstThread() {
    const std::lock_guard<std::mutex> hold(lock_);
    return threads_.at(0);
  }

 private:
  const std::thread::id test_ = std::this_thread::get_id();
  std::mutex lock_;
  std::condition_variable changed_;
  size_t allowed_ = 0;
  std::vector<std::string> reads_, reports_;
  std::vector<std::thread::id> threads_;
};

// Opens the reads before the loader, which waits for the one under way, goes.
struct Opened {
  HeldReads& reads;
  ~Opened() { reads.Allow(SIZE_MAX); }
};

TEST(PresetLoader, AReadThatHangsHoldsUpNeitherTheAskerNorTheNextPath) {
  HeldReads reads;
  PresetLoader loader(reads.Read(), reads.Report());
  const Opened opened{reads};
  loader.Want("slow.json");
  reads.WaitForReads(1);
  EXPECT_NE(reads.FirstThread(), std::this_thread::get_id());
  // Asked while the read hangs: the answer comes back at once, with nothing yet to follow.
  auto asked = std::async(std::launch::async, [&] {
    loader.Want("next.json");
    return loader.Current();
  });
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(asked.get(), nullptr);
  reads.Allow(2);
  loader.WaitUntilRead();
  // The first read finished after the second was asked for, and was dropped.
  EXPECT_EQ(reads.Reads(), (std::vector<std::string>{"slow.json", "next.json"}));
  EXPECT_EQ(loader.Current()->path, "next.json");
}

TEST(PresetLoader, ThePresetFollowedStaysWhileANewerIsReadAndTheNewestWins) {
  HeldReads reads;
  PresetLoader loader(reads.Read(), reads.Report());
  const Opened opened{reads};
  reads.Allow(1);
  loader.Want("a.json");
  loader.WaitUntilRead();
  const std::shared_ptr<const FollowedPreset> a = loader.Current();
  ASSERT_NE(a, nullptr);
  loader.Want("b.json");
  reads.WaitForReads(2);
  loader.Want("c.json");
  EXPECT_EQ(loader.Current(), a);
  reads.Allow(3);
  loader.WaitUntilRead();
  EXPECT_EQ(reads.Reads(), (std::vector<std::string>{"a.json", "b.json", "c.json"}));
  EXPECT_EQ(loader.Current()->path, "c.json");
}

TEST(PresetLoader, EachPathIsReadOnceUnlessItFailedAndNoneIsAtOnce) {
  HeldReads reads;
  reads.Allow(100);
  PresetLoader loader(reads.Read(), reads.Report());
  loader.Want("good.json");
  loader.WaitUntilRead();
  loader.Want("good.json");  // every settings change asks again
  loader.WaitUntilRead();
  loader.Want("bad.json");
  loader.WaitUntilRead();
  EXPECT_EQ(loader.Current()->animation, nullptr);
  loader.Want("bad.json");  // mended since, perhaps
  loader.WaitUntilRead();
  EXPECT_EQ(reads.Reads(), (std::vector<std::string>{"good.json", "bad.json", "bad.json"}));
  EXPECT_EQ(reads.Reports(),
            (std::vector<std::string>{"bad.json: not a preset", "bad.json: not a preset"}));
  loader.Want("");
  EXPECT_EQ(loader.Current(), nullptr);
  EXPECT_EQ(reads.Reads().size(), 3u);
}

}  // namespace
}  // namespace kvhost::obs
