// A job's frames on disk: a still, a numbered sequence and a video as the engine's frame sources,
// and the same three as its sinks. A file's metadata travels with its frame (JobFrame::carried),
// so a written frame keeps its source's. Each touches files only when asked for a frame; the
// checks that need no frame (paths, frame lists, folders) are made before, by render_job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/engine/job.h"
#include "kvhost/media/image_io.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::media {

// Files are independent of one another: the job's flow decides how many are worked on at once.
constexpr int32_t ManyAtOnce = 64;

// One picture given as every frame of a list (a still's --frames), shared, never copied.
class StillSource : public engine::FrameSource {
 public:
  StillSource(std::shared_ptr<const Image> still, std::vector<int64_t> numbers)
      : still_(std::move(still)), numbers_(std::move(numbers)) {}
  int64_t Count() const override { return static_cast<int64_t>(numbers_.size()); }
  std::string Read(engine::JobFrame& into, bool& atEnd) override;

 private:
  std::shared_ptr<const Image> still_;
  std::vector<int64_t> numbers_;
};

// The files of a numbered sequence, each read on its own, several at once.
class SequenceSource : public engine::FrameSource {
 public:
  SequenceSource(FramePattern pattern, std::vector<int64_t> numbers)
      : pattern_(std::move(pattern)), numbers_(std::move(numbers)) {}
  int64_t Count() const override { return static_cast<int64_t>(numbers_.size()); }
  int32_t ConcurrentReads() const override { return ManyAtOnce; }
  std::string Read(engine::JobFrame& into, bool& atEnd) override;

 private:
  FramePattern pattern_;
  std::vector<int64_t> numbers_;
};

// How many of the output video's frame durations a video frame holds (JobFrame::carried of a
// video's frames): more than one where the source's next frame comes later than one duration
// on (a gap, or a variable rate), so that each keeps its presentation time.
struct VideoFrameSlots {
  int64_t slots = 1;
};

// A video's frames in stored order, numbered from 0; a video without frames is an error. Given
// frame numbers (ascending), only those: decoding starts at the first (VideoReader::OpenAt) and
// the frames between them are dropped; each keeps the slots it holds in the whole video. The
// job's frames are read into the pixels of frames it has let go of.
class VideoSource : public engine::FrameSource {
 public:
  VideoSource();
  // Probes, reads when the frames are shown and starts decoding; empty or one line.
  std::string Open(const std::string& path, std::vector<int64_t> numbers = {});
  // The same for a video already probed.
  std::string Open(const VideoClip& clip, std::vector<int64_t> numbers = {});
  const VideoInfo& Info() const { return reader_.Info(); }
  bool Seeked() const { return reader_.Seeked(); }
  int64_t Count() const override;
  std::string Read(engine::JobFrame& into, bool& atEnd) override;
  // After the last frame: "clip.mp4: input ended at frame N of M" when fewer frames decoded
  // than the file holds by its packets or its duration (a cut-off file); empty otherwise.
  std::string Shortfall() const;

 private:
  struct Spares;
  std::string path_;
  VideoReader reader_;
  std::vector<int64_t> numbers_;
  int64_t next_ = 0;            // the number of the frame the reader gives next
  std::vector<double> times_;   // each frame's presentation time from the first's; may be empty
  std::vector<int64_t> slots_;  // of each frame, for the times
  int64_t count_ = 0;           // the video's frames, by its packets
  int64_t read_ = 0;
  std::shared_ptr<Spares> spares_;  // shared with the frames out in the job
};

// The one frame of a still job, written to `path` in its source file's layout. `pixelForPixel`:
// the frames are rendered at the source's resolution (no downsample), so a pixel the effect
// left as it was keeps the source's own samples (WriteImage).
class StillSink : public engine::FrameSink {
 public:
  explicit StillSink(std::string path, bool pixelForPixel = true, Links links = Links::Follow)
      : path_(std::move(path)), pixelForPixel_(pixelForPixel), links_(links) {}
  std::string Write(engine::JobFrame& frame) override;
  std::string Finish() override { return {}; }

 private:
  std::string path_;
  bool pixelForPixel_;
  Links links_;
};

// Each frame to the pattern's file of its number, as StillSink writes it, several at once:
// written whole under a temporary name, moved into place in frame order.
class SequenceSink : public engine::FrameSink {
 public:
  explicit SequenceSink(FramePattern pattern, bool pixelForPixel = true,
                        Links links = Links::Follow)
      : pattern_(std::move(pattern)), pixelForPixel_(pixelForPixel), links_(links) {}
  int32_t ConcurrentWrites() const override { return ManyAtOnce; }
  std::string Write(engine::JobFrame& frame) override;
  std::string Commit(engine::JobFrame& frame) override;
  void Discard(engine::JobFrame& frame) override;
  std::string Finish() override { return {}; }

 private:
  FramePattern pattern_;
  bool pixelForPixel_;
  Links links_;
};

// A video at the given rate, its size taken from the first frame; `audioFrom` non-empty copies
// that file's audio (only `audioSpan` of it, when given). Finish moves the file into place;
// without it nothing is left behind.
class VideoSink : public engine::FrameSink {
 public:
  VideoSink(std::string path, int32_t rateNum, int32_t rateDen, std::string audioFrom,
            std::optional<VideoWriter::AudioSpan> audioSpan = std::nullopt)
      : path_(std::move(path)),
        rateNum_(rateNum),
        rateDen_(rateDen),
        audioFrom_(std::move(audioFrom)),
        audioSpan_(audioSpan) {}
  // Before the first frame: the encoder asked for, and the codec of audioFrom's audio.
  void SetOptions(const EncodeOptions& options, const std::string& audioCodec) {
    writer_.SetOptions(options, audioCodec);
  }
  // Before the first frame: every frame goes into one layer of this size, its input at this
  // place, the rest transparent (a layer the effect resizes differently frame by frame; each
  // frame's own origin is the input's place in it).
  void SetCanvas(const FrameLayout& canvas) { canvas_ = canvas; }
  void SetLinks(Links links) { writer_.SetLinks(links); }
  std::string Write(engine::JobFrame& frame) override;
  std::string Finish() override;
  // What the writer chose that the user should hear of; empty for nothing.
  const std::string& Note() const { return writer_.Note(); }

 private:
  std::string path_;
  int32_t rateNum_;
  int32_t rateDen_;
  std::string audioFrom_;
  std::optional<VideoWriter::AudioSpan> audioSpan_;
  VideoWriter writer_;
  std::optional<FrameLayout> canvas_;
  engine::Frame placed_;  // a frame in the canvas
  bool writing_ = false;
};

}  // namespace kvhost::media
