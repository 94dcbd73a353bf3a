// A farm's output put together from its chunks' frames, in order, through the same ffmpeg
// encoder kvhost render uses, at the source's rate, with the source's sound. Frames numbered
// one after the other and all of one size are read by ffmpeg itself (its image2 reader, on all
// cores); others are read here and piped in as render pipes them. Either way every frame is
// decoded, and the encoder gets the pixels a render in one process gives it, so the frames
// come out as that render's do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/tool/sequence.h"
#include "kvhost/tool/video.h"

namespace kvhost::farm {

struct Assembly {
  tool::FramePattern frames;     // the chunks' frames
  std::string ffmpegFrames;      // the same pattern in ffmpeg's syntax (frame.%06d.tif)
  std::vector<int64_t> numbers;  // in the output's order
  int32_t width = 0;             // every frame's size, when they are all of one
  int32_t height = 0;
  std::string output;  // a video
  int32_t rateNum = 24;
  int32_t rateDen = 1;
  std::string audioFrom;  // the source whose sound goes along; empty for none
  std::optional<tool::VideoWriter::AudioSpan> audioSpan;  // only this stretch of it
};

// Empty on success, else one line; the output is then not left behind. `frameDone` is called
// after each frame.
std::string Assemble(const Assembly& assembly, const std::function<void()>& frameDone = {});

}  // namespace kvhost::farm
