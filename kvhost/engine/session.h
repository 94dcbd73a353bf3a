// The frame engine: one plug-in in one Host with its control values, their animation, the
// downsample and the thread count, turning "frame N of this input" into an output frame. Every
// front-end (render, the preview, the benchmarks, adapters for other hosts) renders through it,
// so the rules of the frame flow live here once:
//   per frame: every point at its default on the layer, the frame's values set (each change
//   sends CmdParamChanged), points divided by the downsample factor of their axis (rounded to
//   the nearest 1/65536 pixel), CmdPrepareFrame, an output of the size it states (at most
//   MaxFrameSide a side and MaxFramePixels), the input's origin reported, CmdRender.
// Knows nothing of files, the command line or HTTP. Not thread-safe: one thread at a time calls
// a Session; the plug-in's pixel passes run on the host's pool. Sessions on different threads
// render at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/core/host.h"
#include "kvhost/engine/animation.h"
#include "kvhost/engine/downsample.h"
#include "kvhost/engine/frame.h"
#include "kvhost/engine/preset.h"

namespace kvhost::engine {

class Session {
 public:
  explicit Session(int32_t threads = 0);  // threads of the pixel passes; 0: all cores
  ~Session();                             // shuts the plug-in down when Stop was not called
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- life cycle
  // Loads the plug-in, sends CmdStartup and, when asked, CmdDefineParams (only `kvhost about`
  // does without the controls). Empty on success, else one line naming the step that failed.
  std::string Start(const std::string& pluginPath, bool defineControls = true);
  bool Started() const { return started_; }
  // CmdShutdown (once, when started), then the host's faults seen so far, one line each.
  std::vector<std::string> Stop();

  // ---- the setup: one setter per option of `kvhost render`, each also a Preset field
  // Every key's value is tried on the plug-in's controls first (range, choice, syntax), so a bad
  // one is refused before any frame; on refusal nothing changes. Empty or one line.
  std::string SetAnimation(Animation animation);
  void SetDownsample(Downsample downsample);
  void SetThreads(int32_t threads);  // 0: all cores
  // How the pixel passes visit the pixels (kvhost/core/pixel_order.h). Auto by default: in
  // raster order on one thread while a setting the plug-in's render is known to depend on the
  // visit order under holds (Vizorel's Scatter), so that the same command gives the same file.
  void SetPixelOrder(PixelOrder order) { host_.SetPixelOrder(order); }
  // A preset's setup, whole: its animation, its downsample ("": full resolution), its threads
  // (0: all cores) and its pixel order ("": auto), all or none. Its frames belong to the job.
  // Empty or one line.
  std::string Apply(const Preset& preset);

  // One constant value as `--set NAME=VALUE` gives it, replacing the control's track. Sent to
  // the plug-in at once (CmdParamChanged), so the greying it causes shows before any frame.
  // Empty or the error, and then nothing changes.
  std::string Set(const std::string& name, const std::string& value);
  // Drops the control's track: a point goes back to its default on the layer, any other
  // control to the value it was registered with (CmdParamChanged tells the plug-in).
  void Unset(const std::string& name);

  const Animation& GetAnimation() const { return animation_; }
  Downsample GetDownsample() const { return downsample_; }
  int32_t Threads() const { return threads_; }
  PixelOrder GetPixelOrder() const { return host_.GetPixelOrder(); }
  // Name -> kind from a copy of the plug-in's controls, usable after the session has gone (for
  // reading settings and presets before they are applied). Needs a started session.
  KindLookup Lookup();

  // ---- frames
  // Sets every control to its value on `frame` for a layer of full-resolution size width x
  // height, as a render does first, and leaves it so (points in full-resolution pixels).
  // Empty or one line naming the value that failed.
  std::string ApplyValues(int64_t frame, int32_t width, int32_t height);
  // Frame `frame` of `input` (full resolution; reduced here when downsampling) into `output`,
  // at the size CmdPrepareFrame stated. An output that already has that size is rendered into
  // as it is (the plug-in writes every pixel). `layout`, when given, receives the size and the
  // input's origin inside the output. The controls are left as ApplyValues leaves them. Empty
  // or one line.
  std::string Render(const Frame& input, int64_t frame, Frame& output,
                     FrameLayout* layout = nullptr);
  // The same for a caller that keeps the reduced input (the preview, which renders one picture
  // many times): `reduced` is ReduceFrame(input, GetDownsample()) of a full-resolution input of
  // fullWidth x fullHeight; a reduction of another size is refused.
  std::string RenderReduced(const Frame& reduced, int32_t fullWidth, int32_t fullHeight,
                            int64_t frame, Frame& output, FrameLayout* layout = nullptr);

  // What CmdPrepareFrame states for frame `frame` of a full-resolution layer of width x height
  // (reduced as Render reduces it), without rendering: the output's size and the input's origin
  // in it. Cheap; a job asks it of every frame to lay out a video whose layer the plug-in
  // resizes. The controls are left as ApplyValues leaves them. Empty or one line.
  std::string PrepareLayout(int64_t frame, int32_t width, int32_t height, FrameLayout& layout);

  // The controls this setup sets that the plug-in greys on any of `frames` (tried in order), each
  // named once with why: "Resize Layer is greyed while Link is Size To Magnification (frame 0):
  // the plug-in ignores its setting".
  // Sends the frames' values as ApplyValues does; the next render sets its own again.
  std::vector<std::string> GreyedSettings(const std::vector<int64_t>& frames);

  // The `kvhost render` arguments that give this setup: for each control in the plug-in's
  // order its keys as written, or `--set NAME=VALUE` when its value (as last applied) differs
  // from what render gives it by itself; then --ease, --downsample and --pixel-order when set.
  std::vector<std::string> RenderArguments();

  // The plug-in's controls as it last saw them, and the host for what the engine does not
  // cover (faults, the About text, the benchmarks' direct service calls).
  const ControlRegistry& Controls() { return host_.Controls(); }
  Host& host() { return host_; }

 private:
  std::string RenderLayer(const Frame& layer, int32_t fullWidth, int32_t fullHeight, int64_t frame,
                          Frame& output, FrameLayout* layout);

  Host host_;
  int32_t threads_;
  bool started_ = false;
  bool stopped_ = false;
  Animation animation_;
  Downsample downsample_;
  int32_t layerWidth_ = 0;  // the full-resolution layer of the last ApplyValues
  int32_t layerHeight_ = 0;
  Frame layoutLayer_;  // the layer PrepareLayout shows the plug-in (only its size counts)
};

}  // namespace kvhost::engine
