// The web preview's side of the engine: one Session shared by every request and every tab, the
// clip it renders (a still, a sequence or a video, read through a ClipReader), its controls and
// their keys as JSON, value and key changes through the host flow, frames of any number
// rendered at full or reduced resolution and encoded as PNG, the setup as a preset, and the
// equivalent `kvhost render` command line. One mutex serialises all use of the Session; frames
// are read and encoded outside it. Knows nothing of HTTP.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/engine/session.h"
#include "kvhost/media/clip_reader.h"
#include "kvhost/serve/history.h"

namespace kvhost::serve {

// A part of a frame, in pixels of the frame as rendered (half-open).
struct FrameRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct EncodedFrame {
  std::vector<unsigned char> png;
  int64_t frame = 0;
  int32_t width = 0;  // rendered pixels, of the whole frame
  int32_t height = 0;
  std::optional<FrameRegion> region;  // the region the PNG holds, when not the whole
  int32_t originX = 0;                // the input's top-left inside the output, rendered pixels
  int32_t originY = 0;
  int32_t scale = 1;  // rendered at 1/scale
  // Every control's value on that frame, as JSON [{"name", "value", "greyed"}] in ASCII (the
  // panel follows the frame without asking again).
  std::string values;
};

// A clip as a job needs it: the file to read, and its frames.
struct ClipSnapshot {
  std::shared_ptr<media::ClipReader> reader;
  std::string path;  // empty for a picture that only lives in memory
  std::string name;
  std::shared_ptr<const void> hold;  // keeps `path` readable (a media clip's, folders.h)
};

// A tracked position of the Center on one frame.
struct TrackedKey {
  int64_t frame = 0;
  std::string value;  // "x,y"
  bool lost = false;  // the target was not found here; the value holds its last place
};

// The keys a track would put in place of others: the Center's on the frames it covers and, when
// it switches the lens off outside them, the Opacity's outside them.
struct TrackOverwrite {
  std::vector<int64_t> center;
  std::vector<int64_t> opacity;
  bool Empty() const { return center.empty() && opacity.empty(); }
};

// The resolution frames are rendered at while something moves (a drag, the scrubber): 1/2,
// or 1/4 and 1/8 for large pictures.
int32_t InteractiveScale(int32_t width, int32_t height);

class Preview {
 public:
  // threads of the host's pixel pass (0: all cores); the clip cache's budget in bytes.
  explicit Preview(int32_t threads = 0, size_t cacheBytes = size_t{1} << 30);
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // Loads, starts and defines the plug-in's controls. Empty on success, else one line.
  std::string Start(const std::string& pluginPath);
  const std::string& PluginPath() const { return pluginPath_; }

  // ---- the clip. The points go back to their defaults on it, as kvhost render would place
  // them, and their keys go; the other controls keep theirs.
  // A picture in memory: `name` is what the page shows, `commandPath` what the command line
  // reads (default: name), `path` the file it came from, if any, for the jobs to read.
  void SetImage(engine::Frame image, std::string name, std::string commandPath = {},
                std::string path = {});
  // A still, a numbered sequence or a video on disk. Empty or one line (nothing changes then).
  // `hold` keeps `path` valid while the clip is open and while a job reads it.
  std::string OpenClip(const std::string& path, std::string name, std::string commandPath = {},
                       std::shared_ptr<const void> hold = {});
  ClipSnapshot Clip();

  // ---- what the page shows
  // {version, plugin, clip, image, frame, controls (values on `frame`, keys), lost, faults}.
  std::string StateJson(int64_t frame = 0);
  // Counts every change of the setup or the clip, so that each tab sees another's changes.
  uint64_t Version() const { return version_.load(); }
  // The frames cached at the interactive scale, as [[first, last], ...].
  std::string CachedJson();
  // When the clip's frames are shown: {rate, slots: [[slots, frames], ...] (the frame durations
  // each frame holds in a render, in runs), times: each frame's time from the first, in
  // seconds, or null for one frame every 1/rate}.
  std::string TimingJson();

  // ---- values and keys. Values are validated exactly as --set validates them; a control with
  // keys takes a value on `frame` as a key there. Empty or the error, and then nothing changes.
  // Every change is one step of the history; the values of one `gesture` (a drag, named by the
  // page) are one step together.
  std::string Set(const std::string& name, const std::string& value,
                  std::optional<int64_t> frame = std::nullopt, const std::string& gesture = {});
  // A key on `frame` holding the value the control has there.
  std::string AddKey(const std::string& name, int64_t frame);
  // The key on `frame`; the last key leaves its value to the control as a constant.
  std::string RemoveKey(const std::string& name, int64_t frame);
  std::string MoveKey(const std::string& name, int64_t from, int64_t to);
  // The ease on the way from this key to the next; none: the setup's default.
  std::string SetKeyEase(const std::string& name, int64_t frame, std::optional<engine::Ease> ease);
  // Center keys on the tracked frames (ascending, one run of frames) in place of the Center's
  // keys there; its keys on other frames stay, and a Center without keys takes the track's. With
  // `switchOff`, Opacity keys switch the lens off outside those frames (tracking's
  // SwitchOffOutside, over the Opacity in force). Keys it would put in place of others are put
  // only with `replace`: otherwise `overwrite` names them and nothing changes. The lost frames
  // are marked. Empty or one line (also when it asks).
  std::string PutTrack(const std::vector<TrackedKey>& keys, bool switchOff, bool replace,
                       TrackOverwrite& overwrite);
  // Every key of the control (of every control when `name` is empty) goes; each keeps the
  // value it has on `frame` as a constant.
  std::string ClearKeys(const std::string& name, int64_t frame);

  // ---- the history, one for every tab
  // The setup before the last change (or after the last undone one) back in place; `frame` is
  // the one the page shows, whose values are then sent. Empty or one line.
  std::string Undo(int64_t frame);
  std::string Redo(int64_t frame);
  // Nothing to undo or redo from here on (a fresh start of the same session).
  void ForgetHistory();

  // ---- frames
  // Frame `frame` of the clip at 1/scale (1, 2, 4 or 8) exactly as `kvhost render --downsample
  // 1/scale` renders it; `before` gives the input alone. With a region, only that part of it
  // (cut to the frame) is encoded: the last full-resolution frame is kept, so that the pieces of
  // one frame a zoomed view pans over are rendered once. Empty or the error. Once `abandoned`
  // says so (the page no longer waits for it), the work stops at its next step with an error.
  std::string Render(int64_t frame, int32_t scale, bool before, EncodedFrame& out,
                     std::optional<FrameRegion> region = std::nullopt,
                     const std::function<bool()>& abandoned = {});

  // ---- the setup
  engine::Preset CurrentPreset();
  std::string PresetText();
  // A preset's setup, whole, in place of this one. Empty or one line.
  std::string LoadPreset(std::string_view text);
  // `kvhost render PLUGIN -i CLIP -o OUT ...` with the arguments of the session's setup: to
  // `output` (by default out.png, out.mp4 or out.%04d.png, as the clip is), with `options` (the
  // job's --frames, --codec, ...) before the controls.
  std::string CommandLine(const std::string& output = {},
                          const std::vector<std::string>& options = {});

  // ---- in and out marks: the range Render and Track take by default, one for every tab
  struct Marks {
    std::optional<int64_t> in;
    std::optional<int64_t> out;
  };
  Marks GetMarks();
  // Either may be none. Empty or one line (a mark outside the clip, out before in).
  std::string SetMarks(Marks marks);

 private:
  std::string PutAnimation(engine::Animation animation);
  SetupSnapshot SnapshotLocked();
  std::string HistoryStep(bool back, int64_t frame);
  std::string RestoreLocked(const SetupSnapshot& setup);
  const engine::Track* TrackOfLocked(const std::string& name);
  std::string ValuesJsonLocked();
  void TakeClipLocked(std::shared_ptr<media::ClipReader> reader, std::string path, std::string name,
                      std::string commandPath, std::shared_ptr<const void> hold = {});
  std::string StateJsonLocked(int64_t frame);
  std::string ApplyLocked(int64_t frame);
  void Changed() { ++version_; }

  std::mutex mutex_;
  engine::Session session_;
  int32_t threads_;
  size_t cacheBytes_;
  std::string pluginPath_;
  // What a loaded preset said beyond the animation, kept for saving and rendering.
  std::string setupFrames_;
  engine::Downsample setupDownsample_;
  int32_t setupThreads_ = 0;
  std::vector<int64_t> lost_;  // frames where the last track lost its target
  History history_;
  Marks marks_;  // of the clip on show; they go with it
  std::atomic<uint64_t> version_{1};

  // The last full-resolution frame rendered, for the next part of it asked for.
  struct KeptFrame {
    uint64_t version = 0;
    int64_t frame = -1;
    std::shared_ptr<const media::ClipReader> clip;
    std::shared_ptr<const engine::Frame> output;
    FrameLayout layout;
    std::string values;
  };
  KeptFrame kept_;  // under mutex_

  std::mutex clipMutex_;  // the clip's pointer and names; taken alone or after mutex_
  std::shared_ptr<media::ClipReader> clip_;
  std::string clipPath_;
  std::string clipName_;
  std::string commandPath_;
  std::shared_ptr<const void> clipHold_;
};

// The name a saved frame is offered under: the clip's name without its folder, extension or frame
// field, made safe ("vizorel" for a nameless one), then "-frame-N.png": "clip-frame-48.png".
std::string SavedFrameStem(const std::string& clipName);
std::string SavedFrameName(const std::string& clipName, int64_t frame);

}  // namespace kvhost::serve
