// The host's ForEachPixel: a pixel function over every pixel of a buffer, split into row bands
// on a persistent pool of threads. Owns the pool and the choice of the reported failure; it
// knows nothing of what the function computes.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kvhost/core/pixel_services.h"

namespace kvhost {
namespace {

constexpr int32_t MaxThreads = 256;
constexpr int64_t BandsPerThread = 4;  // enough bands that a slow one does not stall the pass

struct Job {
  const kv::ImageBuffer* source = nullptr;
  kv::ImageBuffer* dst = nullptr;
  void* user = nullptr;
  kv::PixelFn fn = nullptr;
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  int64_t bandRows = 1;
  std::atomic<int64_t> nextRow{0};
  // Rows above the lowest failure seen so far cannot change the answer and are skipped.
  std::atomic<int64_t> lowestFailedRow{INT64_MAX};
  std::mutex resultLock;
  int32_t result = kv::ErrNone;
};

// Runs one row left to right and stops at its first failure.
int32_t RunRow(const Job& job, int64_t y) noexcept {
  auto* out = reinterpret_cast<kv::Pixel8*>(job.dst->data + y * job.dst->rowBytes);
  const kv::ImageBuffer* src = job.source;
  const bool sourceRow = src && y < src->height;
  auto* in = sourceRow ? reinterpret_cast<kv::Pixel8*>(src->data + y * src->rowBytes) : nullptr;
  for (int64_t x = job.left; x < job.right; ++x) {
    kv::Pixel8 outsideSource{0, 0, 0, 0};
    kv::Pixel8* inPixel = !src ? &out[x] : (sourceRow && x < src->width) ? &in[x] : &outsideSource;
    if (int32_t err = job.fn(job.user, static_cast<int32_t>(x), static_cast<int32_t>(y), inPixel,
                             &out[x])) {
      return err;
    }
  }
  return kv::ErrNone;
}

void RecordFailure(Job& job, int64_t row, int32_t err) {
  std::lock_guard<std::mutex> hold(job.resultLock);
  if (row < job.lowestFailedRow.load()) {
    job.lowestFailedRow.store(row);
    job.result = err;
  }
}

// Claims bands in increasing row order until none is left or a failure makes the rest moot.
void Work(Job& job) {
  for (;;) {
    const int64_t first = job.nextRow.fetch_add(job.bandRows);
    if (first >= job.bottom) return;
    const int64_t last = std::min(first + job.bandRows, job.bottom);
    for (int64_t y = first; y < last; ++y) {
      if (y > job.lowestFailedRow.load()) return;
      if (int32_t err = RunRow(job, y)) {
        RecordFailure(job, y, err);
        return;
      }
    }
  }
}

bool UsableBuffer(const kv::ImageBuffer& b) noexcept {
  if (b.width < 0 || b.height < 0) return false;
  if (b.width == 0 || b.height == 0) return true;
  return b.data != nullptr && std::abs(static_cast<int64_t>(b.rowBytes)) >= 4 * int64_t{b.width};
}

}  // namespace

struct PixelPass::State {
  int32_t threads = 1;
  std::vector<std::thread> workers;  // threads - 1; the calling thread works too
  std::mutex runLock;                // one pass at a time
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable finished;
  uint64_t generation = 0;
  size_t finishedWorkers = 0;
  bool stopping = false;
  Job* job = nullptr;

  void WorkerLoop() {
    uint64_t seen = 0;
    for (;;) {
      Job* current;
      {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [&] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
        current = job;
      }
      Work(*current);
      std::lock_guard<std::mutex> hold(lock);
      if (++finishedWorkers == workers.size()) finished.notify_one();
    }
  }
};

PixelPass::PixelPass(int32_t threads) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = static_cast<int32_t>(std::thread::hardware_concurrency());
  state_->threads = std::clamp(threads, 1, MaxThreads);
  for (int32_t i = 1; i < state_->threads; ++i) {
    state_->workers.emplace_back([s = state_.get()] { s->WorkerLoop(); });
  }
}

PixelPass::~PixelPass() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : state_->workers) t.join();
}

int32_t PixelPass::Threads() const noexcept { return state_->threads; }

int32_t PixelPass::Run(const kv::ImageBuffer* source, const kv::IntRect* area, void* user,
                       kv::PixelFn fn, kv::ImageBuffer& dst) noexcept {
  if (!fn || !UsableBuffer(dst) || (source && !UsableBuffer(*source))) return ErrBadArgument;
  const kv::IntRect r = area ? *area : kv::IntRect{0, 0, dst.width, dst.height};
  if (r.right < r.left || r.bottom < r.top) return ErrBadArgument;

  std::lock_guard<std::mutex> onePass(state_->runLock);
  Job job;
  job.source = source;
  job.dst = &dst;
  job.user = user;
  job.fn = fn;
  job.left = std::max<int64_t>(r.left, 0);
  job.right = std::min<int64_t>(r.right, dst.width);
  job.top = std::max<int64_t>(r.top, 0);
  job.bottom = std::min<int64_t>(r.bottom, dst.height);
  if (job.right <= job.left || job.bottom <= job.top) return kv::ErrNone;

  if (state_->workers.empty()) {
    for (int64_t y = job.top; y < job.bottom; ++y) {
      if (int32_t err = RunRow(job, y)) return err;
    }
    return kv::ErrNone;
  }

  const int64_t rows = job.bottom - job.top;
  job.bandRows = std::max<int64_t>(1, rows / (state_->threads * BandsPerThread));
  job.nextRow.store(job.top);
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->job = &job;
    state_->finishedWorkers = 0;
    ++state_->generation;
  }
  state_->wake.notify_all();
  Work(job);
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->finished.wait(hold, [&] { return state_->finishedWorkers == state_->workers.size(); });
  state_->job = nullptr;
  return job.result;
}

}  // namespace kvhost
