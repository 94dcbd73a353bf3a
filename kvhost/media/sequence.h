// Numbered frame sequences: the file-name pattern ("shots/frame.%04d.png", "frame.####.png"),
// the --frames list ("1-120", "5", "1-9x2", "1-3,10"), and checks that input frames exist.
// Reads no pixels and writes no files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvhost/engine/animation.h"

namespace kvhost::media {

// Frame numbers are non-negative and at most this (the keys' limit too); a list holds at most
// MaxFrameCount frames.
constexpr int64_t MaxFrameNumber = engine::MaxFrameNumber;
constexpr size_t MaxFrameCount = 1000000;

// A path with one frame-number field: %d, %0Nd (printf style) or a run of N '#' (width N).
// "%%" is a literal percent sign.
class FramePattern {
 public:
  // Empty on success, else one line. A path without any field is an error here; ask
  // IsFramePattern first when a plain file is also acceptable.
  std::string Parse(std::string_view pattern);
  // The path of one frame; numbers wider than the field are written in full.
  std::string PathOf(int64_t frame) const;
  const std::string& Text() const { return text_; }
  const std::string& Prefix() const { return prefix_; }  // before the field, "%%" resolved
  const std::string& Suffix() const { return suffix_; }  // after it

 private:
  std::string text_;
  std::string prefix_;
  std::string suffix_;
  int width_ = 0;
};

// True when the path holds a frame-number field (so is a sequence, not a single file).
bool IsFramePattern(std::string_view path);

// Parses a comma-separated list of "N", "A-B" and "A-BxSTEP" items, in the order given,
// duplicates dropped. Empty on success, else one line naming the list as `what` names it.
std::string ParseFrames(std::string_view text, std::vector<int64_t>& frames,
                        std::string_view what = "--frames");
// The same grammar where one run of consecutive frames is wanted ("20-40", or "7" alone):
// its first and last frame, without making the list. Empty on success, else one line.
std::string ParseFrameRange(std::string_view text, int64_t& first, int64_t& last,
                            std::string_view what = "--frames");

// The frames present on disk for a pattern, ascending (for a sequence given without --frames).
// Error when the folder is missing or holds no frame.
std::string FindFrames(const FramePattern& pattern, std::vector<int64_t>& frames);

// Empty when every frame's file exists, else a line naming the first missing one.
std::string CheckFramesExist(const FramePattern& pattern, const std::vector<int64_t>& frames);

}  // namespace kvhost::media
