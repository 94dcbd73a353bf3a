// The encoder and audio choices per container, ffmpeg's error line, and the frames' slots.
#include "kvhost/media/video_encoding.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <initializer_list>

#include "kvhost/core/text.h"

namespace kvhost::media {
namespace {

std::string Extension(const std::string& path) {
  return AsciiLower(std::filesystem::path(path).extension().string());
}

bool OneOf(const std::string& value, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* v) { return value == v; });
}

bool TakesCrf(const std::string& codec) {
  return OneOf(codec, {"libx264", "libx264rgb", "libx265", "libvpx-vp9", "libvpx", "libaom-av1"});
}

}  // namespace

std::string CheckEncodeOptions(const EncodeOptions& options) {
  const std::string& c = options.codec;
  // The name becomes one argument of ffmpeg's: it may not read as an option of its own.
  const bool plain = !c.empty() && c.front() != '-' && std::all_of(c.begin(), c.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
  });
  if (!c.empty() && !plain)
    return "--codec " + c + ": expected an ffmpeg encoder's name, such as libx264 or prores_ks";
  if (options.crf > 63)
    return "--crf " + std::to_string(options.crf) + ": expected 0 (best) to 51 (x264, x265) or 63";
  if (options.crf >= 0 && !c.empty() && !TakesCrf(c))
    return "--crf: " + c +
           " takes no constant-rate quality (libx264, libx265, libvpx-vp9 and "
           "libaom-av1 do)";
  return {};
}

VideoEncoding ChooseVideoEncoding(const std::string& path, int32_t width, int32_t height,
                                  const EncodeOptions& options) {
  const std::string ext = Extension(path);
  std::string codec = options.codec;
  if (codec.empty()) {
    if (OneOf(ext, {".mp4", ".m4v", ".mkv"})) codec = "libx264";
    if (ext == ".mov") codec = "prores_ks";
    if (ext == ".webm") codec = "libvpx-vp9";
    if (ext == ".avi") codec = "mpeg4";
  }
  VideoEncoding e;
  e.width = width;
  e.height = height;
  if (codec.empty()) return e;  // the container's own
  e.arguments = {"-c:v", codec};
  if (codec == "libx264" || codec == "libx265") {
    // 4:2:0 halves the chroma both ways, so its sides must be even; 4:4:4 keeps any size but
    // many players refuse it. An odd side gets one more column or row, a copy of the last.
    e.width += width % 2;
    e.height += height % 2;
    const int32_t crf = options.crf >= 0 ? options.crf : 16;
    e.arguments.insert(e.arguments.end(), {"-crf", std::to_string(crf), "-pix_fmt", "yuv420p"});
    if (e.width != width || e.height != height)
      e.note = path + ": " + (codec == "libx264" ? "H.264" : "H.265") +
               " in 4:2:0, which every player plays, needs even sides: the " +
               std::to_string(width) + "x" + std::to_string(height) + " frames are written as " +
               std::to_string(e.width) + "x" + std::to_string(e.height) +
               ", their last column or row repeated";
  } else if (codec == "prores_ks") {
    e.arguments.insert(e.arguments.end(), {"-profile:v", "4444", "-pix_fmt", "yuva444p10le"});
  } else if (codec == "libvpx-vp9") {
    // libvpx's realtime mode at speed 6 with row multithreading: CRF 12 then matches CRF 16
    // H.264's picture (SSIM and PSNR against the lossless render) in well under twice x264's
    // time, where the default good-quality mode at speed 1 takes five to ten times as long and
    // one tile's rows use one core.
    const int32_t crf = options.crf >= 0 ? options.crf : 12;
    e.arguments.insert(e.arguments.end(),
                       {"-pix_fmt", "yuva420p", "-b:v", "0", "-crf", std::to_string(crf),
                        "-deadline", "realtime", "-cpu-used", "6", "-row-mt", "1"});
  } else if (codec == "mpeg4") {
    e.arguments.insert(e.arguments.end(), {"-q:v", "3"});
  } else if (options.crf >= 0) {
    e.arguments.insert(e.arguments.end(), {"-crf", std::to_string(options.crf)});
  }
  return e;
}

std::vector<std::string> ContainerAudioArguments(const std::string& path) {
  const std::string ext = Extension(path);
  if (ext == ".webm") return {"-c:a", "libopus", "-b:a", "160k"};
  if (OneOf(ext, {".mp4", ".m4v", ".mov"})) return {"-c:a", "aac", "-b:a", "192k"};
  if (ext == ".avi") return {"-c:a", "libmp3lame", "-b:a", "192k"};
  return {};
}

std::vector<std::string> AudioArguments(const std::string& path, const std::string& codec) {
  const std::string ext = Extension(path);
  std::vector<std::string> copy = {"-c:a", "copy"};
  if (codec.empty() || ext == ".mkv") return copy;
  if (ext == ".webm")
    return OneOf(codec, {"opus", "vorbis"}) ? copy : ContainerAudioArguments(path);
  if (OneOf(ext, {".mp4", ".m4v"}))
    return OneOf(codec, {"aac", "mp3", "ac3", "eac3", "alac"}) ? copy
                                                               : ContainerAudioArguments(path);
  if (ext == ".mov")
    return OneOf(codec, {"aac", "mp3", "ac3", "eac3", "alac", "pcm_s16le", "pcm_s16be", "pcm_s24le",
                         "pcm_s24be", "pcm_f32le"})
               ? copy
               : ContainerAudioArguments(path);
  if (ext == ".avi")
    return OneOf(codec, {"mp3", "mp2", "ac3", "aac", "pcm_s16le", "pcm_u8"})
               ? copy
               : ContainerAudioArguments(path);
  return copy;
}

std::string FirstMeaningfulLine(const std::string& errors) {
  size_t at = 0;
  while (at < errors.size()) {
    size_t end = errors.find_first_of("\r\n", at);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(at, end - at);
    at = end + 1;
    // "[webm @ 0x55fd...] Only VP8 or VP9 ...": the component is ffmpeg's, not the user's.
    if (line.size() > 1 && line[0] == '[') {
      const size_t close = line.find("] ");
      if (close != std::string::npos && line.find(" @ ") < close) line = line.substr(close + 2);
    }
    while (!line.empty() && IsSpace(line.back())) line.pop_back();
    if (!line.empty()) return line;
  }
  return {};
}

std::vector<int64_t> SlotsPerFrame(const std::vector<double>& times, double end, int32_t rateNum,
                                   int32_t rateDen) {
  std::vector<int64_t> slots(times.size(), 1);
  if (times.empty() || rateNum <= 0 || rateDen <= 0) return slots;
  const double rate = static_cast<double>(rateNum) / rateDen;
  auto slotOf = [&](double t) { return std::llround((t - times.front()) * rate); };
  int64_t previous = 0;
  for (size_t i = 1; i <= times.size(); ++i) {
    int64_t next = i < times.size() ? slotOf(times[i]) : slotOf(end);
    next = std::max(next, previous + 1);
    slots[i - 1] = next - previous;
    previous = next;
  }
  return slots;
}

}  // namespace kvhost::media
