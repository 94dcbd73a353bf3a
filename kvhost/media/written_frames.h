// Frames an earlier run left on disk, checked before they are kept (render --resume, and the
// farm's check of every chunk). A frame's file counts as complete and valid when it is a regular
// file that reads back whole — every pixel decoded, by the same reader as any input — at the size
// the plug-in states for that frame; a video when it reads back with the job's frame count at
// that size. Anything else (missing, cut short, unreadable, another size, a folder) is rendered
// again. Writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvhost/engine/session.h"
#include "kvhost/media/clip.h"

namespace kvhost::media {

// The size an image file's header declares, no pixels decoded. Empty or one line.
std::string ImageFileSize(const std::string& path, int32_t& width, int32_t& height);

// The full-resolution size of input frame `number` (a video's, a still's, a sequence file's).
using InputSizeFn = std::function<std::string(int64_t number, int32_t& width, int32_t& height)>;

// The sizes of a job's input frames: a video's from its probe, a sequence's and a still's from
// each file's header.
InputSizeFn InputSizesOf(const Clip& clip);

class WrittenFrames {
 public:
  // `session` has its setup applied; it states each frame's size (Session::PrepareLayout).
  WrittenFrames(engine::Session& session, InputSizeFn inputSize)
      : session_(session), inputSize_(std::move(inputSize)) {}

  // The size frame `number` is rendered at. Empty or one line.
  std::string ExpectedSize(int64_t number, int32_t& width, int32_t& height);
  // How closely a frame's file is looked at: its header alone (the size it declares, and
  // enough bytes to hold the pixels where the format says how many), or every pixel decoded.
  enum class Look { Header, Whole };
  // Empty when `path` holds frame `number` complete and valid, else why not ("no such file",
  // "is 64x48, not 96x64", the reader's complaint).
  std::string CheckImage(const std::string& path, int64_t number, Look look = Look::Whole);
  // Empty when the video at `path` holds `count` frames of the size of frame `first`.
  std::string CheckVideo(const std::string& path, int64_t first, int64_t count);

 private:
  engine::Session& session_;
  InputSizeFn inputSize_;
};

}  // namespace kvhost::media
