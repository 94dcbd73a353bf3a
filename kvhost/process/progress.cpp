// Progress line formatting and the terminal check. Writes with write(2) in one call per line
// so that it never interleaves within a line with other stderr output.
#include "kvhost/process/progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvhost::process {

namespace {

std::string Clock(double seconds) {
  const auto s = static_cast<int64_t>(std::ceil(std::max(0.0, seconds)));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  return buf;
}

int TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

// A copy of the descriptor: readers on other threads may point stderr itself at /dev/null for a
// while (image_io's QuietStderr), and the bar must still reach the terminal.
ProgressBar::ProgressBar(int64_t total, int fd)
    : total_(total),
      fd_(::isatty(fd) == 1 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1),
      enabled_(fd_ >= 0),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

ProgressBar::~ProgressBar() {
  Finish();
  if (fd_ >= 0) ::close(fd_);
}

std::string ProgressBar::Line(int64_t done, int64_t total, double elapsedSeconds, int width) {
  char text[128];
  const double fps = elapsedSeconds > 0 ? static_cast<double>(done) / elapsedSeconds : 0.0;
  std::string tail;
  if (total > 0) {
    std::snprintf(text, sizeof text, "  %lld/%lld  %.1f fps", static_cast<long long>(done),
                  static_cast<long long>(total), fps);
    tail = text;
    if (done >= total)
      tail += "  " + Clock(elapsedSeconds) + " total";
    else if (done > 0)
      tail += "  " + Clock(static_cast<double>(total - done) / fps) + " left";
  } else {
    std::snprintf(text, sizeof text, "%lld frames  %.1f fps", static_cast<long long>(done), fps);
    return std::string(text).substr(0, static_cast<size_t>(std::max(width, 0)));
  }
  const int barWidth = std::min(40, width - static_cast<int>(tail.size()) - 2);
  if (barWidth < 5) return tail.substr(tail.find_first_not_of(' '));
  const int filled = static_cast<int>(std::min<int64_t>(done, total) * barWidth / total);
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(barWidth - filled), '.') + "]" + tail;
}

void ProgressBar::Draw() {
  const auto now = std::chrono::steady_clock::now();
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int width = TerminalWidth(fd_) - 1;
  // Carriage return, the line, then clear what a longer earlier line left.
  const std::string out = "\r" + Line(done_, total_, elapsed, width) + "\x1b[K";
  ssize_t ignored = ::write(fd_, out.data(), out.size());
  (void)ignored;
}

void ProgressBar::Advance() {
  ++done_;
  if (!enabled_ || finished_) return;
  const auto now = std::chrono::steady_clock::now();
  if (done_ == total_ || now - lastDraw_ >= std::chrono::milliseconds(100)) Draw();
}

void ProgressBar::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!enabled_) return;
  Draw();
  ssize_t ignored = ::write(fd_, "\n", 1);
  (void)ignored;
}

}  // namespace kvhost::process
