// One long job at a time on a thread of its own.
#include "kvhost/serve/jobs.h"

#include "kvhost/core/text.h"

namespace kvhost::serve {

// Called from the work's own thread; the lock is the runner's mutex_, so Status() copies both
// counts as a pair, not one new and one old.
void JobControl::Progress(int64_t done, int64_t total) {
  std::lock_guard lock(*mutex_);
  status_->done = done;
  status_->total = total;
}

void JobControl::SetMessage(std::string message) {
  std::lock_guard lock(*mutex_);
  status_->message = std::move(message);
}

void JobControl::SetDetail(std::string detail) {
  std::lock_guard lock(*mutex_);
  status_->detail = std::move(detail);
}

// A std::thread destroyed while joinable ends the program, so the join is needed even for a job
// that finished long ago. Cancel only raises the flag; the join then waits until the work returns.
JobRunner::~JobRunner() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

std::string JobRunner::Start(const std::string& kind,
                             std::function<std::string(JobControl&)> work) {
  std::lock_guard lock(mutex_);
  if (status_.state == "running")
    return (status_.kind == "render" ? "a render to a file" : "tracking") +
           std::string(" is running; wait for it or cancel it first");
  // Joining under the lock cannot deadlock: the state left "running" in the worker's last locked
  // section, so the old thread needs mutex_ no more.
  if (thread_.joinable()) thread_.join();  // finished: its thread only has to be collected
  status_ = JobStatus{status_.id + 1, kind, "running", 0, -1, {}, {}};
  control_.mutex_ = &mutex_;
  control_.status_ = &status_;
  control_.cancelled_ = false;
  thread_ = std::thread([this, work = std::move(work)] {
    std::string error;
    // Whatever a library throws ends the job with its line, never the server.
    try {
      error = work(control_);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    } catch (const std::exception& e) {
      error = PrintableText(e.what(), 300);
      const size_t nl = error.find("\\n");
      if (nl != std::string::npos) error.erase(nl);
      if (error.empty()) error = "the job failed (an exception with no message)";
    } catch (...) {
      error = "the job failed (an exception of unknown type)";
    }
    std::lock_guard done(mutex_);
    // The flag is asked first, so a job cancelled late ends as cancelled even if the work returned
    // success or an error, and that error line is dropped.
    if (control_.Cancelled()) {
      status_.state = "cancelled";
      status_.message = "cancelled";
    } else if (!error.empty()) {
      status_.state = "failed";
      status_.message = std::move(error);
    } else {
      status_.state = "done";
    }
  });
  return {};
}

JobStatus JobRunner::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool JobRunner::Running() const {
  std::lock_guard lock(mutex_);
  return status_.state == "running";
}

void JobRunner::Cancel() { control_.cancelled_ = true; }

}  // namespace kvhost::serve
