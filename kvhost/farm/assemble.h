// A farm's output put together from its chunks' frames: every frame read back in order (so
// checked once more) and piped into one video through the same ffmpeg encoder kvhost render
// uses, at the source's rate, with the source's sound; the same bytes reach the encoder as in a
// render in one process, so the frames come out as that render's do.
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
  std::vector<int64_t> numbers;  // in the output's order
  std::string output;            // a video
  int32_t rateNum = 24;
  int32_t rateDen = 1;
  std::string audioFrom;  // the source whose sound goes along; empty for none
  std::optional<tool::VideoWriter::AudioSpan> audioSpan;  // only this stretch of it
};

// Empty on success, else one line; the output is then not left behind. `frameDone` is called
// after each frame.
std::string Assemble(const Assembly& assembly, const std::function<void()>& frameDone = {});

}  // namespace kvhost::farm
