// Center following a kvhost preset: the preset's file read on a thread of its own, never on
// the thread that asked (OBS applies a video filter's settings on its graphics thread, where a
// read would hold up the video), only its Center track kept and every key checked before the
// render sees it; and which of its frames a source's time stands for. No OBS calls here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvhost/core/controls.h"
#include "kvhost/engine/animation.h"

namespace kvhost::obs {

// What reading a preset to follow gave: its Center track alone, or one line on why not.
struct FollowedPreset {
  std::string path;
  std::shared_ptr<const engine::Animation> animation;  // null when the read failed
  std::string error;                                   // names the file
};

// Reads `path` as a preset (names checked by `lookup`) and keeps `point`'s track, each of its
// values checked on a copy of `controls` as the render would set it. A preset without that
// control, or with a value the control refuses, is an error.
FollowedPreset ReadPresetToFollow(const std::string& path, const engine::KindLookup& lookup,
                                  const ControlRegistry& controls, const std::string& point);

// Reads presets on its own thread: the newest path asked for wins over one being read, and a
// read that finishes after a newer request is dropped. `report` gets each error line, on the
// reading thread.
class PresetLoader {
 public:
  using ReadFn = std::function<FollowedPreset(const std::string& path)>;
  using ReportFn = std::function<void(const std::string& line)>;
  PresetLoader(ReadFn read, ReportFn report);
  // Waits for a read under way: a preset is a regular file of bounded size.
  ~PresetLoader();
  PresetLoader(const PresetLoader&) = delete;
  PresetLoader& operator=(const PresetLoader&) = delete;

  // Asks for `path`; empty asks for none, at once. The path asked for last is not read again.
  void Want(const std::string& path);
  // The last read that finished for the newest request: while a newer path is being read the
  // one before stays; null before any and for none. A new object for each read, so that the
  // caller can tell a new preset from the one it follows.
  std::shared_ptr<const FollowedPreset> Current() const;
  // Until the path asked for last has been read (tests).
  void WaitUntilRead();

 private:
  void Run();

  ReadFn read_;
  ReportFn report_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string wanted_;
  uint64_t wantedCount_ = 0;  // requests so far; a read is current when it answers the last
  uint64_t readCount_ = 0;
  std::shared_ptr<const FollowedPreset> current_;
  bool stopping_ = false;
  std::thread thread_;
};

// How a source's time relates to the frame it shows. OBS's Media Source reports the end of the
// frame it decoded last (cut to whole milliseconds): the frame on screen while it is paused or
// stepped, the one after it while it plays (it decodes a frame ahead). Read as the start of the
// frame shown, its time would put the lens one or two frames ahead of the picture.
enum class SourceTime {
  FrameStart,    // the start of the frame on screen
  FrameEnd,      // its end
  NextFrameEnd,  // the end of the frame after it
};

// The preset frame a source's time stands for at `rate` frames a second: floor(seconds x rate)
// for the start of a frame, ceil(seconds x rate) - 1 for its end (the frame under the instant
// before), one less again for the next frame's end. Never below 0 or past the last frame a key
// can name.
int64_t PresetFrameAt(double seconds, double rate, SourceTime time);

}  // namespace kvhost::obs
