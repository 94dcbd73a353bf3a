// Video files in and out as raw argb frames piped through the ffmpeg command-line tools
// (started with an argument vector, never a shell). Owns the child processes, the probe, the
// codec choice by extension, and the temporary-name-then-rename of the output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/tool/image_io.h"

namespace kvhost::tool {

// Programs used; PATH is searched when the name has no slash. Tests point them elsewhere.
void SetVideoPrograms(std::string ffmpeg, std::string ffprobe);

struct VideoInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNum = 0;  // frames per second = rateNum / rateDen
  int32_t rateDen = 1;
  double durationSeconds = 0;
  int64_t frameCount = -1;  // as the container states it; -1 when it does not
  bool hasAudio = false;
  // Where the video stream and the file start (ffmpeg's -ss counts from the file's start).
  double startSeconds = 0;
  double fileStartSeconds = 0;
  // The container states a frame count that a constant rate and the duration account for
  // exactly, so frame N starts at startSeconds + N / rate.
  bool countedAtConstantRate = false;
};

// Reads size, frame rate, duration and audio presence with ffprobe. Empty on success.
std::string ProbeVideo(const std::string& path, VideoInfo& info);

// The number of frames in the video: as the container states it when a constant rate accounts
// for it, else counted from the video stream's packets (read, not decoded). Empty or one line.
std::string CountVideoFrames(const std::string& path, const VideoInfo& info, int64_t& count);

// "clip.mp4: no frame 400; the video holds 300 (0 to 299)".
std::string NoSuchFrame(const std::string& path, int64_t frame, int64_t count);

// True for the extensions treated as video rather than as a still image.
bool IsVideoPath(const std::string& path);

// What a reader hands over: argb frames (render), or the luma plane alone, one byte a pixel
// (tracking, where the pipe and the conversion are most of the cost).
enum class VideoPixels { Argb, Grey };

struct VideoReadOptions {
  VideoPixels pixels = VideoPixels::Argb;
  // The first frame handed over (frames count from 0 in the order they are shown). ffmpeg seeks
  // there when the frame's timestamp is known (a constant rate the container accounts for, or
  // the stream's packet timestamps) and the seek is exact (an mp4 or mov file's table of
  // samples, or a trial seek landing on exactly that frame); otherwise the frames before it are
  // decoded and dropped inside ffmpeg. Either way the frames are those a reading from the start
  // gives.
  int64_t firstFrame = 0;
  int64_t lastFrame = -1;  // the last frame handed over; -1: to the end
};

class VideoReader {
 public:
  VideoReader() = default;
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;
  ~VideoReader();

  // Probes the file and starts decoding its first video stream. Empty on success.
  std::string Open(const std::string& path, const VideoReadOptions& options = {});
  const VideoInfo& Info() const { return info_; }
  size_t FrameBytes() const;
  // True when Open reached its first frame by seeking rather than by decoding from the start.
  bool Seeked() const { return seeked_; }

  // The next frame, every frame as stored (no rate conversion), into `frame`'s pixels when it
  // already has the video's size. At the end of the stream, `atEnd` is set and the image left
  // alone. Empty on success, else one line.
  std::string ReadFrame(engine::Frame& frame, bool& atEnd);
  // The same for the raw bytes of either kind: FrameBytes() of them into `data`.
  std::string ReadRaw(uint8_t* data, bool& atEnd);

 private:
  std::string Stop(bool expectSuccess);
  std::string path_;
  VideoInfo info_;
  VideoPixels pixels_ = VideoPixels::Argb;
  bool seeked_ = false;
  pid_t pid_ = -1;
  int frames_ = -1;  // decoded raw frames from ffmpeg
  int errors_ = -1;  // ffmpeg's stderr, kept in an unlinked temporary file
};

class VideoWriter {
 public:
  VideoWriter() = default;
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;
  // Unfinished output is abandoned: ffmpeg is stopped and the temporary file removed.
  ~VideoWriter();

  // Starts encoding frames of width x height at rateNum/rateDen per second into `path` (codec
  // by extension: .mp4/.m4v/.mkv H.264, .mov ProRes 4444 with alpha, .webm VP9 with alpha,
  // else ffmpeg's default). An existing `path` must be a regular file, or a link to where one
  // goes (engine::ResolveOutputTarget). A non-empty `audioFrom` copies that file's audio
  // streams, if any, unchanged; with `audioSpan` it takes only that stretch of them, cut to the
  // sample and so encoded again (in the container's usual audio codec). A non-empty
  // `codecArgs` replaces the choice by extension (ffmpeg output options, such as
  // {"-c:v", "libx264", "-qp", "0"}). Empty on success.
  struct AudioSpan {
    double startSeconds = 0;  // from the start of `audioFrom`, as ffmpeg's -ss counts
    double seconds = 0;
  };
  std::string Open(const std::string& path, int32_t width, int32_t height, int32_t rateNum,
                   int32_t rateDen, const std::string& audioFrom,
                   const std::vector<std::string>& codecArgs = {},
                   std::optional<AudioSpan> audioSpan = std::nullopt);
  // The same encoding of frames that ffmpeg reads from image files itself: `files` is a pattern
  // in ffmpeg's own syntax (frame.%06d.tif), `count` frames from number `first` on, each of
  // width x height. Every frame must decode. Then Finish, with no WriteFrame.
  std::string OpenFiles(const std::string& path, const std::string& files, int64_t first,
                        int64_t count, int32_t width, int32_t height, int32_t rateNum,
                        int32_t rateDen, const std::string& audioFrom,
                        std::optional<AudioSpan> audioSpan = std::nullopt);
  std::string WriteFrame(const engine::Frame& frame);
  // Ends the stream, waits for ffmpeg and moves the file into place. Empty on success. An
  // interrupt (interrupt.h) noted while writing or waiting abandons the output instead.
  std::string Finish();

 private:
  void Abandon();
  std::string Start(const std::string& path, int32_t width, int32_t height,
                    const std::string& audioFrom, std::optional<AudioSpan> audioSpan,
                    const std::vector<std::string>& input, const std::vector<std::string>& output,
                    const std::vector<std::string>& codecArgs, bool rateValid, bool piped);
  std::string path_;
  std::string target_;  // path_, or the file its links lead to
  std::string temp_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  pid_t pid_ = -1;
  int frames_ = -1;
  int errors_ = -1;
};

// The sound to lay under `frames` (ascending frame indexes of the video `info` describes) as
// a whole render lays it, frame N at N frame durations from the file's start: all of it
// (`span` left empty) when they are the whole video, else the stretch under them. False when
// they are not one stretch of frames, which no sound goes with.
bool SoundUnderFrames(const VideoInfo& info, const std::vector<int64_t>& frames,
                      std::optional<VideoWriter::AudioSpan>& span);

}  // namespace kvhost::tool
