// The progress bar of long renders: frames done, frames per second and time left, drawn on
// stderr only when stderr is a terminal, so logs and pipes stay clean. Knows nothing of what
// the frames are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvhost::process {

class ProgressBar {
 public:
  // `total` frames to do (0 or less: unknown, no bar or time left). Draws on `fd` if it is a
  // terminal.
  explicit ProgressBar(int64_t total, int fd = 2);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  bool Enabled() const { return enabled_; }
  // One more frame done; redraws at most ten times a second, and on the last frame.
  void Advance();
  // Final draw and newline; later calls do nothing.
  void Finish();

  // The line drawn, `width` columns at most: "[#####.....]  12/120  4.3 fps  0:25 left".
  static std::string Line(int64_t done, int64_t total, double elapsedSeconds, int width);

 private:
  void Draw();
  int64_t total_;
  int64_t done_ = 0;
  int fd_;
  bool enabled_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace kvhost::process
