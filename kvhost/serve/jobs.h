// The preview's long work (tracking, rendering to a file) on a thread of its own, one job at a
// time, so that the page's other requests never wait for it: the page polls its progress, and
// cancelling stops it between frames. Knows nothing of what the work does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kvhost::serve {

struct JobStatus {
  uint64_t id = 0;      // 0: no job yet
  std::string kind;     // "track", "render"
  std::string state;    // "running", "done", "failed", "cancelled"
  int64_t done = 0;     // frames
  int64_t total = -1;   // -1 while unknown
  std::string message;  // what was made, or why not
  std::string detail;   // the work's own (the file written)
};

// What the work sees of its job.
class JobControl {
 public:
  void Progress(int64_t done, int64_t total);
  bool Cancelled() const { return cancelled_.load(); }
  void SetMessage(std::string message);  // shown when the work succeeds
  void SetDetail(std::string detail);

 private:
  friend class JobRunner;
  std::mutex* mutex_ = nullptr;
  JobStatus* status_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

class JobRunner {
 public:
  JobRunner() = default;
  ~JobRunner();  // cancels a running job and waits for it
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts `work` on its own thread unless a job is running (then one line says which). The
  // work returns empty on success, else the line to show.
  std::string Start(const std::string& kind, std::function<std::string(JobControl&)> work);
  JobStatus Status() const;
  bool Running() const;
  // Asks the running job to stop; it ends "cancelled".
  void Cancel();

 private:
  mutable std::mutex mutex_;
  JobStatus status_;
  JobControl control_;
  std::thread thread_;
};

}  // namespace kvhost::serve
