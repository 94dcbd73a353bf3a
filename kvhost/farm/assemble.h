// A farm's output put together from its chunks' frames, in order, through the same video sink
// kvhost render writes with (its encoder choice, each frame held for its slots, the one layer of
// resized frames), at the source's rate, with the source's sound. Frames numbered one after the
// other, all of one size, each shown once and not padded by the encoder are read by ffmpeg
// itself (its image2 reader, on all cores); others are read here and handed to the sink as
// render hands them. Either way every frame is decoded, and the encoder gets the pixels a render
// in one process gives it, so the frames come out as that render's do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/core/host.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::farm {

struct Assembly {
  media::FramePattern frames;    // the chunks' frames
  std::string ffmpegFrames;      // the same pattern in ffmpeg's syntax (frame.%06d.tif)
  std::vector<int64_t> numbers;  // in the output's order
  int32_t width = 0;             // every frame's size, when they are all of one
  int32_t height = 0;
  std::string output;  // a video
  int32_t rateNum = 24;
  int32_t rateDen = 1;
  media::EncodeOptions encode;  // as render's --codec and --crf
  std::string audioFrom;        // the source whose sound goes along; empty for none
  std::string audioCodec;       // its codec, as ffprobe names it
  std::optional<media::VideoWriter::AudioSpan> audioSpan;  // only this stretch of it
  // Each source frame's slots by number (media::FrameSlotsOf); empty: one each.
  std::vector<int64_t> slots;
  // The one layer every frame goes into (jobs::VideoCanvas), with each frame's layout in the
  // order of `numbers`; none when every frame has the same.
  std::optional<FrameLayout> canvas;
  std::vector<FrameLayout> layouts;
};

// Empty on success, else one line; the output is then not left behind. `frameDone` is called
// after each frame written here.
std::string Assemble(const Assembly& assembly, const std::function<void()>& frameDone = {});

}  // namespace kvhost::farm
