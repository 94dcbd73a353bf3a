// The host's ForEachPixel: a pixel function over every pixel of a buffer, split into row bands
// on a persistent pool of threads. Owns the pool and the choice of the reported failure; it
// knows nothing of what the function computes, only that its caller's current host goes with
// the work to the pool threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvhost/core/cores.h"
#include "kvhost/core/current_host.h"
#include "kvhost/core/pixel_services.h"

namespace kvhost {
namespace {

constexpr int32_t MaxThreads = 256;
constexpr int64_t BandsPerThread = 16;     // enough bands that the heavy rows of a lens spread out
constexpr int64_t BandBytes = 128 * 1024;  // a band of output rows that stays in a core's cache

}  // namespace

// One pass: a range of rows cut into bands that the threads claim in increasing order. The
// claim counter and the failure mark sit on lines of their own: every thread writes the first
// once a band and reads the second once a row.
struct PassJob {
  // Runs rows [first, last); a non-zero result ends the thread's work at row *failedRow.
  int32_t (*runBand)(const PassJob& job, int64_t first, int64_t last, int64_t* failedRow) = nullptr;
  const kv::ImageBuffer* source = nullptr;
  kv::ImageBuffer* dst = nullptr;
  void* user = nullptr;
  kv::PixelFn fn = nullptr;
  PixelPass::RowsFn rows = nullptr;
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  int64_t bandRows = 1;
  // The caller's current host: the services a pixel function calls on a pool thread find it
  // there for the length of the pass (a pool shared by several hosts serves each in turn).
  Host* host = nullptr;
  alignas(64) std::atomic<int64_t> nextRow{0};
  // Rows above the lowest failure seen so far cannot change the answer and are skipped.
  alignas(64) std::atomic<int64_t> lowestFailedRow{INT64_MAX};
  std::mutex resultLock;
  int32_t result = kv::ErrNone;
};

namespace {

// A row without a source image, every value the loop needs in a register of its own: the
// call to the pixel function is all the loop does for most pixels of a frame.
[[gnu::noinline]] int32_t RunPlainRow(kv::PixelFn fn, void* user, int32_t row, kv::Pixel8* out,
                                      int64_t left, int64_t right) noexcept {
  for (int64_t x = left; x < right; ++x) {
    if (int32_t err = fn(user, static_cast<int32_t>(x), row, &out[x], &out[x])) return err;
  }
  return kv::ErrNone;
}

// Runs one row left to right and stops at its first failure.
int32_t RunRow(const PassJob& job, int64_t y) noexcept {
  auto* out = reinterpret_cast<kv::Pixel8*>(job.dst->data + y * job.dst->rowBytes);
  const kv::ImageBuffer* src = job.source;
  const kv::PixelFn fn = job.fn;
  void* const user = job.user;
  const auto row = static_cast<int32_t>(y);
  if (src == nullptr) return RunPlainRow(fn, user, row, out, job.left, job.right);
  const bool sourceRow = y < src->height && src->width > 0;
  auto* in = sourceRow ? reinterpret_cast<kv::Pixel8*>(src->data + y * src->rowBytes) : nullptr;
  for (int64_t x = job.left; x < job.right; ++x) {
    kv::Pixel8 outsideSource{0, 0, 0, 0};
    kv::Pixel8* inPixel = (sourceRow && x < src->width) ? &in[x] : &outsideSource;
    if (int32_t err = fn(user, static_cast<int32_t>(x), row, inPixel, &out[x])) return err;
  }
  return kv::ErrNone;
}

int32_t RunPixelBand(const PassJob& job, int64_t first, int64_t last, int64_t* failedRow) noexcept {
  for (int64_t y = first; y < last; ++y) {
    if (y > job.lowestFailedRow.load(std::memory_order_relaxed)) {
      *failedRow = INT64_MAX;
      return -1;  // moot: a lower row failed
    }
    if (int32_t err = RunRow(job, y)) {
      *failedRow = y;
      return err;
    }
  }
  return kv::ErrNone;
}

int32_t RunRowsBand(const PassJob& job, int64_t first, int64_t last, int64_t*) noexcept {
  job.rows(job.user, first, last);
  return kv::ErrNone;
}

void RecordFailure(PassJob& job, int64_t row, int32_t err) {
  std::lock_guard<std::mutex> hold(job.resultLock);
  if (row < job.lowestFailedRow.load()) {
    job.lowestFailedRow.store(row);
    job.result = err;
  }
}

// Claims bands in increasing row order until none is left or a failure makes the rest moot.
void Work(PassJob& job) {
  for (;;) {
    const int64_t first = job.nextRow.fetch_add(job.bandRows, std::memory_order_relaxed);
    if (first >= job.bottom) return;
    const int64_t last = std::min(first + job.bandRows, job.bottom);
    int64_t failedRow = INT64_MAX;
    if (int32_t err = job.runBand(job, first, last, &failedRow)) {
      if (failedRow != INT64_MAX) RecordFailure(job, failedRow, err);
      return;
    }
  }
}

}  // namespace

namespace {

// A short busy wait before sleeping: a render asks for passes back to back (a copy, then the
// kernel), and waking sleeping threads costs about 100 us a pass here, more than a frame's
// copy. About 50 us of spinning, then the condition variable.
constexpr int32_t SpinRounds = 2000;

// One round of that wait. Every 64th gives the processor to any thread that is ready to run:
// on a machine busy with other work, the thread a pass waits for may be one that a spinning
// thread keeps from running (about 5 % of a 1080p render at all threads under a load of 25).
void SpinRound(int32_t round) noexcept {
  if ((round & 63) == 63) {
    std::this_thread::yield();
    return;
  }
#if defined(__SSE2__)
  _mm_pause();
#endif
}

}  // namespace

// Workers join a pass when they see its generation, and the caller waits only for those that
// joined: a worker the system has not scheduled yet holds nothing up. The job pointer and the
// count of workers inside it are sequentially consistent, so a worker either counts itself in
// before the caller's final check or finds the pointer already cleared.
struct PixelPass::State {
  int32_t threads = 1;
  std::vector<std::thread> workers;  // threads - 1; the calling thread works too
  std::mutex runLock;                // one pass at a time
  std::mutex lock;                   // the sleeping side of the handshakes below
  std::condition_variable wake;
  std::condition_variable finished;
  std::atomic<uint64_t> generation{0};
  std::atomic<PassJob*> job{nullptr};
  std::atomic<int32_t> inside{0};
  std::atomic<bool> stopping{false};

  void WorkerLoop() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t g = generation.load(std::memory_order_acquire);
      for (int32_t spin = 0; g == seen && spin < SpinRounds; ++spin) {
        if (stopping.load(std::memory_order_relaxed)) return;
        SpinRound(spin);
        g = generation.load(std::memory_order_acquire);
      }
      if (g == seen) {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [&] { return stopping.load() || generation.load() != seen; });
        g = generation.load();
      }
      if (stopping.load()) return;
      seen = g;
      inside.fetch_add(1);
      if (PassJob* current = job.load()) {
        const CurrentHostScope carried(current->host);
        Work(*current);
      }
      if (inside.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> hold(lock);
        finished.notify_one();
      }
    }
  }
};

PixelPass::PixelPass(int32_t threads) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = UsableCores();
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
                       kv::PixelFn fn, kv::ImageBuffer& dst, bool inOrder) noexcept {
  if (!fn || !UsableBuffer(dst) || (source && !UsableBuffer(*source))) return ErrBadArgument;
  const kv::IntRect r = area ? *area : kv::IntRect{0, 0, dst.width, dst.height};
  if (r.right < r.left || r.bottom < r.top) return ErrBadArgument;

  std::lock_guard<std::mutex> onePass(state_->runLock);
  PassJob job;
  job.runBand = RunPixelBand;
  job.source = source;
  job.dst = &dst;
  job.user = user;
  job.fn = fn;
  job.left = std::max<int64_t>(r.left, 0);
  job.right = std::min<int64_t>(r.right, dst.width);
  job.top = std::max<int64_t>(r.top, 0);
  job.bottom = std::min<int64_t>(r.bottom, dst.height);
  if (job.right <= job.left || job.bottom <= job.top) return kv::ErrNone;

  if (inOrder || state_->workers.empty()) {
    for (int64_t y = job.top; y < job.bottom; ++y) {
      if (int32_t err = RunRow(job, y)) return err;
    }
    return kv::ErrNone;
  }

  const int64_t rows = job.bottom - job.top;
  const int64_t cacheRows = std::max<int64_t>(1, BandBytes / (4 * (job.right - job.left)));
  job.bandRows = std::clamp<int64_t>(rows / (state_->threads * BandsPerThread), 1, cacheRows);
  RunShared(job);
  return job.result;
}

void PixelPass::ForRows(int64_t rows, int64_t rowBytes, RowsFn fn, void* context,
                        int64_t bandsPerThread) noexcept {
  if (rows <= 0) return;
  // Below a few hundred kilobytes waking the pool costs more than it saves.
  if (state_->workers.empty() || rows * rowBytes < 512 * 1024) {
    fn(context, 0, rows);
    return;
  }
  std::lock_guard<std::mutex> onePass(state_->runLock);
  PassJob job;
  job.runBand = RunRowsBand;
  job.rows = fn;
  job.user = context;
  job.bottom = rows;
  job.bandRows =
      std::max<int64_t>(1, rows / (state_->threads * std::max<int64_t>(1, bandsPerThread)));
  RunShared(job);
}

void PixelPass::RunShared(PassJob& job) noexcept {
  State& st = *state_;
  job.host = ThreadCurrentHost();
  job.nextRow.store(job.top);
  st.job.store(&job);
  {
    // Under the lock, so a worker about to sleep either sees the new generation or is woken.
    std::lock_guard<std::mutex> hold(st.lock);
    st.generation.fetch_add(1);
  }
  st.wake.notify_all();
  Work(job);
  // Every band is claimed; no worker may join any more, and those inside finish theirs.
  st.job.store(nullptr);
  auto done = [&] { return st.inside.load() == 0; };
  for (int32_t spin = 0; !done() && spin < SpinRounds; ++spin) SpinRound(spin);
  if (!done()) {
    std::unique_lock<std::mutex> hold(st.lock);
    st.finished.wait(hold, done);
  }
}

}  // namespace kvhost
