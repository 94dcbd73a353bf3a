// ffprobe / ffmpeg child processes and the raw argb pipes to them. The children are started
// with posix_spawnp (fork-and-exec without a shell, safe in a process with threads) and their
// stderr goes to an unlinked temporary file, so a chatty ffmpeg can never block on it.
#include "kvhost/media/video.h"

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
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"
#include "kvhost/process/child_process.h"
#include "kvhost/process/interrupt.h"

namespace kvhost::media {

namespace {

std::string ffmpegProgram = "ffmpeg";
std::string ffprobeProgram = "ffprobe";

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ErrorsFile() { return process::ChildErrorsFile(); }

// The line of ffmpeg's stderr that says what went wrong: its first (what follows is mostly the
// consequence, "Conversion failed!").
std::string ErrorLine(int fd) {
  if (fd < 0) return {};
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  return FirstMeaningfulLine(text);
}

std::string Spawn(const std::vector<std::string>& args, int in, int out, int err, pid_t& pid) {
  return process::SpawnChild(args, in, out, err, pid, "is ffmpeg installed?");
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
  const std::string line = ErrorLine(errors);
  return program + " failed (" + why + ")" + (line.empty() ? "" : ": " + line);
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
  pollfd fds[2] = {{fd, events, 0}, {process::InterruptFd(), POLLIN, 0}};
  while (process::InterruptSignal() == 0) {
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

// A rate or time base as ffprobe and ffmpeg write them ("30000/1001", "1/12288").
bool ParseRate(std::string_view text, int32_t& num, int32_t& den) {
  int64_t n = 0, d = 0;
  if (!ParseFrameRate(Trim(text), INT32_MAX, n, d)) return false;
  num = static_cast<int32_t>(n);
  den = static_cast<int32_t>(d);
  return true;
}

double ParseSeconds(const nlohmann::json& v) {
  try {
    return v.is_string() ? std::stod(v.get<std::string>()) : v.is_number() ? v.get<double>() : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

std::string LowerExtension(const std::string& path) {
  return AsciiLower(std::filesystem::path(path).extension().string());
}

// ffmpeg names the file it was writing; the user knows only the final name.
std::string ShowFinalName(std::string text, const std::string& temp, const std::string& path) {
  for (size_t at = text.find(temp); !temp.empty() && at != std::string::npos;
       at = text.find(temp, at + path.size()))
    text.replace(at, temp.size(), path);
  return text;
}

// Runs `args` to its end, handing its output to `take` as it comes; once `take` returns false
// the child is ended, and how it ended does not count. Empty, else why it failed.
std::string RunReading(const std::vector<std::string>& args,
                       const std::function<bool(std::string_view)>& take) {
  const std::string program = std::filesystem::path(args[0]).filename().string();
  int errors = ErrorsFile();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    CloseFd(errors);
    return "cannot make a pipe for " + program;
  }
  pid_t pid = -1;
  std::string e = Spawn(args, -1, fds[1], errors, pid);
  CloseFd(fds[1]);
  if (e.empty()) {
    char buf[1 << 16];
    bool wanted = true;
    ssize_t n;
    while (wanted && (n = ::read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      wanted = take(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (wanted)
      e = Wait(pid, program, errors);
    else
      Kill(pid);
  }
  CloseFd(fds[0]);
  CloseFd(errors);
  return e;
}

// A video is read only from a regular file: ffmpeg would wait on a FIFO for ever. Empty or
// one line saying what is there instead.
std::string CheckVideoFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return {};
  const std::string kind = SpecialFileKind(path);
  return path + (kind.empty() ? ": no such file" : ": is " + kind + ", not a video file");
}

// Runs ffprobe on `path` with `options`, as RunReading. Empty or one line naming the file.
std::string RunProbe(const std::string& path, std::vector<std::string> options,
                     const std::function<bool(std::string_view)>& take) {
  if (std::string e = CheckVideoFile(path); !e.empty()) return e;
  options.insert(options.begin(), {ffprobeProgram, "-v", "error"});
  options.push_back(path);
  std::string e = RunReading(options, take);
  return e.empty() ? e : path + ": " + e;
}

// ffmpeg's input options for a read from `start`: the same for the trial and for the read, so
// that both decode alike. The original stamps, for the proof to read; decoding from the seek with
// nothing dropped by time, so that the frames dropped are counted, never guessed.
std::vector<std::string> SeekInputArguments(const SeekStart& start) {
  if (!start.seek) return {};
  return {"-copyts", "-noaccurate_seek", "-ss", SecondsArgument(start.seconds)};
}

// The stamp of a framecrc line's pts (in `num`/`den` seconds) in the stream's time base; false
// when it is not a whole number of its ticks.
bool StampInStreamBase(int64_t pts, int64_t num, int64_t den, const VideoFrameTimes& times,
                       int64_t& stamp) {
  if (num == times.timeBaseNum && den == times.timeBaseDen) {
    stamp = pts;
    return true;
  }
  __extension__ using Wide = __int128;  // stamps times time bases pass 64 bits
  const Wide top = static_cast<Wide>(pts) * num * times.timeBaseDen;
  const Wide bottom = static_cast<Wide>(den) * times.timeBaseNum;
  if (bottom == 0 || top % bottom != 0) return false;
  stamp = static_cast<int64_t>(top / bottom);
  return true;
}

// Decodes from `candidate`'s seek with no pixel converted (ffmpeg's wrapped frames, whose
// framecrc lines give each frame's stamp) until the stamps prove or refute it; the decoder is
// ended then. True when proved, with the frames to skip set.
bool ProveSeek(const std::string& path, const VideoFrameTimes& times, int64_t frame,
               SeekStart& candidate, SeekLanding& landing) {
  std::vector<std::string> args = {ffmpegProgram, "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const std::string& a : SeekInputArguments(candidate)) args.push_back(a);
  args.insert(args.end(), {"-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-c:v",
                           "wrapped_avframe", "-enc_time_base", "-1", "-f", "framecrc", "-"});
  SeekProof proof(times, frame);
  SeekProof::Verdict verdict = SeekProof::Verdict::Open;
  int64_t num = 0, den = 0;
  std::string rest;
  // "#tb 0: 1/12288", then "0, dts, pts, duration, size, checksum" a frame.
  auto line = [&](const std::string& l) {
    if (l.rfind("#tb 0:", 0) == 0) {
      int32_t n = 0, d = 0;
      const size_t from = l.find_first_not_of(' ', 6);
      if (from != std::string::npos && ParseRate(l.substr(from), n, d)) {
        num = n;
        den = d;
      }
      return;
    }
    if (l.empty() || l[0] == '#') return;
    const size_t c1 = l.find(','), c2 = l.find(',', c1 + 1), c3 = l.find(',', c2 + 1);
    int64_t pts = 0, stamp = 0;
    try {
      if (c3 == std::string::npos || den == 0) throw std::invalid_argument("no stamp");
      pts = std::stoll(l.substr(c2 + 1, c3 - c2 - 1));
    } catch (const std::exception&) {
      verdict = SeekProof::Verdict::Refuted;
      return;
    }
    // A stamp between the stream's ticks names no frame; it still counts as a frame handed out.
    if (!StampInStreamBase(pts, num, den, times, stamp)) stamp = INT64_MIN;
    verdict = proof.Take(stamp);
  };
  RunReading(args, [&](std::string_view chunk) {
    rest.append(chunk);
    size_t from = 0;
    for (size_t nl;
         verdict == SeekProof::Verdict::Open && (nl = rest.find('\n', from)) != std::string::npos;
         from = nl + 1)
      line(rest.substr(from, nl - from));
    rest.erase(0, from);
    return verdict == SeekProof::Verdict::Open && rest.size() < 4096;
  });
  if (verdict != SeekProof::Verdict::Proved) return false;
  candidate.skip = proof.Skip();
  landing = {proof.Key(), proof.BeforeKey()};
  return true;
}

// Where a read from `frame` starts: a seek a trial proves (or proved before, for a frame at or
// after the key frame it lands on), else the file's start.
SeekStart FindSeekStart(const std::string& path, const VideoFrameTimes& times, int64_t frame,
                        SeekLandings& known) {
  SeekStart start;
  start.skip = frame;
  if (frame <= 0) return start;
  if (times.stamps.empty()) {
    start.fromStart = "its packets state no presentation times";
    return start;
  }
  std::vector<SeekStart> candidates = SeekCandidates(times, frame);
  if (candidates.empty()) start.fromStart = "no key frame before it but the first";
  for (SeekStart& c : candidates) {
    const auto seen = known.find(c.seconds);
    if (seen != known.end() && seen->second.key <= frame) {
      c.skip = seen->second.beforeKey + (frame - seen->second.key);
      return c;
    }
    SeekLanding landing;
    if (ProveSeek(path, times, frame, c, landing)) {
      if (known.size() >= 256) known.clear();
      known[c.seconds] = landing;
      return c;
    }
    start.fromStart = "no seek was proved to land on it";
  }
  return start;
}

}  // namespace

std::string SecondsArgument(double seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", seconds < 0 ? 0.0 : seconds);
  return text;
}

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
  std::string out;
  if (std::string e = RunProbe(path,
                               {"-show_entries",
                                "stream=codec_type,codec_name,width,height,r_frame_rate,"
                                "avg_frame_rate,duration,start_time:stream_side_data="
                                "rotation:stream_tags=rotate:format=duration,start_time",
                                "-of", "json"},
                               [&](std::string_view chunk) {
                                 out.append(chunk);
                                 return out.size() <= (1u << 20);
                               });
      !e.empty())
    return e;

  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || !doc["streams"].is_array())
    return path + ": ffprobe gave no stream list";
  VideoInfo found;
  bool video = false;
  for (const nlohmann::json& s : doc["streams"]) {
    const std::string type = s.value("codec_type", "");
    if (type == "audio" && !found.hasAudio) {
      found.hasAudio = true;
      found.audioCodec = s.value("codec_name", "");
    }
    if (type != "video" || video) continue;
    video = true;
    found.width = s.value("width", 0);
    found.height = s.value("height", 0);
    // A display matrix (or the older "rotate" tag, clockwise) turns the frames as they are
    // decoded; a quarter turn swaps their sides.
    double turn = 0;
    if (s.contains("side_data_list") && s["side_data_list"].is_array())
      for (const nlohmann::json& d : s["side_data_list"])
        if (d.contains("rotation") && d["rotation"].is_number()) turn = d["rotation"].get<double>();
    if (turn == 0 && s.contains("tags") && s["tags"].contains("rotate"))
      turn = -ParseSeconds(s["tags"]["rotate"]);
    found.rotation = static_cast<int32_t>(((std::lround(turn / 90.0) % 4) + 4) % 4 * 90);
    if (found.rotation == 90 || found.rotation == 270) std::swap(found.width, found.height);
    if (!ParseRate(s.value("r_frame_rate", ""), found.rateNum, found.rateDen) &&
        !ParseRate(s.value("avg_frame_rate", ""), found.rateNum, found.rateDen))
      return path + ": the video stream states no frame rate";
    if (s.contains("duration")) found.durationSeconds = ParseSeconds(s["duration"]);
    if (s.contains("start_time")) found.startSeconds = ParseSeconds(s["start_time"]);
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

std::string ProbeFrameTimes(const std::string& path, VideoFrameTimes& times) {
  // Lines "packet,1024,0.083333,K_" (pts, its time; packets in decoding order),
  // "stream,1/12288" and "format,0.000000".
  struct Packet {
    int64_t stamp;
    double seconds;
    bool keyframe;
  };
  std::vector<Packet> packets;
  bool timed = true;
  double start = 0;
  int32_t baseNum = 0, baseDen = 0;
  std::string rest;
  bool tooMany = false;
  auto field = [](const std::string& l, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n && from != std::string::npos; ++i) {
      from = l.find(',', from);
      if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos) return std::string();
    return l.substr(from, l.find(',', from) - from);
  };
  auto take = [&](const std::string& l) {
    if (l.rfind("format,", 0) == 0) {
      try {
        start = std::stod(field(l, 1));
      } catch (const std::exception&) {
        start = 0;
      }
      return;
    }
    if (l.rfind("stream,", 0) == 0) {
      if (!ParseRate(field(l, 1), baseNum, baseDen)) baseNum = baseDen = 0;
      return;
    }
    if (l.rfind("packet,", 0) != 0) return;
    if (packets.size() >= MaxVideoFrames) {
      tooMany = true;
      return;
    }
    const std::string flags = field(l, 3);
    // D: a packet the container's edit list drops; the decoder never hands it over.
    if (flags.find('D') != std::string::npos) return;
    Packet p{0, 0, flags.rfind('K', 0) == 0};
    try {
      const std::string stamp = field(l, 1), seconds = field(l, 2);
      size_t usedStamp = 0, usedSeconds = 0;
      p.stamp = std::stoll(stamp, &usedStamp);
      p.seconds = std::stod(seconds, &usedSeconds);
      if (usedStamp != stamp.size() || usedSeconds != seconds.size() || !std::isfinite(p.seconds))
        timed = false;
    } catch (const std::exception&) {
      timed = false;  // "N/A": the container keeps no presentation time for it
    }
    packets.push_back(p);
  };
  std::string e =
      RunProbe(path,
               {"-select_streams", "v:0", "-show_entries",
                "stream=time_base:packet=pts,pts_time,flags:format=start_time", "-of", "csv"},
               [&](std::string_view chunk) {
                 rest.append(chunk);
                 size_t from = 0;
                 for (size_t nl; (nl = rest.find('\n', from)) != std::string::npos; from = nl + 1)
                   take(rest.substr(from, nl - from));
                 rest.erase(0, from);
                 if (rest.size() > 4096) rest.clear();  // no line of ours is that long
                 return !tooMany;
               });
  if (e.empty() && !rest.empty()) take(rest);
  if (!e.empty()) return e;
  if (tooMany) return path + ": more than " + std::to_string(MaxVideoFrames) + " frames";
  if (packets.empty()) return path + ": the video holds no frames";
  VideoFrameTimes found;
  found.count = static_cast<int64_t>(packets.size());
  if (timed) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.stamp < b.stamp; });
    // Two frames of one stamp cannot be told apart: the times stand, the stamps do not.
    bool distinct = baseNum > 0;
    for (size_t i = 1; i < packets.size() && distinct; ++i)
      distinct = packets[i].stamp != packets[i - 1].stamp;
    for (const Packet& p : packets) {
      found.seconds.push_back(p.seconds - start);
      found.keyframe.push_back(p.keyframe);
      if (distinct) found.stamps.push_back(p.stamp);
    }
    found.timeBaseNum = baseNum;
    found.timeBaseDen = baseDen;
  }
  times = std::move(found);
  return {};
}

std::vector<int64_t> FrameSlotsOf(const VideoInfo& info, const VideoFrameTimes& times) {
  if (times.seconds.empty() || info.rateNum <= 0) return {};
  const double frame = static_cast<double>(info.rateDen) / info.rateNum;
  const double end =
      std::max(info.durationSeconds + times.seconds.front(), times.seconds.back() + frame);
  return SlotsPerFrame(times.seconds, end, info.rateNum, info.rateDen);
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

std::string OpenVideoClip(const std::string& path, VideoClip& clip) {
  clip = VideoClip();
  clip.path = path;
  // The two probes run side by side: listing the packets takes as long as the stream probe.
  std::future<std::string> listed = std::async(std::launch::async, [&path, &times = clip.times] {
    try {
      return ProbeFrameTimes(path, times);
    } catch (const std::exception& x) {
      return path + ": " + x.what();
    }
  });
  const std::string probed = ProbeVideo(path, clip.info);
  const std::string timed = listed.get();
  if (!probed.empty()) return probed;
  if (!timed.empty()) return timed;
  for (size_t i = 0; i < clip.times.keyframe.size(); ++i)
    if (clip.times.keyframe[i]) clip.keyframes.push_back(static_cast<int64_t>(i));
  for (double t : clip.times.seconds) clip.fromFirst.push_back(t - clip.times.seconds.front());
  clip.slots = FrameSlotsOf(clip.info, clip.times);
  return {};
}

std::string VideoReader::Open(const std::string& path, const VideoReadOptions& options) {
  Stop(false);
  path_ = path;
  start_ = SeekStart();
  if (std::string e = CheckVideoFile(path); !e.empty()) return e;
  if (options.firstFrame < 0) return path + ": no frame " + std::to_string(options.firstFrame);
  if (options.firstFrame > 0) {
    VideoClip clip;
    if (std::string e = OpenVideoClip(path, clip); !e.empty()) return e;
    return OpenAt(clip, options);
  }
  if (std::string e = Launch(options, nullptr); !e.empty()) return e;
  // From the start, ffmpeg is started first, so its start and the probe overlap.
  if (std::string probed = ProbeVideo(path, info_); !probed.empty()) {
    Stop(false);
    return probed;
  }
  return {};
}

std::string VideoReader::OpenAt(const std::string& path, const VideoInfo& info,
                                const VideoFrameTimes& times, const VideoReadOptions& options) {
  Stop(false);
  path_ = path;
  info_ = info;
  start_ = SeekStart();
  if (options.firstFrame < 0) return path + ": no frame " + std::to_string(options.firstFrame);
  if (times.count > 0 && options.firstFrame >= times.count)
    return NoSuchFrame(path, options.firstFrame, times.count);
  return Launch(options, &times);
}

std::string VideoReader::Launch(const VideoReadOptions& options, const VideoFrameTimes* times) {
  pixels_ = options.pixels;
  const int64_t first = options.firstFrame;
  if (times != nullptr) {
    // The landings of another file, or of this one since changed, are not this one's.
    const std::string of = path_ + "\n" + std::to_string(times->count);
    if (landingsOf_ != of) landings_.clear();
    landingsOf_ = of;
    start_ = FindSeekStart(path_, *times, first, landings_);
  } else {
    start_.skip = first;
  }
  errors_ = ErrorsFile();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return path_ + ": cannot make a pipe for ffmpeg";
  // Fewer, larger reads: a frame is megabytes, the default pipe holds 64 KiB.
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::vector<std::string> filters;
  // Counted from where decoding starts, before any conversion.
  const int64_t dropped = start_.skip;
  const int64_t last = options.lastFrame < 0 ? -1 : options.lastFrame - first + dropped;
  if (dropped > 0 || last >= 0) {
    std::string trim = "trim=start_frame=" + std::to_string(dropped);
    if (last >= 0) trim += ":end_frame=" + std::to_string(last + 1);
    filters.push_back(trim);
  }
  if (!options.only.empty()) {
    // The decoded frames' count from the start (n) picks them, as a read from there counts.
    std::string picked;
    for (int64_t n : options.only)
      picked += (picked.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(n) + ")";
    filters.push_back("select=" + picked);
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
  // Every frame as stored, none duplicated or dropped, turned upright as a player shows it (the
  // probe swaps the sides of a quarter turn to match).
  std::vector<std::string> args = {ffmpegProgram, "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const std::string& a : SeekInputArguments(start_)) args.push_back(a);
  args.insert(args.end(), {"-i", path_, "-map", "0:v:0", "-fps_mode", "passthrough"});
  if (!chain.empty()) args.insert(args.end(), {"-vf", chain});
  // Whole frames in one write each, rather than the 32 KiB of ffmpeg's own buffer.
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", pixFmt, "-avioflags", "direct", "pipe:1"});
  std::string e = Spawn(args, -1, fds[1], errors_, pid_);
  CloseFd(fds[1]);
  frames_ = fds[0];
  if (!e.empty()) {
    Stop(false);
    return path_ + ": " + e;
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
  place_ = OutputPlace{};
}

std::string VideoWriter::Open(const std::string& path, int32_t width, int32_t height,
                              int32_t rateNum, int32_t rateDen, const std::string& audioFrom,
                              const std::vector<std::string>& codecArgs,
                              std::optional<AudioSpan> audioSpan) {
  return Start(path, width, height, rateNum, rateDen, audioFrom, audioSpan, codecArgs, nullptr);
}

std::string VideoWriter::OpenFiles(const std::string& path, const std::string& files, int64_t first,
                                   int64_t count, int32_t width, int32_t height, int32_t rateNum,
                                   int32_t rateDen, const std::string& audioFrom,
                                   std::optional<AudioSpan> audioSpan) {
  if (count <= 0) return path + ": no frames to encode";
  const Files input{files, first, count};
  return Start(path, width, height, rateNum, rateDen, audioFrom, audioSpan, {}, &input);
}

std::string VideoWriter::Start(const std::string& path, int32_t width, int32_t height,
                               int32_t rateNum, int32_t rateDen, const std::string& audioFrom,
                               std::optional<AudioSpan> audioSpan,
                               const std::vector<std::string>& codecArgs, const Files* files) {
  Abandon();
  path_ = path;
  width_ = width;
  height_ = height;
  note_.clear();
  if (width <= 0 || height <= 0 || rateNum <= 0 || rateDen <= 0)
    return path + ": invalid video size or frame rate";
  VideoEncoding encoding;
  if (codecArgs.empty()) {
    encoding = ChooseVideoEncoding(path, width, height, options_);
  } else {
    encoding.arguments = codecArgs;
    encoding.width = width;
    encoding.height = height;
  }
  if (files != nullptr && (encoding.width != width || encoding.height != height))
    return path + ": the encoder pads the frames, which only frames written one by one get";
  codedWidth_ = encoding.width;
  codedHeight_ = encoding.height;
  note_ = encoding.note;
  if (std::string e = PlaceOutput(path, links_, place_); !e.empty()) return e;
  temp_ = TemporaryNameFor(place_);

  const std::string rate = std::to_string(rateNum) + "/" + std::to_string(rateDen);
  std::vector<std::string> args = {ffmpegProgram, "-nostdin", "-hide_banner",
                                   "-loglevel",   "error",    "-y"};
  if (files == nullptr) {
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "argb", "-s",
                             std::to_string(codedWidth_) + "x" + std::to_string(codedHeight_),
                             "-framerate", rate, "-i", "pipe:0"});
  } else {
    // -xerror: a frame that does not decode ends the encoding rather than going missing.
    args.insert(args.end(), {"-xerror", "-framerate", rate, "-start_number",
                             std::to_string(files->first), "-i", files->pattern});
  }
  if (!audioFrom.empty()) {
    if (audioSpan)
      args.insert(args.end(), {"-ss", SecondsArgument(audioSpan->startSeconds), "-t",
                               SecondsArgument(audioSpan->seconds)});
    args.insert(args.end(), {"-i", audioFrom, "-map", "0:v:0", "-map", "1:a?"});
    // A stretch is cut to the sample, which a copy cannot be.
    for (const std::string& a :
         audioSpan ? ContainerAudioArguments(path) : AudioArguments(path, audioCodec_))
      args.push_back(a);
    args.push_back("-shortest");
  }
  // The frames end by their count, in the filter before the encoder: a time (-t) is rounded to
  // the input's ticks and can lose the last frame, and -frames would cut the sound at the
  // encoder's delay behind.
  if (files != nullptr)
    args.insert(args.end(), {"-vf", "trim=end_frame=" + std::to_string(files->count)});
  args.insert(args.end(), encoding.arguments.begin(), encoding.arguments.end());
  args.push_back(temp_);

  errors_ = ErrorsFile();
  // A socket rather than a pipe so that a write after ffmpeg died is an error, not SIGPIPE.
  int fds[2] = {-1, -1};
  if (files == nullptr) {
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

std::string VideoWriter::WriteFrame(const engine::Frame& frame, int64_t times) {
  if (frames_ < 0) return path_ + ": video output is not open";
  if (frame.Width() != width_ || frame.Height() != height_)
    return path_ + ": frame is " + std::to_string(frame.Width()) + "x" +
           std::to_string(frame.Height()) + ", the video " + std::to_string(width_) + "x" +
           std::to_string(height_);
  const auto* data = reinterpret_cast<const uint8_t*>(frame.Data());
  if (codedWidth_ != width_ || codedHeight_ != height_) {
    // The padding repeats the last column and row, so the edge does not bleed into black.
    padded_.resize(static_cast<size_t>(codedWidth_) * codedHeight_);
    for (int32_t y = 0; y < codedHeight_; ++y) {
      const kv::Pixel8* from =
          frame.Data() + static_cast<size_t>(std::min(y, height_ - 1)) * width_;
      kv::Pixel8* to = padded_.data() + static_cast<size_t>(y) * codedWidth_;
      std::copy(from, from + width_, to);
      for (int32_t x = width_; x < codedWidth_; ++x) to[x] = from[width_ - 1];
    }
    data = reinterpret_cast<const uint8_t*>(padded_.data());
  }
  const size_t bytes = static_cast<size_t>(codedWidth_) * static_cast<size_t>(codedHeight_) * 4;
  for (int64_t copy = 0; copy < times; ++copy)
    if (std::string e = Send(data, bytes); !e.empty()) return e;
  return {};
}

std::string VideoWriter::Send(const uint8_t* data, size_t bytes) {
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
    e = CommitTemporary(place_, temp_, "the finished video");
    temp_.clear();
    Abandon();
    return e;
  }
  Abandon();
  return path_ + ": " + e;
}

bool SoundUnderFrames(const VideoClip& clip, const std::vector<int64_t>& frames,
                      std::optional<VideoWriter::AudioSpan>& span) {
  span.reset();
  if (frames.empty()) return true;
  const auto count = static_cast<int64_t>(frames.size());
  if (frames.back() - frames.front() + 1 != count) return false;
  if (frames.front() == 0 && clip.Count() == count) return true;
  const VideoInfo& info = clip.info;
  const std::vector<int64_t>& slots = clip.slots;
  auto slotsBefore = [&](int64_t frame) {
    int64_t n = 0;
    for (int64_t f = 0; f < frame; ++f)
      n += f < static_cast<int64_t>(slots.size()) ? slots[static_cast<size_t>(f)] : 1;
    return n;
  };
  const double frame = static_cast<double>(info.rateDen) / info.rateNum;
  const int64_t from = slotsBefore(frames.front());
  span = VideoWriter::AudioSpan{static_cast<double>(from) * frame,
                                static_cast<double>(slotsBefore(frames.back() + 1) - from) * frame};
  return true;
}

}  // namespace kvhost::media
