// One filter instance: properties in, the target's frame through the engine, the frame out.
#include "kvhost/obs/filter.h"

#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvhost/engine/rgba_rows.h"
#include "kvhost/engine/session.h"
#include "kvhost/engine/shared_pool.h"
#include "kvhost/obs/catalog.h"
#include "kvhost/obs/follow.h"
#include "kvhost/obs/pointer.h"
#include "kvhost/obs/preset_follow.h"

namespace kvhost::obs {
namespace {

// Settings keys of the filter's own properties; the controls' keys come from their names.
constexpr const char* KeyCenterMode = "center_mode";
constexpr const char* KeySmoothing = "follow_smoothing";
constexpr const char* KeyDeadZone = "follow_dead_zone";
constexpr const char* KeyKeepInside = "follow_keep_inside";
constexpr const char* KeyPresetPath = "preset_path";
constexpr const char* KeyPresetRate = "preset_frame_rate";

constexpr const char* ModeFixed = "fixed";
constexpr const char* ModePointer = "pointer";
constexpr const char* ModePreset = "preset";

constexpr double DefaultSmoothing = 0.15;  // seconds
constexpr size_t MaxWarnings = 32;         // distinct lines an instance logs, then it is quiet

enum class CenterMode { Fixed, Pointer, Preset };

CenterMode ModeFromText(const char* text) {
  const std::string mode = text ? text : "";
  if (mode == ModePointer) return CenterMode::Pointer;
  if (mode == ModePreset) return CenterMode::Preset;
  return CenterMode::Fixed;
}

std::string XKey(const Field& f) { return f.key + "_x"; }
std::string YKey(const Field& f) { return f.key + "_y"; }

// The name shown for a field: a translation when the locale has one, else the effect's own.
const char* FieldText(const Field& f) {
  const std::string key = "Control." + f.key;
  const char* out = nullptr;
  return obs_module_get_string(key.c_str(), &out) && out ? out : f.text.c_str();
}

const Field* PointField(const Catalog& c) {
  for (const Field& f : c.fields)
    if (f.kind == FieldKind::Point) return &f;
  return nullptr;
}

double DefaultFrameRate() {
  obs_video_info ovi{};
  if (obs_get_video_info(&ovi) && ovi.fps_den != 0) return double(ovi.fps_num) / ovi.fps_den;
  return 30;
}

// What a capture source's settings say about the area of the screen it shows.
std::optional<CaptureSettings> CaptureOf(obs_source_t* parent) {
  const char* id = parent ? obs_source_get_unversioned_id(parent) : nullptr;
  if (id == nullptr) return std::nullopt;
  const std::string type = id;
  CaptureSettings capture;
  if (type == "xshm_input") {
    capture.kind = CaptureKind::Display;
  } else if (type == "xcomposite_input") {
    capture.kind = CaptureKind::Window;
  } else {
    return std::nullopt;
  }
  obs_data_t* s = obs_source_get_settings(parent);
  capture.screen = obs_data_get_int(s, "screen");
  if (obs_data_get_bool(s, "advanced")) capture.server = obs_data_get_string(s, "server");
  capture.window = obs_data_get_string(s, "capture_window");
  capture.cropLeft = obs_data_get_int(s, "cut_left");
  capture.cropTop = obs_data_get_int(s, "cut_top");
  obs_data_release(s);
  return capture;
}

// A control's value as the filter sends it: typed, or a choice as the settings name it.
struct Setting {
  std::string control;
  std::optional<Value> value;
  std::string text;
  bool operator==(const Setting&) const = default;
};

// The filter's properties as last updated, read by the render on the graphics thread.
struct Setup {
  std::vector<Setting> values;  // every control but the point
  CenterMode mode = CenterMode::Fixed;
  bool centerSet = false;  // the user placed the point; otherwise its default on the source
  Point center;
  FollowSettings follow;
  LensValues lens;
  std::string presetPath;
  double presetRate = 30;
};

class Loupe {
 public:
  Loupe(obs_data_t* settings, obs_source_t* source);
  ~Loupe();
  Loupe(const Loupe&) = delete;
  Loupe& operator=(const Loupe&) = delete;

  void Update(obs_data_t* settings);
  void Tick(float seconds);
  void Render();
  // The frame given back: the target's size, or the layer the effect grew for Resize Layer.
  uint32_t Width() const { return Side(width_, obs_source_get_base_width); }
  uint32_t Height() const { return Side(height_, obs_source_get_base_height); }
  // Sends the values the settings hold to the session, so that what the effect greys shows.
  std::vector<std::string> GreyedKeys(obs_data_t* settings);

  void UnregisterHotkeys();
  static void ToggleLens(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed);
  static void ToggleFollowing(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed);

 private:
  Setup ReadSetup(obs_data_t* settings);
  void RegisterHotkeys();
  bool Process(obs_source_t* target, obs_source_t* parent, uint32_t cx, uint32_t cy);
  bool DrawTarget(obs_source_t* target, obs_source_t* parent, uint32_t cx, uint32_t cy);
  std::string SendValues(const Setup& setup, uint32_t cx, uint32_t cy);
  std::string Send(const Setting& setting);
  // The point's value on this frame; no control when the effect has no point.
  Setting Center(const Setup& setup, uint32_t cx, uint32_t cy, obs_source_t* parent);
  void PlaceDefaultCenter(uint32_t cx, uint32_t cy);
  void Draw();
  void Count(uint64_t in, uint64_t effect, uint64_t out, uint32_t cx, uint32_t cy);
  void Warn(const std::string& line);
  uint32_t Side(const std::atomic<uint32_t>& rendered, uint32_t (*base)(obs_source_t*)) const {
    obs_source_t* target = obs_filter_get_target(source_);
    const uint32_t own = target ? base(target) : 0;
    return obs_source_enabled(source_) && rendered != 0 && ready_ ? rendered.load() : own;
  }

  obs_source_t* source_;
  const Catalog& catalog_;
  engine::Session session_{1};
  bool started_ = false;
  // The session and what was last sent to it: the graphics thread renders, the properties ask
  // what is greyed.
  std::mutex sessionLock_;

  std::mutex setupLock_;
  Setup setup_;
  std::unique_ptr<PresetLoader> loader_;  // once the effect has started

  // Graphics thread only (sent_ under sessionLock_).
  std::vector<Setting> sent_;
  Follower follower_;
  double pendingSeconds_ = 0;
  double shownSeconds_ = 0;  // how long the filter has shown, for a source without media time
  std::shared_ptr<const FollowedPreset> followed_;  // the preset the lens follows
  int64_t presetFrame_ = 0;                         // the preset frame the lens was last on
  bool fresh_ = true;               // a new frame is due: the last tick has not been rendered yet
  std::atomic<bool> ready_{false};  // the output texture holds this frame's lens
  uint32_t defaultFor_[2] = {0, 0};
  gs_texrender_t* texrender_ = nullptr;
  gs_stagesurf_t* stage_ = nullptr;
  gs_texture_t* output_ = nullptr;
  engine::Frame input_;
  engine::Frame rendered_;
  static constexpr int CountedFrames = 300;
  uint64_t timing_[3] = {0, 0, 0};
  int timedFrames_ = 0;

  std::atomic<uint32_t> width_{0};
  std::atomic<uint32_t> height_{0};
  std::atomic<bool> followingPaused_{false};
  obs_hotkey_id lensKey_ = OBS_INVALID_HOTKEY_ID;
  obs_hotkey_id followKey_ = OBS_INVALID_HOTKEY_ID;
  obs_source_t* hotkeysOn_ = nullptr;  // the source the hotkeys are registered on

  std::mutex warnLock_;
  std::set<std::string> warned_;
};

Loupe::Loupe(obs_data_t* settings, obs_source_t* source) : source_(source), catalog_(TheCatalog()) {
  if (catalog_.error.empty()) {
    const std::lock_guard<std::mutex> hold(sessionLock_);
    session_.host().UsePool(engine::LeaseSharedPool());
    const std::string e = session_.Start(catalog_.effectPath);
    started_ = e.empty();
    if (!started_) Warn(e);
    const Field* point = PointField(catalog_);
    if (started_ && point != nullptr) {
      auto read = [lookup = session_.Lookup(), &controls = catalog_.controls,
                   control = point->control](const std::string& path) {
        return ReadPresetToFollow(path, lookup, controls, control);
      };
      loader_ =
          std::make_unique<PresetLoader>(read, [this](const std::string& line) { Warn(line); });
    }
  } else {
    Warn(catalog_.error);
  }
  Update(settings);
}

Loupe::~Loupe() {
  loader_.reset();  // its thread may still report through Warn
  UnregisterHotkeys();
  obs_enter_graphics();
  gs_texrender_destroy(texrender_);
  gs_stagesurface_destroy(stage_);
  gs_texture_destroy(output_);
  obs_leave_graphics();
  const std::lock_guard<std::mutex> hold(sessionLock_);
  for (const std::string& fault : session_.Stop()) Warn("the host saw: " + fault);
}

Setup Loupe::ReadSetup(obs_data_t* settings) {
  Setup s;
  for (const Field& f : catalog_.fields) {
    switch (f.kind) {
      case FieldKind::Choice: {
        const char* v = obs_data_get_string(settings, f.key.c_str());
        if (v != nullptr && *v != '\0') s.values.push_back({f.control, std::nullopt, v});
        break;
      }
      case FieldKind::Number:
        s.values.push_back(
            {f.control, NumberValue(obs_data_get_double(settings, f.key.c_str())), {}});
        break;
      case FieldKind::Checkbox:
        s.values.push_back(
            {f.control, Value::Checkbox(obs_data_get_bool(settings, f.key.c_str())), {}});
        break;
      case FieldKind::Point:
        s.centerSet = obs_data_has_user_value(settings, XKey(f).c_str()) ||
                      obs_data_has_user_value(settings, YKey(f).c_str());
        s.center = {obs_data_get_double(settings, XKey(f).c_str()),
                    obs_data_get_double(settings, YKey(f).c_str())};
        break;
    }
  }
  s.mode = ModeFromText(obs_data_get_string(settings, KeyCenterMode));
  s.follow.timeConstant = obs_data_get_double(settings, KeySmoothing);
  s.follow.deadZone = static_cast<double>(obs_data_get_int(settings, KeyDeadZone));
  s.follow.keepInside = obs_data_get_bool(settings, KeyKeepInside);
  s.presetPath = obs_data_get_string(settings, KeyPresetPath);
  s.presetRate = obs_data_get_double(settings, KeyPresetRate);
  if (!(s.presetRate > 0)) s.presetRate = DefaultFrameRate();
  // How far the lens reaches, for keeping it inside the frame.
  const auto number = [&](const char* control, double fallback) {
    const Field* f = FindField(catalog_.fields, control);
    return f ? obs_data_get_double(settings, f->key.c_str()) : fallback;
  };
  s.lens.size = number("Size", 0);
  s.lens.feather = number("Feather", 0);
  s.lens.magnification = number("Magnification", 100);
  if (const Field* link = FindField(catalog_.fields, "Link")) {
    const char* choice = obs_data_get_string(settings, link->key.c_str());
    s.lens.link = ChoiceNumber(catalog_.controls, "Link", choice ? choice : "").value_or(1);
  }
  return s;
}

void Loupe::Update(obs_data_t* settings) {
  Setup s = ReadSetup(settings);
  // OBS applies a video filter's settings on its graphics thread: the file is read elsewhere.
  if (loader_) loader_->Want(s.presetPath);
  const std::lock_guard<std::mutex> hold(setupLock_);
  setup_ = std::move(s);
}

void Loupe::RegisterHotkeys() {
  // OBS gives hotkeys to sources people see, never to a filter: the keys belong to the source
  // the filter is on, which keeps their bindings with its own.
  obs_source_t* parent = obs_filter_get_parent(source_);
  if (parent == nullptr || parent == hotkeysOn_) return;
  UnregisterHotkeys();
  const std::string prefix = std::string(obs_source_get_name(source_)) + ": ";
  const std::string lens = prefix + obs_module_text("Hotkey.ToggleLens");
  const std::string follow = prefix + obs_module_text("Hotkey.ToggleFollowing");
  lensKey_ = obs_hotkey_register_source(parent, "vizorel_loupe.toggle_lens", lens.c_str(),
                                        ToggleLens, this);
  followKey_ = obs_hotkey_register_source(parent, "vizorel_loupe.toggle_following", follow.c_str(),
                                          ToggleFollowing, this);
  hotkeysOn_ = parent;
}

void Loupe::UnregisterHotkeys() {
  if (lensKey_ != OBS_INVALID_HOTKEY_ID) obs_hotkey_unregister(lensKey_);
  if (followKey_ != OBS_INVALID_HOTKEY_ID) obs_hotkey_unregister(followKey_);
  lensKey_ = followKey_ = OBS_INVALID_HOTKEY_ID;
  hotkeysOn_ = nullptr;
}

void Loupe::Tick(float seconds) {
  RegisterHotkeys();
  pendingSeconds_ += seconds;
  if (obs_source_showing(source_)) shownSeconds_ += seconds;
  fresh_ = true;
}

void Loupe::PlaceDefaultCenter(uint32_t cx, uint32_t cy) {
  // OBS shows the point's default as the effect places it: per cent of the source.
  if (defaultFor_[0] == cx && defaultFor_[1] == cy) return;
  defaultFor_[0] = cx;
  defaultFor_[1] = cy;
  const Field* point = PointField(catalog_);
  if (point == nullptr) return;
  obs_data_t* settings = obs_source_get_settings(source_);
  obs_data_set_default_double(settings, XKey(*point).c_str(), point->pointDefaultX * cx / 100.0);
  obs_data_set_default_double(settings, YKey(*point).c_str(), point->pointDefaultY * cy / 100.0);
  obs_data_release(settings);
}

Setting Loupe::Center(const Setup& s, uint32_t cx, uint32_t cy, obs_source_t* parent) {
  const Field* point = PointField(catalog_);
  if (point == nullptr) return {};
  const auto at = [point](Value v) { return Setting{point->control, v, {}}; };
  const double w = cx;
  const double h = cy;
  const double reach = LensReach(s.lens);
  const double seconds = pendingSeconds_;
  pendingSeconds_ = 0;
  switch (s.mode) {
    case CenterMode::Pointer: {
      const std::optional<CaptureSettings> capture = CaptureOf(parent);
      if (!capture) {
        Warn(
            "Follow the mouse pointer needs a display or window capture under the filter; "
            "the lens stays at its point");
        break;
      }
      const std::optional<Point> pointer = PointerOnCapture(*capture);
      const Point c = pointer && !followingPaused_
                          ? follower_.Step(*pointer, seconds, s.follow, reach, w, h)
                          : follower_.Hold(s.follow, reach, w, h);
      return at(PointValue(c.x, c.y));
    }
    case CenterMode::Preset: {
      std::shared_ptr<const FollowedPreset> preset = loader_ ? loader_->Current() : nullptr;
      if (preset != followed_) {
        followed_ = preset;
        shownSeconds_ = 0;  // a new preset starts from its first frame
        presetFrame_ = 0;
      }
      if (!preset || !preset->animation) break;
      // A media source's own time, else how long the filter has shown.
      const bool media = (obs_source_get_output_flags(parent) & OBS_SOURCE_CONTROLLABLE_MEDIA) != 0;
      const char* id = obs_source_get_unversioned_id(parent);
      SourceTime mark = SourceTime::FrameStart;
      if (media && id != nullptr && std::string(id) == "ffmpeg_source")
        mark = obs_source_media_get_state(parent) == OBS_MEDIA_STATE_PLAYING
                   ? SourceTime::NextFrameEnd
                   : SourceTime::FrameEnd;
      const int64_t ms = media ? obs_source_media_get_time(parent) : 0;
      // No frame ends at 0: the Media Source says 0 while a seek has dropped the frame it had
      // and not yet decoded the next, and the lens stays on the frame it was on.
      if (mark == SourceTime::FrameStart || ms > 0)
        presetFrame_ =
            PresetFrameAt(media ? double(ms) / 1000.0 : shownSeconds_, s.presetRate, mark);
      for (const engine::Track& t : preset->animation->Tracks()) {
        if (t.name != point->control && SettingsKey(t.name) != point->key) continue;
        if (const std::optional<Value> v = preset->animation->ValueAt(t, presetFrame_, 0, 0))
          return at(*v);
        // Not a point: the session says what is wrong with it.
        return Setting{point->control, std::nullopt, engine::KeyValueText(t.keys.front())};
      }
      break;
    }
    case CenterMode::Fixed: break;
  }
  follower_.Reset();
  if (!s.centerSet)
    return at(PointValue(point->pointDefaultX * w / 100.0, point->pointDefaultY * h / 100.0));
  return at(PointValue(s.center.x, s.center.y));
}

std::string Loupe::Send(const Setting& v) {
  return v.value ? session_.Set(v.control, *v.value) : session_.Set(v.control, v.text);
}

std::string Loupe::SendValues(const Setup& s, uint32_t cx, uint32_t cy) {
  std::vector<Setting> values = s.values;
  if (Setting center = Center(s, cx, cy, obs_filter_get_parent(source_)); !center.control.empty())
    values.push_back(std::move(center));
  for (const Setting& v : values) {
    const auto sent = std::find_if(sent_.begin(), sent_.end(),
                                   [&](const Setting& was) { return was.control == v.control; });
    if (sent != sent_.end() && *sent == v) continue;
    if (std::string e = Send(v); !e.empty()) return v.control + ": " + e;
    if (sent != sent_.end())
      *sent = v;
    else
      sent_.push_back(v);
  }
  return {};
}

bool Loupe::DrawTarget(obs_source_t* target, obs_source_t* parent, uint32_t cx, uint32_t cy) {
  if (texrender_ == nullptr) texrender_ = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
  gs_texrender_reset(texrender_);
  // The target's pixels as they are, not blended over anything.
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  bool drawn = false;
  if (gs_texrender_begin(texrender_, cx, cy)) {
    vec4 clear;
    vec4_zero(&clear);
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    gs_ortho(0.0f, float(cx), 0.0f, float(cy), -100.0f, 100.0f);
    const uint32_t flags = obs_source_get_output_flags(parent);
    const bool custom = (flags & OBS_SOURCE_CUSTOM_DRAW) != 0;
    const bool async = (flags & OBS_SOURCE_ASYNC) != 0;
    if (target == parent && !custom && !async)
      obs_source_default_render(target);
    else
      obs_source_video_render(target);
    gs_texrender_end(texrender_);
    drawn = true;
  }
  gs_blend_state_pop();
  return drawn;
}

bool Loupe::Process(obs_source_t* target, obs_source_t* parent, uint32_t cx, uint32_t cy) {
  const uint64_t start = os_gettime_ns();
  if (!DrawTarget(target, parent, cx, cy)) return false;
  gs_texture_t* drawn = gs_texrender_get_texture(texrender_);
  if (drawn == nullptr) return false;
  if (stage_ == nullptr || gs_stagesurface_get_width(stage_) != cx ||
      gs_stagesurface_get_height(stage_) != cy) {
    gs_stagesurface_destroy(stage_);
    stage_ = gs_stagesurface_create(cx, cy, GS_RGBA);
    if (stage_ == nullptr) return false;
  }
  gs_stage_texture(stage_, drawn);

  Setup setup;
  {
    const std::lock_guard<std::mutex> hold(setupLock_);
    setup = setup_;
  }
  const std::lock_guard<std::mutex> hold(sessionLock_);
  PixelPass& pool = session_.host().Pass();
  uint8_t* pixels = nullptr;
  uint32_t stride = 0;
  if (!gs_stagesurface_map(stage_, &pixels, &stride)) return false;
  if (input_.Width() != int32_t(cx) || input_.Height() != int32_t(cy))
    input_ = engine::Frame(int32_t(cx), int32_t(cy));
  engine::RgbaRowsToFrame(pixels, stride, input_, pool, engine::Alpha::Premultiplied);
  gs_stagesurface_unmap(stage_);
  const uint64_t staged = os_gettime_ns();

  if (std::string e = SendValues(setup, cx, cy); !e.empty()) {
    Warn(e);
    return false;
  }
  FrameLayout layout;
  if (std::string e = session_.Render(input_, 0, rendered_, &layout); !e.empty()) {
    Warn(e);
    return false;
  }
  const uint64_t effect = os_gettime_ns();
  const uint32_t w = uint32_t(layout.width);
  const uint32_t h = uint32_t(layout.height);
  if (output_ == nullptr || gs_texture_get_width(output_) != w ||
      gs_texture_get_height(output_) != h) {
    gs_texture_destroy(output_);
    output_ = gs_texture_create(w, h, GS_RGBA, 1, nullptr, GS_DYNAMIC);
    if (output_ == nullptr) return false;
  }
  uint8_t* mapped = nullptr;
  uint32_t mappedStride = 0;
  if (!gs_texture_map(output_, &mapped, &mappedStride)) return false;
  engine::FrameToRgbaRows(rendered_, mapped, mappedStride, pool, engine::Alpha::Premultiplied);
  gs_texture_unmap(output_);
  width_ = w;
  height_ = h;
  Count(staged - start, effect - staged, os_gettime_ns() - effect, cx, cy);
  return true;
}

void Loupe::Count(uint64_t in, uint64_t effect, uint64_t out, uint32_t cx, uint32_t cy) {
  // What a frame costs, in OBS's log (with --verbose) every CountedFrames frames.
  timing_[0] += in;
  timing_[1] += effect;
  timing_[2] += out;
  if (++timedFrames_ < CountedFrames) return;
  const double ms = 1e-6 / double(timedFrames_);
  blog(LOG_DEBUG,
       "[vizorel-obs] '%s': a %ux%u frame takes %.2f ms: %.2f in (drawn, staged, read), "
       "%.2f the effect, %.2f out (written, uploaded)",
       obs_source_get_name(source_), cx, cy, double(timing_[0] + timing_[1] + timing_[2]) * ms,
       double(timing_[0]) * ms, double(timing_[1]) * ms, double(timing_[2]) * ms);
  timing_[0] = timing_[1] = timing_[2] = 0;
  timedFrames_ = 0;
}

void Loupe::Draw() {
  gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_eparam_t* image = gs_effect_get_param_by_name(effect, "image");
  // As OBS draws a filter's texture: through sRGB views when the scene blends linearly, which
  // leaves 8-bit values as they are.
  const bool linear = gs_get_linear_srgb();
  const bool previous = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(linear);
  if (linear)
    gs_effect_set_texture_srgb(image, output_);
  else
    gs_effect_set_texture(image, output_);
  while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(output_, 0, width_, height_);
  gs_enable_framebuffer_srgb(previous);
}

void Loupe::Render() {
  obs_source_t* target = obs_filter_get_target(source_);
  obs_source_t* parent = obs_filter_get_parent(source_);
  const uint32_t cx = target ? obs_source_get_base_width(target) : 0;
  const uint32_t cy = target ? obs_source_get_base_height(target) : 0;
  if (!started_ || !parent || cx == 0 || cy == 0 || !engine::CheckFrameSize(cx, cy).empty()) {
    ready_ = false;
    obs_source_skip_video_filter(source_);
    return;
  }
  PlaceDefaultCenter(cx, cy);
  if (fresh_) {
    fresh_ = false;
    try {
      ready_ = Process(target, parent, cx, cy);
    } catch (const std::exception& e) {
      Warn(std::string("frame not rendered: ") + e.what());
      ready_ = false;
    }
  }
  if (!ready_ || output_ == nullptr) {
    obs_source_skip_video_filter(source_);
    return;
  }
  Draw();
}

std::vector<std::string> Loupe::GreyedKeys(obs_data_t* settings) {
  std::vector<std::string> keys;
  if (!started_) return keys;
  const Setup s = ReadSetup(settings);
  const std::lock_guard<std::mutex> hold(sessionLock_);
  for (const Setting& v : s.values) Send(v);
  sent_.clear();  // the render sends its own values again
  for (const Field& f : catalog_.fields) {
    const Control* c = session_.Controls().Find(f.control);
    if (c != nullptr && c->greyed) keys.push_back(f.key);
  }
  return keys;
}

void Loupe::ToggleLens(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  if (!pressed) return;
  auto* self = static_cast<Loupe*>(data);
  obs_source_set_enabled(self->source_, !obs_source_enabled(self->source_));
}

void Loupe::ToggleFollowing(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  if (!pressed) return;
  auto* self = static_cast<Loupe*>(data);
  self->followingPaused_ = !self->followingPaused_;
  blog(LOG_INFO, "[vizorel-obs] '%s': following %s", obs_source_get_name(self->source_),
       self->followingPaused_ ? "paused" : "resumed");
}

void Loupe::Warn(const std::string& line) {
  const std::lock_guard<std::mutex> hold(warnLock_);
  if (warned_.size() >= MaxWarnings || !warned_.insert(line).second) return;
  blog(LOG_WARNING, "[vizorel-obs] '%s': %s", obs_source_get_name(source_), line.c_str());
}

// ---- properties -------------------------------------------------------------------------

bool CenterModeChanged(obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  const CenterMode mode = ModeFromText(obs_data_get_string(settings, KeyCenterMode));
  const Field* point = PointField(TheCatalog());
  if (point != nullptr) {
    obs_property_set_visible(obs_properties_get(props, XKey(*point).c_str()),
                             mode == CenterMode::Fixed);
    obs_property_set_visible(obs_properties_get(props, YKey(*point).c_str()),
                             mode == CenterMode::Fixed);
  }
  for (const char* key : {KeySmoothing, KeyDeadZone, KeyKeepInside})
    obs_property_set_visible(obs_properties_get(props, key), mode == CenterMode::Pointer);
  for (const char* key : {KeyPresetPath, KeyPresetRate})
    obs_property_set_visible(obs_properties_get(props, key), mode == CenterMode::Preset);
  return true;
}

bool ChoiceChanged(void* priv, obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  auto* loupe = static_cast<Loupe*>(priv);
  if (loupe == nullptr) return false;
  const std::vector<std::string> greyed = loupe->GreyedKeys(settings);
  for (const Field& f : TheCatalog().fields) {
    bool off = false;
    for (const std::string& k : greyed) off = off || k == f.key;
    obs_property_set_enabled(obs_properties_get(props, f.key.c_str()), !off);
  }
  return true;
}

void AddPointProperties(obs_properties_t* props, const Field& f) {
  obs_property_t* mode =
      obs_properties_add_list(props, KeyCenterMode, obs_module_text("Center.Mode"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(mode, obs_module_text("Center.Mode.Fixed"), ModeFixed);
  obs_property_list_add_string(mode, obs_module_text("Center.Mode.Pointer"), ModePointer);
  obs_property_list_add_string(mode, obs_module_text("Center.Mode.Preset"), ModePreset);
  obs_property_set_modified_callback(mode, CenterModeChanged);

  const double side = engine::MaxFrameSide;
  obs_property_t* x = obs_properties_add_float(props, XKey(f).c_str(), obs_module_text("Center.X"),
                                               -side, side, 1.0);
  obs_property_float_set_suffix(x, " px");
  obs_property_t* y = obs_properties_add_float(props, YKey(f).c_str(), obs_module_text("Center.Y"),
                                               -side, side, 1.0);
  obs_property_float_set_suffix(y, " px");

  obs_property_t* smoothing = obs_properties_add_float_slider(
      props, KeySmoothing, obs_module_text("Follow.Smoothing"), 0.0, 2.0, 0.01);
  obs_property_float_set_suffix(smoothing, " s");
  obs_property_set_long_description(smoothing, obs_module_text("Follow.Smoothing.Description"));
  obs_property_t* dead = obs_properties_add_int_slider(
      props, KeyDeadZone, obs_module_text("Follow.DeadZone"), 0, 500, 1);
  obs_property_int_set_suffix(dead, " px");
  obs_property_set_long_description(dead, obs_module_text("Follow.DeadZone.Description"));
  obs_properties_add_bool(props, KeyKeepInside, obs_module_text("Follow.KeepInside"));

  obs_properties_add_path(props, KeyPresetPath, obs_module_text("Preset.File"), OBS_PATH_FILE,
                          obs_module_text("Preset.Filter"), nullptr);
  obs_property_t* rate = obs_properties_add_float(
      props, KeyPresetRate, obs_module_text("Preset.FrameRate"), 1.0, 240.0, 0.001);
  obs_property_float_set_suffix(rate, " fps");
  obs_property_set_long_description(rate, obs_module_text("Preset.FrameRate.Description"));
}

obs_properties_t* Properties(void* data) {
  obs_properties_t* props = obs_properties_create();
  const Catalog& catalog = TheCatalog();
  if (!catalog.error.empty()) {
    obs_properties_add_text(props, "vizorel_error", catalog.error.c_str(), OBS_TEXT_INFO);
    return props;
  }
  for (const Field& f : catalog.fields) {
    obs_property_t* p = nullptr;
    switch (f.kind) {
      case FieldKind::Choice:
        p = obs_properties_add_list(props, f.key.c_str(), FieldText(f), OBS_COMBO_TYPE_LIST,
                                    OBS_COMBO_FORMAT_STRING);
        for (const std::string& choice : f.choices)
          obs_property_list_add_string(p, choice.c_str(), choice.c_str());
        obs_property_set_modified_callback2(p, ChoiceChanged, data);
        break;
      case FieldKind::Number:
        // A slider where the effect's slider spans the whole valid range; otherwise a number
        // field that takes all of it (a slider over Magnification's 100 to 20000 % would leave
        // the useful range a sliver).
        p = f.sliderMax >= f.max
                ? obs_properties_add_float_slider(props, f.key.c_str(), FieldText(f), f.min, f.max,
                                                  0.1)
                : obs_properties_add_float(props, f.key.c_str(), FieldText(f), f.min, f.max, 1.0);
        obs_property_float_set_suffix(p, f.unit.c_str());
        break;
      case FieldKind::Checkbox:
        p = obs_properties_add_bool(props, f.key.c_str(), FieldText(f));
        obs_property_set_modified_callback2(p, ChoiceChanged, data);
        break;
      case FieldKind::Point: AddPointProperties(props, f); break;
    }
  }
  return props;
}

void Defaults(obs_data_t* settings) {
  for (const Field& f : TheCatalog().fields) {
    switch (f.kind) {
      case FieldKind::Choice:
        obs_data_set_default_string(settings, f.key.c_str(), f.defaultChoice.c_str());
        break;
      case FieldKind::Number:
        obs_data_set_default_double(settings, f.key.c_str(), f.defaultValue);
        break;
      case FieldKind::Checkbox:
        obs_data_set_default_bool(settings, f.key.c_str(), f.defaultOn);
        break;
      case FieldKind::Point: break;  // placed on the source once its size is known
    }
  }
  obs_data_set_default_string(settings, KeyCenterMode, ModeFixed);
  obs_data_set_default_double(settings, KeySmoothing, DefaultSmoothing);
  obs_data_set_default_int(settings, KeyDeadZone, 0);
  obs_data_set_default_bool(settings, KeyKeepInside, true);
  obs_data_set_default_double(settings, KeyPresetRate, DefaultFrameRate());
}

// ---- the C callbacks ----------------------------------------------------------------------

template <typename F>
auto Guarded(const char* what, F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "[vizorel-obs] %s: %s", what, e.what());
  } catch (...) {
    blog(LOG_ERROR, "[vizorel-obs] %s failed", what);
  }
  return decltype(f())();
}

const char* Name(void*) { return obs_module_text("Loupe"); }

void* Create(obs_data_t* settings, obs_source_t* source) {
  return Guarded("create", [&]() -> void* { return new Loupe(settings, source); });
}

void Destroy(void* data) {
  Guarded("destroy", [&] { delete static_cast<Loupe*>(data); });
}

void UpdateCallback(void* data, obs_data_t* settings) {
  Guarded("update", [&] { static_cast<Loupe*>(data)->Update(settings); });
}

void TickCallback(void* data, float seconds) { static_cast<Loupe*>(data)->Tick(seconds); }

void FilterRemoved(void* data, obs_source_t*) {
  Guarded("filter_remove", [&] { static_cast<Loupe*>(data)->UnregisterHotkeys(); });
}

void RenderCallback(void* data, gs_effect_t*) {
  Guarded("render", [&] { static_cast<Loupe*>(data)->Render(); });
}

uint32_t WidthCallback(void* data) { return static_cast<Loupe*>(data)->Width(); }
uint32_t HeightCallback(void* data) { return static_cast<Loupe*>(data)->Height(); }

gs_color_space ColorSpace(void*, size_t, const gs_color_space*) {
  // The effect works on 8-bit sRGB pixels.
  return GS_CS_SRGB;
}

obs_source_info MakeInfo() {
  obs_source_info info{};
  info.id = FilterId;
  info.type = OBS_SOURCE_TYPE_FILTER;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
  info.get_name = Name;
  info.create = Create;
  info.destroy = Destroy;
  info.update = UpdateCallback;
  info.get_defaults = Defaults;
  info.get_properties = Properties;
  info.video_tick = TickCallback;
  info.video_render = RenderCallback;
  info.video_get_color_space = ColorSpace;
  info.filter_remove = FilterRemoved;
  info.get_width = WidthCallback;
  info.get_height = HeightCallback;
  return info;
}

}  // namespace

const obs_source_info& LoupeFilterInfo() {
  static const obs_source_info info = MakeInfo();
  return info;
}

}  // namespace kvhost::obs
