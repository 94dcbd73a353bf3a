// Video files in and out as raw argb frames piped through the ffmpeg command-line tools
// (started with an argument vector, never a shell). Owns the child processes, the probe, the
// codec choice by extension, and the temporary-name-then-rename of the output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/media/frame_seek.h"
#include "kvhost/media/image_io.h"
#include "kvhost/media/video_encoding.h"

namespace kvhost::media {

// Programs used; PATH is searched when the name has no slash. Tests point them elsewhere.
void SetVideoPrograms(std::string ffmpeg, std::string ffprobe);

struct VideoInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNum = 0;  // frames per second = rateNum / rateDen
  int32_t rateDen = 1;
  double durationSeconds = 0;
  bool hasAudio = false;
  std::string audioCodec;  // the first audio stream's, as ffprobe names it ("aac", "opus")
  // The turn a player gives the stored frames (a phone's display matrix), in degrees
  // anticlockwise; width and height above are of the frames turned so, as they are read.
  int32_t rotation = 0;
  // Where the video stream and the file start (ffmpeg's -ss counts from the file's start).
  double startSeconds = 0;
  double fileStartSeconds = 0;
};

// ffmpeg's -ss and -t: seconds with six decimals, never negative.
std::string SecondsArgument(double seconds);

// Reads size, frame rate, duration, rotation and audio with ffprobe; no frame count: a video's
// frames are counted by its packets (ProbeFrameTimes, VideoClip), the count every reader of it
// goes by. Empty on success.
std::string ProbeVideo(const std::string& path, VideoInfo& info);

// "clip.mp4: no frame 400; the video holds 300 (0 to 299)".
std::string NoSuchFrame(const std::string& path, int64_t frame, int64_t count);

// True for the extensions treated as video rather than as a still image.
bool IsVideoPath(const std::string& path);

// The most frames a video's frame times are read for (38 hours at 30 frames a second).
constexpr size_t MaxVideoFrames = size_t{1} << 22;

// Where each frame of the first video stream lies (VideoFrameTimes, frame_seek.h).
std::string ProbeFrameTimes(const std::string& path, VideoFrameTimes& times);

// How many of the video's frame durations each frame holds when written at its rate so that it
// keeps its presentation time (SlotsPerFrame; the last frame lasts to the stream's end, or one
// frame duration where it tells none); empty when the times are unknown.
std::vector<int64_t> FrameSlotsOf(const VideoInfo& info, const VideoFrameTimes& times);

// A video probed once for every reader of it by frame number: what ffprobe says of it and what
// its packets tell of each frame, worked out in one place. The render job's source, the
// random-access reader, the farm's checks and a reader started past frame 0 are views of it;
// where a read from frame N starts is frame_seek's rule on these times. Reads no pixels.
struct VideoClip {
  std::string path;
  VideoInfo info;
  VideoFrameTimes times;
  std::vector<int64_t> keyframes;  // indices of the key frames, ascending
  std::vector<double> fromFirst;   // each frame's time from the first frame's; empty: unknown
  std::vector<int64_t> slots;      // FrameSlotsOf; empty when the times are unknown
  int64_t Count() const { return times.count; }
};
// Probes `path` (ProbeVideo, ProbeFrameTimes) into `clip`. Empty or one line.
std::string OpenVideoClip(const std::string& path, VideoClip& clip);

// What a reader hands over: argb frames (render), or the luma plane alone, one byte a pixel
// (tracking, where the pipe and the conversion are most of the cost).
enum class VideoPixels { Argb, Grey };

struct VideoReadOptions {
  VideoPixels pixels = VideoPixels::Argb;
  // The first frame handed over (frames count from 0 in the order they are shown), exactly the
  // frame a reading from the start gives there: ffmpeg seeks where a trial proves the seek
  // (frame_seek.h), else it decodes from the start and drops the frames before it.
  int64_t firstFrame = 0;
  int64_t lastFrame = -1;  // the last frame handed over; -1: to the end
  // Set: only these frames of a reading from the start are handed over (ascending, firstFrame
  // 0), the others decoded and dropped before any conversion.
  std::vector<int64_t> only;
};

class VideoReader {
 public:
  VideoReader() = default;
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;
  ~VideoReader();

  // Probes the file and starts decoding its first video stream. Empty on success.
  std::string Open(const std::string& path, const VideoReadOptions& options = {});
  // The same for a file already probed into `info` and `times` (ProbeFrameTimes), as a reader
  // that starts often at one frame or another does. Empty on success.
  std::string OpenAt(const std::string& path, const VideoInfo& info, const VideoFrameTimes& times,
                     const VideoReadOptions& options);
  std::string OpenAt(const VideoClip& clip, const VideoReadOptions& options) {
    return OpenAt(clip.path, clip.info, clip.times, options);
  }
  const VideoInfo& Info() const { return info_; }
  size_t FrameBytes() const;
  // True when Open reached its first frame by seeking rather than by decoding from the start.
  bool Seeked() const { return start_.seek; }
  // Where decoding started, and why not by a seek when it did not.
  const SeekStart& Start() const { return start_; }

  // The next frame, every frame as stored (no rate conversion), turned upright as a player
  // shows it (VideoInfo::rotation), into `frame`'s pixels when it already has the video's size.
  // At the end of the stream, `atEnd` is set and the image left
  // alone. Empty on success, else one line.
  std::string ReadFrame(engine::Frame& frame, bool& atEnd);
  // The same for the raw bytes of either kind: FrameBytes() of them into `data`.
  std::string ReadRaw(uint8_t* data, bool& atEnd);

 private:
  std::string Stop(bool expectSuccess);
  std::string Launch(const VideoReadOptions& options, const VideoFrameTimes* times);
  std::string path_;
  VideoInfo info_;
  VideoPixels pixels_ = VideoPixels::Argb;
  SeekStart start_;
  // Seeks proved on this file, for a reader that starts often at one frame or another.
  std::string landingsOf_;
  SeekLandings landings_;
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

  // Starts encoding frames of width x height at rateNum/rateDen per second into `path` (the
  // encoder by extension or as SetOptions asked, ChooseVideoEncoding; an odd size padded where
  // the encoder needs it, see Note). An existing `path` must be a regular file, or a link to
  // where one goes (ResolveOutputTarget). A non-empty `audioFrom` adds that file's
  // audio streams, if any, copied where the container holds them (AudioArguments); with
  // `audioSpan` only that stretch of them, cut to the sample and so encoded again (in the
  // container's own codec). A non-empty `codecArgs` replaces the encoder's choice (ffmpeg output
  // options, such as {"-c:v", "libx264", "-qp", "0"}). Empty on success.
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
  // width x height and shown for one frame duration. Every frame must decode. Refused where the
  // encoder pads the size (only WriteFrame pads). Then Finish, with no WriteFrame.
  std::string OpenFiles(const std::string& path, const std::string& files, int64_t first,
                        int64_t count, int32_t width, int32_t height, int32_t rateNum,
                        int32_t rateDen, const std::string& audioFrom,
                        std::optional<AudioSpan> audioSpan = std::nullopt);
  // Before Open: the encoder asked for (ChooseVideoEncoding) and the codec of `audioFrom`'s
  // audio, which is copied where the container holds it and encoded again where not.
  void SetOptions(const EncodeOptions& options, const std::string& audioCodec) {
    options_ = options;
    audioCodec_ = audioCodec;
  }
  // Before Open: under Links::Refuse the output is never written through a link
  // (core/whole_file.h).
  void SetLinks(Links links) { links_ = links; }
  // What Open chose that the user should hear of (an odd size padded); empty for nothing.
  const std::string& Note() const { return note_; }
  // The frame, `times` times over (a frame held for several of the video's frame durations).
  std::string WriteFrame(const engine::Frame& frame, int64_t times = 1);
  // Ends the stream, waits for ffmpeg and moves the file into place. Empty on success. An
  // interrupt (interrupt.h) noted while writing or waiting abandons the output instead.
  std::string Finish();

 private:
  void Abandon();
  struct Files {
    std::string pattern;
    int64_t first = 0;
    int64_t count = 0;
  };
  std::string Start(const std::string& path, int32_t width, int32_t height, int32_t rateNum,
                    int32_t rateDen, const std::string& audioFrom,
                    std::optional<AudioSpan> audioSpan, const std::vector<std::string>& codecArgs,
                    const Files* files);
  std::string Send(const uint8_t* data, size_t bytes);
  std::string path_;
  Links links_ = Links::Follow;
  OutputPlace place_;  // path_, or the file its links lead to
  std::string temp_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t codedWidth_ = 0;  // the size sent to ffmpeg, padded for the encoder
  int32_t codedHeight_ = 0;
  std::vector<kv::Pixel8> padded_;
  EncodeOptions options_;
  std::string audioCodec_;
  std::string note_;
  pid_t pid_ = -1;
  int frames_ = -1;
  int errors_ = -1;
};

// The sound to lay under `frames` (ascending frame indexes of `clip`) as a whole render lays
// it, frame N after the frame durations the frames before it hold (the clip's slots; one each
// when they are unknown): all of it (`span` left empty) when they are the whole video, else the
// stretch under them. False when they are not one stretch of frames, which no sound goes with.
bool SoundUnderFrames(const VideoClip& clip, const std::vector<int64_t>& frames,
                      std::optional<VideoWriter::AudioSpan>& span);

}  // namespace kvhost::media
