// ffprobe / ffmpeg child processes and the raw argb pipes to them. The children are started
// with posix_spawnp (fork-and-exec without a shell, safe in a process with threads) and their
// stderr goes to an unlinked temporary file, so a chatty ffmpeg can never block on it.
#include "kvhost/tool/video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "kvhost/engine/whole_file.h"
#include "kvhost/tool/child_process.h"
#include "kvhost/tool/interrupt.h"

namespace kvhost::tool {

using engine::ResolveOutputTarget;
using engine::TemporaryNameBeside;

namespace {

std::string ffmpegProgram = "ffmpeg";
std::string ffprobeProgram = "ffprobe";

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ErrorsFile() { return ChildErrorsFile(); }

// The last non-empty line ffmpeg wrote on stderr.
std::string LastLine(int fd) { return LastLineOf(fd); }

std::string Spawn(const std::vector<std::string>& args, int in, int out, int err, pid_t& pid) {
  return SpawnChild(args, in, out, err, pid, "is ffmpeg installed?");
}

// Waits for the child; empty when it exited with 0.
std::string Wait(pid_t& pid, const std::string& program, int errors) {
  if (pid < 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                      : "killed by signal " + std::to_string(WTERMSIG(status));
  const std::string last = LastLine(errors);
  return program + " failed (" + why + ")" + (last.empty() ? "" : ": " + last);
}

void Kill(pid_t& pid) {
  if (pid < 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Waits until `fd` is ready for `events`; false when an interrupt was noted first.
bool AwaitUnlessInterrupted(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {InterruptFd(), POLLIN, 0}};
  while (InterruptSignal() == 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return true;  // ready, or the call itself will say why
  }
  return false;
}

constexpr const char* Interrupted = "interrupted";

// Wait, unless an interrupt comes first: then the child is killed and "interrupted" returned.
std::string WaitUnlessInterrupted(pid_t& pid, const std::string& program, int errors) {
  if (pid < 0) return {};
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exited >= 0) {
    const bool done = AwaitUnlessInterrupted(exited, POLLIN);
    ::close(exited);
    if (!done) {
      Kill(pid);
      return Interrupted;
    }
  }
  return Wait(pid, program, errors);
}

bool ReadFull(int fd, uint8_t* data, size_t size, size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool ParseRate(const std::string& text, int32_t& num, int32_t& den) {
  const size_t slash = text.find('/');
  try {
    const long long n = std::stoll(text.substr(0, slash));
    const long long d = slash == std::string::npos ? 1 : std::stoll(text.substr(slash + 1));
    if (n <= 0 || d <= 0 || n > INT32_MAX || d > INT32_MAX) return false;
    num = static_cast<int32_t>(n);
    den = static_cast<int32_t>(d);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

double ParseSeconds(const nlohmann::json& v) {
  try {
    return v.is_string() ? std::stod(v.get<std::string>()) : v.is_number() ? v.get<double>() : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// ffmpeg names the file it was writing; the user knows only the final name.
std::string ShowFinalName(std::string text, const std::string& temp, const std::string& path) {
  for (size_t at = text.find(temp); !temp.empty() && at != std::string::npos;
       at = text.find(temp, at + path.size()))
    text.replace(at, temp.size(), path);
  return text;
}

// Runs a program to its end with its output read into `out` (at most `limit` bytes). Empty
// when it exited with 0, else why not.
std::string Capture(const std::vector<std::string>& args, std::string& out, size_t limit) {
  out.clear();
  int errors = ErrorsFile();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    CloseFd(errors);
    return "cannot make a pipe for " + args[0];
  }
  pid_t pid = -1;
  std::string e = Spawn(args, -1, fds[1], errors, pid);
  CloseFd(fds[1]);
  bool tooLong = false;
  if (e.empty()) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (out.size() + static_cast<size_t>(n) > limit) {
        tooLong = true;
        Kill(pid);
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    e = Wait(pid, std::filesystem::path(args[0]).filename().string(), errors);
  }
  CloseFd(fds[0]);
  CloseFd(errors);
  if (tooLong) return args[0] + " said more than " + std::to_string(limit >> 20) + " MB";
  return e;
}

std::string SecondsArgument(double seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", seconds < 0 ? 0.0 : seconds);
  return text;
}

// The presentation times of a video stream's frames, from its packets in the order they are
// shown, in units of the stream's time base. `seekable` says the times tell frames apart for a
// seek: every packet has one, and the first packet read is a key frame shown first (so no
// frame before it is dropped by the decoder for want of its references).
struct FrameTimes {
  std::vector<int64_t> pts;
  int64_t timeBaseNum = 1;
  int64_t timeBaseDen = 1;
  bool seekable = false;
};

std::string ReadFrameTimes(const std::string& path, FrameTimes& times) {
  std::string out;
  // About 16 bytes a packet: ten hours at 60 frames per second fit.
  if (std::string e =
          Capture({ffprobeProgram, "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=time_base:packet=pts,flags", "-of", "compact=p=0:nk=1", path},
                  out, size_t{256} << 20);
      !e.empty())
    return path + ": " + e;
  times = FrameTimes();
  times.seekable = true;
  bool first = true, timeBase = false;
  int64_t firstPts = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const size_t bar = line.find('|');
    if (bar == std::string::npos) {
      // The stream's line: its time base, "1/30000".
      const size_t slash = line.find('/');
      int32_t num = 0, den = 0;
      if (slash != std::string::npos && ParseRate(line, num, den)) {
        times.timeBaseNum = num;
        times.timeBaseDen = den;
        timeBase = true;
      }
      continue;
    }
    const std::string pts = line.substr(0, bar), flags = line.substr(bar + 1);
    if (flags.find('D') != std::string::npos) continue;  // dropped by the container's edit
    int64_t value = 0;
    try {
      size_t used = 0;
      value = std::stoll(pts, &used);
      if (used != pts.size()) throw std::invalid_argument(pts);
    } catch (const std::exception&) {
      times.seekable = false;  // "N/A": no time to seek by
      times.pts.push_back(0);
      first = false;
      continue;
    }
    if (first) {
      if (flags.empty() || flags[0] != 'K') times.seekable = false;
      firstPts = value;
      first = false;
    } else if (value < firstPts) {
      times.seekable = false;
    }
    times.pts.push_back(value);
  }
  if (!timeBase) times.seekable = false;
  std::sort(times.pts.begin(), times.pts.end());
  return {};
}

// Where frame `index` starts, and where the frame before it does, in seconds from the start of
// the file (the way ffmpeg's -ss counts). False when the times do not tell.
bool FrameStart(const VideoInfo& info, const FrameTimes* times, int64_t index, double& start,
                double& previous) {
  if (times == nullptr) {
    const double frame = static_cast<double>(info.rateDen) / info.rateNum;
    const double offset = info.startSeconds - info.fileStartSeconds;
    start = offset + static_cast<double>(index) * frame;
    previous = start - frame;
    return true;
  }
  if (!times->seekable || index < 1 || index >= static_cast<int64_t>(times->pts.size()))
    return false;
  const double unit = static_cast<double>(times->timeBaseNum) / times->timeBaseDen;
  start =
      static_cast<double>(times->pts[static_cast<size_t>(index)]) * unit - info.fileStartSeconds;
  previous = static_cast<double>(times->pts[static_cast<size_t>(index) - 1]) * unit -
             info.fileStartSeconds;
  return start > previous;
}

// The -ss input options that start decoding at `seconds`, timestamps kept as stored.
std::vector<std::string> SeekOptions(double seconds) {
  return {"-copyts", "-ss", SecondsArgument(seconds)};
}

// Where a seek to `seconds` lands: the time of the first frame ffmpeg then gives, in seconds from
// the start of the file. Some containers (MPEG-TS) seek only roughly, so a seek is tried first.
std::string LandingOfSeek(const std::string& path, const VideoInfo& info, double seconds,
                          double& landed) {
  std::vector<std::string> args = {ffmpegProgram, "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (std::string& a : SeekOptions(seconds)) args.push_back(std::move(a));
  args.insert(args.end(), {"-noautorotate", "-i", path, "-map", "0:v:0", "-frames:v", "1",
                           "-enc_time_base", "-1", "-f", "framecrc", "-"});
  std::string out;
  if (std::string e = Capture(args, out, 1 << 20); !e.empty()) return e;
  // "#tb 0: 1/30000" then "0, dts, pts, duration, size, checksum".
  int64_t num = 0, den = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("#tb 0:", 0) == 0) {
      int32_t n = 0, d = 0;
      const std::string rate = line.substr(6);
      const size_t from = rate.find_first_not_of(' ');
      if (from != std::string::npos && ParseRate(rate.substr(from), n, d)) {
        num = n;
        den = d;
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || den == 0) continue;
    const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
    if (c3 == std::string::npos) break;
    try {
      const int64_t pts = std::stoll(line.substr(c2 + 1, c3 - c2 - 1));
      landed = static_cast<double>(pts) * static_cast<double>(num) / static_cast<double>(den) -
               info.fileStartSeconds;
      return {};
    } catch (const std::exception&) {
      break;
    }
  }
  return "ffmpeg gave no frame after the seek";
}

}  // namespace

void SetVideoPrograms(std::string ffmpeg, std::string ffprobe) {
  ffmpegProgram = std::move(ffmpeg);
  ffprobeProgram = std::move(ffprobe);
}

bool IsVideoPath(const std::string& path) {
  static const char* const extensions[] = {".mp4",  ".m4v", ".mov", ".mkv", ".webm", ".avi", ".mpg",
                                           ".mpeg", ".mxf", ".wmv", ".flv", ".ogv",  ".ts"};
  const std::string ext = LowerExtension(path);
  return std::find(std::begin(extensions), std::end(extensions), ext) != std::end(extensions);
}

std::string ProbeVideo(const std::string& path, VideoInfo& info) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return path + ": no such file";
  std::string out;
  if (std::string e = Capture({ffprobeProgram, "-v", "error", "-show_entries",
                               "stream=codec_type,width,height,r_frame_rate,avg_frame_rate,"
                               "nb_frames,duration,start_time:format=duration,start_time",
                               "-of", "json", path},
                              out, 1 << 20);
      !e.empty())
    return path + ": " + e;

  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || !doc["streams"].is_array())
    return path + ": ffprobe gave no stream list";
  VideoInfo found;
  bool video = false;
  for (const nlohmann::json& s : doc["streams"]) {
    const std::string type = s.value("codec_type", "");
    if (type == "audio") found.hasAudio = true;
    if (type != "video" || video) continue;
    video = true;
    found.width = s.value("width", 0);
    found.height = s.value("height", 0);
    if (!ParseRate(s.value("r_frame_rate", ""), found.rateNum, found.rateDen) &&
        !ParseRate(s.value("avg_frame_rate", ""), found.rateNum, found.rateDen))
      return path + ": the video stream states no frame rate";
    if (s.contains("nb_frames")) {
      try {
        found.frameCount = std::stoll(s["nb_frames"].get<std::string>());
      } catch (const std::exception&) {
      }
    }
    if (s.contains("duration")) found.durationSeconds = ParseSeconds(s["duration"]);
    if (s.contains("start_time")) found.startSeconds = ParseSeconds(s["start_time"]);
    int32_t averageNum = 0, averageDen = 1;
    const bool averaged = ParseRate(s.value("avg_frame_rate", ""), averageNum, averageDen);
    const double frames = found.durationSeconds * found.rateNum / found.rateDen;
    found.countedAtConstantRate =
        found.frameCount > 0 && found.durationSeconds > 0 && averaged &&
        int64_t{averageNum} * found.rateDen == int64_t{found.rateNum} * averageDen &&
        std::llround(frames) == found.frameCount && std::abs(frames - found.frameCount) < 0.25;
  }
  if (!video) return path + ": no video stream";
  if (doc.contains("format") && doc["format"].contains("start_time"))
    found.fileStartSeconds = ParseSeconds(doc["format"]["start_time"]);
  if (found.durationSeconds <= 0 && doc.contains("format") && doc["format"].contains("duration"))
    found.durationSeconds = ParseSeconds(doc["format"]["duration"]);
  if (found.width <= 0 || found.height <= 0 || found.width > MaxImageSide ||
      found.height > MaxImageSide || int64_t{found.width} * found.height > MaxImagePixels)
    return path + ": unsupported video size " + std::to_string(found.width) + "x" +
           std::to_string(found.height);
  info = found;
  return {};
}

std::string CountVideoFrames(const std::string& path, const VideoInfo& info, int64_t& count) {
  if (info.countedAtConstantRate) {
    count = info.frameCount;
    return {};
  }
  FrameTimes times;
  if (std::string e = ReadFrameTimes(path, times); !e.empty()) return e;
  count = static_cast<int64_t>(times.pts.size());
  return {};
}

// ---- reader -------------------------------------------------------------------------------

std::string NoSuchFrame(const std::string& path, int64_t frame, int64_t count) {
  return path + ": no frame " + std::to_string(frame) + "; the video holds " +
         std::to_string(count) + (count == 0 ? "" : " (0 to " + std::to_string(count - 1) + ")");
}

VideoReader::~VideoReader() { Stop(false); }

std::string VideoReader::Stop(bool expectSuccess) {
  if (!expectSuccess) Kill(pid_);
  CloseFd(frames_);
  std::string e = Wait(pid_, "ffmpeg", errors_);
  CloseFd(errors_);
  return e;
}

size_t VideoReader::FrameBytes() const {
  return static_cast<size_t>(info_.width) * static_cast<size_t>(info_.height) *
         (pixels_ == VideoPixels::Grey ? 1 : 4);
}

std::string VideoReader::Open(const std::string& path, const VideoReadOptions& options) {
  Stop(false);
  path_ = path;
  pixels_ = options.pixels;
  seeked_ = false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return path + ": no such file";
  const int64_t first = options.firstFrame;
  if (first < 0) return path + ": no frame " + std::to_string(first);

  // A piece that starts later is sought when the seek is known to land on its first frame:
  // the frame's time known, and the container seeking exactly (an mp4 or mov file's table of
  // samples) or a trial seek landing on it. Otherwise ffmpeg decodes from the start and drops
  // the frames before it.
  double seekTo = 0;
  if (first > 0) {
    if (std::string e = ProbeVideo(path, info_); !e.empty()) return e;
    if (info_.countedAtConstantRate && first >= info_.frameCount)
      return NoSuchFrame(path, first, info_.frameCount);
    FrameTimes times;
    const bool known = info_.countedAtConstantRate || ReadFrameTimes(path, times).empty();
    if (known && !info_.countedAtConstantRate && first >= static_cast<int64_t>(times.pts.size()))
      return NoSuchFrame(path, first, static_cast<int64_t>(times.pts.size()));
    double start = 0, previous = 0, landed = 0;
    if (known &&
        FrameStart(info_, info_.countedAtConstantRate ? nullptr : &times, first, start, previous)) {
      const double at = (start + previous) / 2;
      const std::string ext = LowerExtension(path);
      const bool sampleTable =
          info_.countedAtConstantRate && (ext == ".mp4" || ext == ".m4v" || ext == ".mov");
      if (sampleTable || (LandingOfSeek(path, info_, at, landed).empty() &&
                          std::abs(landed - start) < (start - previous) / 4)) {
        seekTo = at;
        seeked_ = true;
      }
    }
  }

  errors_ = ErrorsFile();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return path + ": cannot make a pipe for ffmpeg";
  // Fewer, larger reads: a frame is megabytes, the default pipe holds 64 KiB.
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::vector<std::string> filters;
  const int64_t dropped = seeked_ ? 0 : first;  // counted from where decoding starts
  const int64_t last = options.lastFrame < 0 ? -1 : options.lastFrame - (first - dropped);
  if (dropped > 0 || last >= 0) {
    std::string trim = "trim=start_frame=" + std::to_string(dropped);
    if (last >= 0) trim += ":end_frame=" + std::to_string(last + 1);
    filters.push_back(trim);
  }
  std::string pixFmt = "argb";
  if (pixels_ == VideoPixels::Grey) {
    // The stored luma plane taken as it is costs a fraction of a conversion to grey (the
    // tracker does not mind its studio range); other formats are first made one that has it.
    filters.push_back(
        "format=pix_fmts=yuv420p|yuvj420p|yuv422p|yuvj422p|yuv444p|yuvj444p|nv12|gray");
    filters.push_back("extractplanes=y");
    pixFmt = "gray";
  }
  std::string chain;
  for (const std::string& f : filters) chain += (chain.empty() ? "" : ",") + f;
  // Frames as stored: no rotation from metadata (the probed size would not match) and no
  // duplicated or dropped frames.
  std::vector<std::string> args = {ffmpegProgram, "-nostdin", "-hide_banner", "-loglevel", "error"};
  if (seeked_) args.insert(args.end(), {"-ss", SecondsArgument(seekTo)});
  args.insert(args.end(),
              {"-noautorotate", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough"});
  if (!chain.empty()) args.insert(args.end(), {"-vf", chain});
  // Whole frames in one write each, rather than the 32 KiB of ffmpeg's own buffer.
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", pixFmt, "-avioflags", "direct", "pipe:1"});
  std::string e = Spawn(args, -1, fds[1], errors_, pid_);
  CloseFd(fds[1]);
  frames_ = fds[0];
  if (!e.empty()) {
    Stop(false);
    return path + ": " + e;
  }
  // From the start, ffmpeg is started first, so its start and the probe overlap.
  if (first == 0)
    if (std::string probed = ProbeVideo(path, info_); !probed.empty()) {
      Stop(false);
      return probed;
    }
  return {};
}

std::string VideoReader::ReadFrame(engine::Frame& frame, bool& atEnd) {
  if (pixels_ != VideoPixels::Argb) return path_ + ": video is not read as argb";
  if (frame.Width() == info_.width && frame.Height() == info_.height)
    return ReadRaw(reinterpret_cast<uint8_t*>(frame.Data()), atEnd);
  engine::Frame next(info_.width, info_.height);
  std::string e = ReadRaw(reinterpret_cast<uint8_t*>(next.Data()), atEnd);
  if (e.empty() && !atEnd) frame = std::move(next);
  return e;
}

std::string VideoReader::ReadRaw(uint8_t* data, bool& atEnd) {
  atEnd = false;
  if (frames_ < 0) return path_ + ": video is not open";
  const size_t bytes = FrameBytes();
  size_t got = 0;
  const bool ok = ReadFull(frames_, data, bytes, got);
  if (ok && got == bytes) return {};
  const bool cleanEnd = ok && got == 0;
  std::string e = Stop(true);
  if (!e.empty()) return path_ + ": " + e;
  if (!cleanEnd) return path_ + ": the last frame from ffmpeg was cut short";
  atEnd = true;
  return {};
}

// ---- writer -------------------------------------------------------------------------------

VideoWriter::~VideoWriter() { Abandon(); }

void VideoWriter::Abandon() {
  Kill(pid_);
  CloseFd(frames_);
  CloseFd(errors_);
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    temp_.clear();
  }
}

std::string VideoWriter::Open(const std::string& path, int32_t width, int32_t height,
                              int32_t rateNum, int32_t rateDen, const std::string& audioFrom,
                              const std::vector<std::string>& codecArgs,
                              std::optional<AudioSpan> audioSpan) {
  return Start(path, width, height, audioFrom, audioSpan,
               {"-f", "rawvideo", "-pix_fmt", "argb", "-s",
                std::to_string(width) + "x" + std::to_string(height), "-framerate",
                std::to_string(rateNum) + "/" + std::to_string(rateDen), "-i", "pipe:0"},
               {}, codecArgs, rateNum > 0 && rateDen > 0, true);
}

std::string VideoWriter::OpenFiles(const std::string& path, const std::string& files, int64_t first,
                                   int64_t count, int32_t width, int32_t height, int32_t rateNum,
                                   int32_t rateDen, const std::string& audioFrom,
                                   std::optional<AudioSpan> audioSpan) {
  // -xerror: a frame that does not decode ends the encoding rather than going missing. The
  // frames end at the input (-t half a frame short of the last one's end, as -frames would cut
  // the sound at the encoder's delay behind).
  const double seconds = (static_cast<double>(count) - 0.5) * rateDen / std::max(rateNum, 1);
  return Start(
      path, width, height, audioFrom, audioSpan,
      {"-xerror", "-framerate", std::to_string(rateNum) + "/" + std::to_string(rateDen),
       "-start_number", std::to_string(first), "-t", SecondsArgument(seconds), "-i", files},
      {}, {}, rateNum > 0 && rateDen > 0 && count > 0, false);
}

std::string VideoWriter::Start(const std::string& path, int32_t width, int32_t height,
                               const std::string& audioFrom, std::optional<AudioSpan> audioSpan,
                               const std::vector<std::string>& input,
                               const std::vector<std::string>& output,
                               const std::vector<std::string>& codecArgs, bool rateValid,
                               bool piped) {
  Abandon();
  path_ = path;
  width_ = width;
  height_ = height;
  if (width <= 0 || height <= 0 || !rateValid) return path + ": invalid video size or frame rate";
  if (std::string e = ResolveOutputTarget(path, target_); !e.empty()) return e;
  temp_ = TemporaryNameBeside(target_);

  std::vector<std::string> args = {ffmpegProgram, "-nostdin", "-hide_banner",
                                   "-loglevel",   "error",    "-y"};
  args.insert(args.end(), input.begin(), input.end());
  if (!audioFrom.empty() && audioSpan) {
    args.insert(args.end(), {"-ss", SecondsArgument(audioSpan->startSeconds), "-t",
                             SecondsArgument(audioSpan->seconds), "-i", audioFrom, "-map", "0:v:0",
                             "-map", "1:a?", "-shortest"});
  } else if (!audioFrom.empty()) {
    args.insert(args.end(),
                {"-i", audioFrom, "-map", "0:v:0", "-map", "1:a?", "-c:a", "copy", "-shortest"});
  }
  args.insert(args.end(), output.begin(), output.end());
  const std::string ext = LowerExtension(path);
  const bool odd = width % 2 != 0 || height % 2 != 0;
  if (!codecArgs.empty()) {
    args.insert(args.end(), codecArgs.begin(), codecArgs.end());
  } else if (ext == ".mp4" || ext == ".m4v" || ext == ".mkv") {
    // 4:2:0 needs even sizes; an odd-sized layer keeps its size in 4:4:4 instead.
    args.insert(args.end(),
                {"-c:v", "libx264", "-crf", "16", "-pix_fmt", odd ? "yuv444p" : "yuv420p"});
  } else if (ext == ".mov") {
    args.insert(args.end(),
                {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"});
  } else if (ext == ".webm") {
    args.insert(args.end(),
                {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "24"});
  }
  args.push_back(temp_);

  errors_ = ErrorsFile();
  // A socket rather than a pipe so that a write after ffmpeg died is an error, not SIGPIPE.
  int fds[2] = {-1, -1};
  if (piped) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return path + ": cannot make a pipe for ffmpeg";
    // Room for more than a frame's worth of megabytes in flight to the encoder.
    int bytes = 4 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  std::string e = Spawn(args, fds[1], -1, errors_, pid_);
  CloseFd(fds[1]);
  frames_ = fds[0];
  if (!e.empty()) {
    Abandon();
    return path + ": " + e;
  }
  return {};
}

std::string VideoWriter::WriteFrame(const engine::Frame& frame) {
  if (frames_ < 0) return path_ + ": video output is not open";
  if (frame.Width() != width_ || frame.Height() != height_)
    return path_ + ": frame is " + std::to_string(frame.Width()) + "x" +
           std::to_string(frame.Height()) + ", the video " + std::to_string(width_) + "x" +
           std::to_string(height_);
  const auto* data = reinterpret_cast<const uint8_t*>(frame.Data());
  const size_t bytes = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
  size_t sent = 0;
  while (sent < bytes) {
    if (!AwaitUnlessInterrupted(frames_, POLLOUT)) {
      Abandon();
      return path_ + ": " + Interrupted;
    }
    const ssize_t n = ::send(frames_, data + sent, bytes - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseFd(frames_);
      std::string e = ShowFinalName(Wait(pid_, "ffmpeg", errors_), temp_, path_);
      Abandon();
      return path_ + ": " + (e.empty() ? std::string("ffmpeg stopped reading frames") : e);
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

std::string VideoWriter::Finish() {
  if (pid_ < 0) return path_ + ": video output is not open";
  CloseFd(frames_);
  std::string e = ShowFinalName(WaitUnlessInterrupted(pid_, "ffmpeg", errors_), temp_, path_);
  if (e.empty()) {
    std::error_code ec;
    std::filesystem::rename(temp_, target_, ec);
    if (ec)
      e = "cannot move the finished video into place: " + ec.message();
    else
      temp_.clear();
  }
  Abandon();
  return e.empty() ? e : path_ + ": " + e;
}

bool SoundUnderFrames(const VideoInfo& info, const std::vector<int64_t>& frames,
                      std::optional<VideoWriter::AudioSpan>& span) {
  span.reset();
  if (frames.empty()) return true;
  const auto count = static_cast<int64_t>(frames.size());
  if (frames.back() - frames.front() + 1 != count) return false;
  if (frames.front() == 0 && info.countedAtConstantRate && info.frameCount == count) return true;
  const double frame = static_cast<double>(info.rateDen) / info.rateNum;
  span = VideoWriter::AudioSpan{static_cast<double>(frames.front()) * frame,
                                static_cast<double>(count) * frame};
  return true;
}

}  // namespace kvhost::tool
