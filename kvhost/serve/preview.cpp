// The preview's Session: the clip, the controls and their keys as the page sees them, a frame
// for each request, the preset and the command line that reproduce it.
#include "kvhost/serve/preview.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kvhost/serve/image_codec.h"
#include "kvhost/track/track_keys.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;

double Number(kv::Fixed16 raw) { return raw * kv::Fixed16ToDoubleFactor; }

json ControlJson(const Control& c) {
  const kv::ParamRecord& r = c.received;
  const kv::ParamRecord& v = c.current;
  json j = {{"position", c.position},   {"id", r.id},
            {"name", ShownName(c)},     {"registeredName", c.name},
            {"kind", KindName(r.kind)}, {"greyed", c.greyed}};
  switch (r.kind) {
    case kv::KindPopup: {
      json choices = json::array();
      for (size_t i = 0; i < c.choices.size(); ++i) {
        const bool divider = IsDivider(c.choices[i]);
        choices.push_back({{"number", i + 1},
                           {"label", divider ? std::string() : c.choices[i]},
                           {"divider", divider}});
      }
      j["choices"] = std::move(choices);
      j["value"] = v.u.popup.value;
      j["default"] = r.u.popup.defaultChoice;
      break;
    }
    case kv::KindPoint:
      j["value"] = {Number(v.u.point.x), Number(v.u.point.y)};
      j["default"] = {Number(r.u.point.defaultX), Number(r.u.point.defaultY)};
      break;
    case kv::KindFixedSlider: {
      const kv::FixedSliderValue& s = r.u.slider;
      j["value"] = Number(v.u.slider.value);
      j["default"] = Number(s.defaultValue);
      j["validMin"] = Number(s.validMin);
      j["validMax"] = Number(s.validMax);
      j["sliderMin"] = Number(s.sliderMin);
      j["sliderMax"] = Number(s.sliderMax);
      j["precision"] = s.precision;
      j["displayFlags"] = s.displayFlags;
      break;
    }
    case kv::KindCheckbox:
      j["value"] = v.u.checkbox.value != 0;
      j["default"] = r.u.checkbox.defaultValue != 0;
      j["label"] = c.label;
      break;
    default: break;
  }
  return j;
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string()
                                    : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

json KeysJson(const engine::Track& track) {
  json keys = json::array();
  for (const engine::Key& k : track.keys) {
    json key = {{"frame", *k.frame}, {"value", k.value}};
    if (k.ease) key["ease"] = engine::EaseName(*k.ease);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string Dump(const json& j, bool ascii = false) {
  return j.dump(-1, ' ', ascii, json::error_handler_t::replace);
}

// Runs of consecutive numbers as [[first, last], ...].
json RangesJson(const std::vector<int64_t>& numbers) {
  json ranges = json::array();
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    ranges.push_back({numbers[i], numbers[j]});
    i = j + 1;
  }
  return ranges;
}

const engine::Key* KeyOn(const engine::Track* track, int64_t frame) {
  if (track == nullptr || !track->keys.front().frame) return nullptr;
  for (const engine::Key& k : track->keys)
    if (*k.frame == frame) return &k;
  return nullptr;
}

bool Keyed(const engine::Track* track) {
  return track != nullptr && track->keys.front().frame.has_value();
}

}  // namespace

int32_t InteractiveScale(int32_t width, int32_t height) {
  const int64_t pixels = int64_t{width} * height;
  return pixels > 8000000 ? 8 : pixels > 2000000 ? 4 : 2;
}

std::string ShellWord(const std::string& word) {
  bool plain = !word.empty();
  for (char ch : word)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("-_./,:=+", ch)))
      plain = false;
  if (plain) return word;
  std::string quoted = "'";
  for (char ch : word) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

Preview::Preview(int32_t threads, size_t cacheBytes)
    : session_(threads), threads_(threads), cacheBytes_(cacheBytes) {}

std::string Preview::Start(const std::string& pluginPath) {
  std::lock_guard lock(mutex_);
  pluginPath_ = pluginPath;
  return session_.Start(pluginPath);
}

// ---- the clip -------------------------------------------------------------------------------

void Preview::TakeClipLocked(std::shared_ptr<tool::ClipReader> reader, std::string path,
                             std::string name, std::string commandPath,
                             std::shared_ptr<const void> hold) {
  const tool::ClipInfo& info = reader->Info();
  if (info.kind != tool::ClipKind::Still)
    reader->SetFillScale(InteractiveScale(info.width, info.height));
  {
    std::lock_guard clipLock(clipMutex_);
    clip_ = std::move(reader);
    commandPath_ = commandPath.empty() ? (path.empty() ? name : path) : std::move(commandPath);
    clipPath_ = std::move(path);
    clipName_ = std::move(name);
    clipHold_ = std::move(hold);
  }
  std::vector<std::string> points;
  for (const Control& c : session_.Controls().Controls())
    if (c.received.kind == kv::KindPoint) points.push_back(c.name);
  for (const std::string& point : points) session_.Unset(point);
  lost_.clear();
  // The page shows the values of the frame it is about to get. They were all taken before, so
  // setting them again cannot fail.
  session_.ApplyValues(info.numbers.front(), info.width, info.height);
  Changed();
}

void Preview::SetImage(engine::Frame image, std::string name, std::string commandPath,
                       std::string path) {
  auto reader = std::make_shared<tool::ClipReader>(cacheBytes_);
  reader->OpenPicture(std::move(image));
  std::lock_guard lock(mutex_);
  TakeClipLocked(std::move(reader), std::move(path), std::move(name), std::move(commandPath));
}

std::string Preview::OpenClip(const std::string& path, std::string name, std::string commandPath,
                              std::shared_ptr<const void> hold) {
  auto reader = std::make_shared<tool::ClipReader>(cacheBytes_);
  if (std::string e = reader->Open(path); !e.empty()) return e;
  std::lock_guard lock(mutex_);
  TakeClipLocked(std::move(reader), path, std::move(name), std::move(commandPath), std::move(hold));
  return {};
}

ClipSnapshot Preview::Clip() {
  std::lock_guard clipLock(clipMutex_);
  return ClipSnapshot{clip_, clipPath_, clipName_, clipHold_};
}

// ---- state ----------------------------------------------------------------------------------

std::string Preview::ApplyLocked(int64_t frame) {
  const ClipSnapshot clip = Clip();
  if (!clip.reader) return "no clip is open";
  return session_.ApplyValues(frame, clip.reader->Info().width, clip.reader->Info().height);
}

std::string Preview::StateJson(int64_t frame) {
  std::lock_guard lock(mutex_);
  return StateJsonLocked(frame);
}

std::string Preview::StateJsonLocked(int64_t frame) {
  ApplyLocked(frame);
  const ClipSnapshot clip = Clip();
  const engine::Animation& animation = session_.GetAnimation();
  json controls = json::array();
  for (const Control& c : session_.Controls().Controls()) {
    json j = ControlJson(c);
    const engine::Track* track = TrackOfLocked(c.name);
    j["keys"] = Keyed(track) ? KeysJson(*track) : json::array();
    j["valueText"] = ValueText(c);
    controls.push_back(std::move(j));
  }
  json faults = json::array();
  for (const std::string& f : session_.host().Faults()) faults.push_back(f);
  json clipJson = nullptr;
  json image = {{"name", ""}, {"width", 0}, {"height", 0}};
  if (clip.reader) {
    const tool::ClipInfo& info = clip.reader->Info();
    clipJson = {{"kind", tool::ClipKindName(info.kind)},
                {"name", clip.name},
                {"width", info.width},
                {"height", info.height},
                {"rate", {info.rateNum, info.rateDen}},
                {"count", info.numbers.size()},
                {"frames", RangesJson(info.numbers)},
                {"interactiveScale", InteractiveScale(info.width, info.height)},
                {"fromFile", !clip.path.empty()}};
    image = {{"name", clip.name}, {"width", info.width}, {"height", info.height}};
  }
  json state = {
      {"version", Version()},
      {"plugin", pluginPath_},
      {"clip", std::move(clipJson)},
      {"image", std::move(image)},
      {"frame", frame},
      {"ease", animation.DefaultEase() ? engine::EaseName(*animation.DefaultEase()) : "linear"},
      {"controls", std::move(controls)},
      {"lost", lost_},
      {"faults", std::move(faults)}};
  return Dump(state);
}

std::string Preview::CachedJson() {
  const ClipSnapshot clip = Clip();
  if (!clip.reader) return "[]";
  const tool::ClipInfo& info = clip.reader->Info();
  if (info.kind == tool::ClipKind::Still) return Dump(RangesJson(info.numbers));
  return Dump(RangesJson(clip.reader->CachedNumbers(InteractiveScale(info.width, info.height))));
}

std::string Preview::TimingJson() {
  const ClipSnapshot clip = Preview::Clip();
  json runs = json::array();
  json times = nullptr;
  json rate = {24, 1};
  if (clip.reader) {
    const tool::ClipInfo& info = clip.reader->Info();
    rate = {info.rateNum, info.rateDen};
    for (int64_t s : clip.reader->Slots()) {
      if (!runs.empty() && runs.back()[0] == s)
        runs.back()[1] = runs.back()[1].get<int64_t>() + 1;
      else
        runs.push_back({s, 1});
    }
    if (!clip.reader->Times().empty()) {
      times = json::array();
      // Microseconds: as fine as a seek's time, and short.
      for (double t : clip.reader->Times()) times.push_back(std::round(t * 1e6) / 1e6);
    }
  }
  return Dump(json{{"rate", rate}, {"slots", std::move(runs)}, {"times", std::move(times)}});
}

std::string Preview::ValuesJsonLocked() {
  json values = json::array();
  for (const Control& c : session_.Controls().Controls()) {
    const json j = ControlJson(c);
    if (!j.contains("value")) continue;
    values.push_back({{"name", j["name"]}, {"value", j["value"]}, {"greyed", j["greyed"]}});
  }
  return Dump(values, true);
}

// ---- values and keys ------------------------------------------------------------------------

// The track of the control the name finds, whichever of its names the track was written with
// (a preset may use the label or another case).
const engine::Track* Preview::TrackOfLocked(const std::string& name) {
  ControlRegistry& registry = session_.host().Controls();
  const Control* control = registry.Find(name);
  if (control == nullptr) return nullptr;
  for (const engine::Track& t : session_.GetAnimation().Tracks())
    if (registry.Find(t.name) == control) return &t;
  return nullptr;
}

std::string Preview::PutAnimation(engine::Animation animation) {
  if (std::string e = session_.SetAnimation(std::move(animation)); !e.empty()) return e;
  Changed();
  return {};
}

std::string Preview::Set(const std::string& name, const std::string& value,
                         std::optional<int64_t> frame) {
  std::lock_guard lock(mutex_);
  const engine::Track* track = TrackOfLocked(name);
  if (!frame || !Keyed(track)) {
    if (std::string e = session_.Set(name, value); !e.empty()) return e;
    Changed();
    return {};
  }
  // The message a constant would get, before the key is put in.
  ControlRegistry trial = session_.Controls();
  if (std::string e = trial.Set(name, value); !e.empty()) return e;
  const engine::Key* there = KeyOn(track, *frame);
  engine::Animation animation = session_.GetAnimation();
  const std::optional<engine::Ease> ease = there ? there->ease : std::nullopt;
  if (std::string e = animation.PutKey(track->name, engine::Key{*frame, value, ease}); !e.empty())
    return e;
  return PutAnimation(std::move(animation));
}

std::string Preview::AddKey(const std::string& name, int64_t frame) {
  std::lock_guard lock(mutex_);
  if (frame < 0 || frame > tool::MaxFrameNumber) return "no such frame";
  if (std::string e = ApplyLocked(frame); !e.empty()) return e;
  const Control* c = session_.host().Controls().Find(name);
  if (c == nullptr) return "unknown control \"" + name + "\"";
  const engine::Track* track = TrackOfLocked(name);
  if (KeyOn(track, frame)) return {};
  const std::string trackName = track != nullptr ? track->name : Trim(ShownName(*c));
  engine::Animation animation = session_.GetAnimation();
  if (std::string e = animation.PutKey(trackName, engine::Key{frame, ValueText(*c), std::nullopt});
      !e.empty())
    return e;
  return PutAnimation(std::move(animation));
}

std::string Preview::RemoveKey(const std::string& name, int64_t frame) {
  std::lock_guard lock(mutex_);
  const engine::Track* track = TrackOfLocked(name);
  const engine::Key* key = KeyOn(track, frame);
  if (key == nullptr) return name + " has no key on frame " + std::to_string(frame);
  engine::Animation animation = session_.GetAnimation();
  const bool last = track->keys.size() == 1;
  if (last) {
    const std::string value = key->value;
    const std::string trackName = track->name;
    animation.Remove(trackName);
    if (std::string e = animation.AddKey(trackName, engine::Key{std::nullopt, value, std::nullopt});
        !e.empty())
      return e;
  } else {
    animation.RemoveKey(track->name, frame);
  }
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  // The lost frames belong to the tracked keys; a point without keys has none.
  const Control* c = session_.host().Controls().Find(name);
  if (last && c != nullptr && c->received.kind == kv::KindPoint) lost_.clear();
  return {};
}

std::string Preview::MoveKey(const std::string& name, int64_t from, int64_t to) {
  std::lock_guard lock(mutex_);
  if (to < 0 || to > tool::MaxFrameNumber) return "no such frame " + std::to_string(to);
  const engine::Track* track = TrackOfLocked(name);
  const engine::Key* key = KeyOn(track, from);
  if (key == nullptr) return name + " has no key on frame " + std::to_string(from);
  if (from == to) return {};
  if (KeyOn(track, to)) return name + " has a key on frame " + std::to_string(to) + " already";
  engine::Animation animation = session_.GetAnimation();
  // Put first, so that the track keeps its place among the others.
  if (std::string e = animation.PutKey(track->name, engine::Key{to, key->value, key->ease});
      !e.empty())
    return e;
  animation.RemoveKey(track->name, from);
  return PutAnimation(std::move(animation));
}

std::string Preview::SetKeyEase(const std::string& name, int64_t frame,
                                std::optional<engine::Ease> ease) {
  std::lock_guard lock(mutex_);
  const engine::Track* track = TrackOfLocked(name);
  const engine::Key* key = KeyOn(track, frame);
  if (key == nullptr) return name + " has no key on frame " + std::to_string(frame);
  engine::Animation animation = session_.GetAnimation();
  if (std::string e = animation.PutKey(track->name, engine::Key{frame, key->value, ease});
      !e.empty())
    return e;
  return PutAnimation(std::move(animation));
}

std::string Preview::PutTrack(const std::vector<TrackedKey>& keys, bool switchOff, bool replace,
                              TrackOverwrite& overwrite) {
  std::lock_guard lock(mutex_);
  overwrite = TrackOverwrite{};
  const Control* center = nullptr;
  for (const Control& c : session_.Controls().Controls())
    if (c.received.kind == kv::KindPoint) center = &c;
  if (center == nullptr) return "the plug-in has no point control to track with";
  if (keys.empty()) return "the track holds no frames";
  const int64_t first = keys.front().frame, last = keys.back().frame;
  const Control* opacity = session_.host().Controls().Find(track::OpacityControl);
  if (switchOff && opacity == nullptr)
    return "the plug-in has no Opacity control to switch the lens off with";

  const engine::Track* had = TrackOfLocked(center->name);
  const std::string name = had != nullptr ? had->name : Trim(ShownName(*center));
  std::vector<engine::Key> before, after;
  if (Keyed(had))
    for (const engine::Key& k : had->keys) {
      if (*k.frame < first) before.push_back(k);
      if (*k.frame > last) after.push_back(k);
      if (*k.frame >= first && *k.frame <= last) overwrite.center.push_back(*k.frame);
    }
  const engine::Track* fading = switchOff ? TrackOfLocked(opacity->name) : nullptr;
  if (Keyed(fading))
    for (const engine::Key& k : fading->keys)
      if (*k.frame < first || *k.frame > last) overwrite.opacity.push_back(*k.frame);
  if (!replace && !overwrite.Empty()) return "the track would replace keys already there";

  // Built in frame order, so that each key goes at the end.
  engine::Animation animation = session_.GetAnimation();
  engine::Animation centerKeys(animation.Lookup());
  std::vector<int64_t> lost;
  std::string e;
  for (const engine::Key& k : before)
    if (e.empty()) e = centerKeys.AddKey(name, k);
  for (const TrackedKey& k : keys) {
    if (e.empty()) e = centerKeys.AddKey(name, engine::Key{k.frame, k.value, std::nullopt});
    if (k.lost) lost.push_back(k.frame);
  }
  for (const engine::Key& k : after)
    if (e.empty()) e = centerKeys.AddKey(name, k);
  if (!e.empty()) return e;
  animation.OverrideWith(centerKeys);
  if (switchOff) {
    const std::string opacityName = fading != nullptr ? fading->name : Trim(ShownName(*opacity));
    if (std::string off =
            track::SwitchOffOutside(animation, first, last, opacityName, ValueText(*opacity));
        !off.empty())
      return off;
  }
  if (std::string put = PutAnimation(std::move(animation)); !put.empty()) return put;
  lost_ = std::move(lost);
  return {};
}

// ---- frames ---------------------------------------------------------------------------------

std::string Preview::Render(int64_t frame, int32_t scale, bool before, EncodedFrame& out,
                            const std::function<bool()>& abandoned) {
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8)
    return "scale must be 1, 2, 4 or 8, got " + std::to_string(scale);
  const ClipSnapshot clip = Clip();
  if (!clip.reader) return "no clip to render";
  auto dropped = [&] { return abandoned && abandoned(); };
  constexpr const char* Dropped = "the frame is no longer wanted";
  // Read outside the Session's lock: another tab's frames render meanwhile.
  std::shared_ptr<const engine::Frame> input;
  if (std::string e = clip.reader->Get(frame, scale, input); !e.empty()) return e;
  const tool::ClipInfo& info = clip.reader->Info();
  out.frame = frame;
  out.scale = scale;
  engine::Frame output;
  {
    std::lock_guard lock(mutex_);
    // Renders queue for the Session: one the page gave up on gives way to the ones it waits for.
    if (dropped()) return Dropped;
    if (!session_.Started()) return "the plug-in is not running";
    if (Clip().reader != clip.reader) return "the clip changed; ask again";
    if (before) {
      ApplyLocked(frame);
      out.values = ValuesJsonLocked();
    } else {
      // The reduced resolution is this request's alone; the setup (and its command line) keeps
      // its own.
      session_.SetDownsample(engine::Downsample{scale, scale});
      FrameLayout layout;
      const std::string e =
          session_.RenderReduced(*input, info.width, info.height, frame, output, &layout);
      session_.SetDownsample(setupDownsample_);
      if (!e.empty()) return e;
      out.values = ValuesJsonLocked();
      out.width = layout.width, out.height = layout.height;
      out.originX = layout.originX, out.originY = layout.originY;
    }
  }
  if (dropped()) return Dropped;
  if (before) {
    out.width = input->Width(), out.height = input->Height(), out.originX = out.originY = 0;
    return EncodePng(*input, out.png);
  }
  return EncodePng(output, out.png);
}

// ---- the setup ------------------------------------------------------------------------------

engine::Preset Preview::CurrentPreset() {
  std::lock_guard lock(mutex_);
  engine::Preset preset(session_.Lookup());
  preset.animation = session_.GetAnimation();
  preset.frames = setupFrames_;
  if (setupDownsample_.Reduces()) preset.downsample = engine::DownsampleText(setupDownsample_);
  preset.threads = setupThreads_;
  return preset;
}

std::string Preview::PresetText() { return engine::PresetText(CurrentPreset()); }

std::string Preview::LoadPreset(std::string_view text) {
  std::lock_guard lock(mutex_);
  engine::Preset preset(session_.Lookup());
  if (std::string e = engine::ParsePreset(text, preset); !e.empty()) return e;
  // Its frames as render reads them; whether the clip holds them is asked when a render starts.
  if (std::vector<int64_t> frames; !preset.frames.empty())
    if (std::string e = tool::ParseFrames(preset.frames, frames, "\"frames\""); !e.empty())
      return e;
  engine::Downsample downsample;
  if (!preset.downsample.empty())
    if (std::string e = engine::ParseDownsample(preset.downsample, downsample); !e.empty())
      return e;
  if (std::string e = session_.Apply(preset); !e.empty()) return e;
  // The preview's own thread count stays; the preset's is kept for saving and rendering.
  session_.SetThreads(threads_);
  setupFrames_ = preset.frames;
  setupDownsample_ = downsample;
  setupThreads_ = preset.threads;
  lost_.clear();
  Changed();
  return {};
}

std::string Preview::CommandLine() {
  std::lock_guard lock(mutex_);
  const ClipSnapshot clip = Clip();
  std::string input, output = "out.png";
  {
    std::lock_guard clipLock(clipMutex_);
    input = commandPath_.empty() ? "IMAGE" : commandPath_;
  }
  if (clip.reader) {
    const std::string ext = std::filesystem::path(input).extension().string();
    if (clip.reader->Info().kind == tool::ClipKind::Video) output = "out" + ext;
    if (clip.reader->Info().kind == tool::ClipKind::Sequence) output = "out.%04d" + ext;
  }
  std::string line = "kvhost render " + ShellWord(pluginPath_) + " -i " + ShellWord(input) +
                     " -o " + ShellWord(output);
  for (const std::string& word : session_.RenderArguments()) line += " " + ShellWord(word);
  return line;
}

}  // namespace kvhost::serve
