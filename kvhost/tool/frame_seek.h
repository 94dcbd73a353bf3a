// Where reading a video from frame N starts: the one rule every reader of a video by frame index
// follows (render's ranges, the farm's chunks, the preview's clips, tracking). The frame a read
// from N hands over first is, byte for byte, frame N of a reading from the start; a seek is
// taken only when it is proved to give that, else decoding starts at the beginning.
//
// The proof: frames are told apart by the stamps the decoder hands them out with. Where every
// packet states its presentation time, the decoder stamps each frame with it, so sorted they name
// the frames in order. A trial decode from the seek (no pixels converted) must show the stamp of a
// key frame at or before N, then the stamps of every frame from there to N, one after another:
// from a key frame on, the decoder gives every frame a reading from the start gives. The read
// then starts at the same seek and drops the frames the trial counted before N. Where packets
// state no time (an AVI of B-frames: ffmpeg stamps such frames by a guess from the packet order,
// frame i as i + 1), nothing tells frames apart, and decoding starts at the beginning.
//
// Pure: the trial's ffmpeg run and its arguments are VideoReader's (video.cpp); this file
// decides. What the packets tell of each frame (VideoFrameTimes) and this rule are the core a
// clip of any kind reads by.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvhost::tool {

// Where each frame of the first video stream lies, read from its packets without decoding: one
// entry a frame, in presentation order (the order VideoReader hands frames over); packets the
// container's edit list drops are left out, as the decoder leaves them out.
struct VideoFrameTimes {
  std::vector<double> seconds;  // from the file's start, as a seek counts; empty when unknown
  std::vector<bool> keyframe;   // decoding can start here
  int64_t count = 0;            // frames (packets), known even when their times are not
  // Each frame's presentation stamp in the stream's time base, as its packet states it and as
  // the decoder hands the frame out (below); empty when a packet states none.
  std::vector<int64_t> stamps;
  int64_t timeBaseNum = 0;
  int64_t timeBaseDen = 1;
};

// Where a read starts, and how many frames the decoder hands out from there before the first
// frame wanted.
struct SeekStart {
  bool seek = false;      // false: from the file's start
  double seconds = 0;     // ffmpeg's -ss (from the file's start, as -ss counts), when seeking
  int64_t skip = 0;       // frames dropped before the first wanted
  std::string fromStart;  // when not seeking past frame 0: why no seek was taken
};

// Seeks proved before on one file: the key frame each lands on, and the frames the decoder
// hands out before it, by the seek's time.
struct SeekLanding {
  int64_t key = 0;
  int64_t beforeKey = 0;
};
using SeekLandings = std::map<double, SeekLanding>;

// The seeks worth a trial for frame `frame`, best first: each lands on or before a key frame at
// or before it, the nearest first. Empty when none can be proved (no stamps, frame 0, no key
// frame before it but the first, which is the start).
std::vector<SeekStart> SeekCandidates(const VideoFrameTimes& times, int64_t frame);

// Follows a trial's frames, stamp by stamp in the order the decoder hands them out, to a
// verdict on one candidate.
class SeekProof {
 public:
  SeekProof(const VideoFrameTimes& times, int64_t frame) : times_(times), frame_(frame) {}
  enum class Verdict { Open, Proved, Refuted };
  // A stamp in the stream's time base, as the trial gave it.
  Verdict Take(int64_t stamp);
  // Once proved: frames handed out before the one wanted.
  int64_t Skip() const { return taken_ - 1; }
  // Once proved: the key frame the proof starts from, and how many frames came before it. From
  // there the decoder hands out every frame in order, so the same seek serves any frame after it.
  int64_t Key() const { return key_; }
  int64_t BeforeKey() const { return beforeKey_; }
  // Once refuted, or when the trial ended open: why, in a few words.
  const std::string& Why() const { return why_; }

 private:
  Verdict Refute(std::string why) {
    why_ = std::move(why);
    return Verdict::Refuted;
  }
  const VideoFrameTimes& times_;
  int64_t frame_;
  int64_t taken_ = 0;
  int64_t next_ = -1;  // the index whose stamp must come next; -1: no key frame seen yet
  int64_t key_ = -1;
  int64_t beforeKey_ = 0;
  std::string why_ = "the trial ended before the frame";
};

}  // namespace kvhost::tool
