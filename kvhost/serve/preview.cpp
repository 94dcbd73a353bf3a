// The preview's Session: the clip, the controls and their keys as the page sees them, a frame
// for each request, the preset and the command line that reproduce it.
#include "kvhost/serve/preview.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kvhost/core/text.h"
#include "kvhost/serve/image_codec.h"
#include "kvhost/track/track_keys.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;

double Number(kv::Fixed16 raw) { return raw * kv::Fixed16ToDoubleFactor; }

// Present values come from c.current, while ranges, defaults, precision and flags come from
// c.received. Kinds without a case below get no "value" member, and ValuesJsonLocked leaves a
// control out by that sign.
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
        // A divider keeps its number and loses its label, so the numbers stay one-based positions
        // in the whole list: with choices A, divider, B, the B is number 3.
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
      j["unit"] = std::string(ControlUnit(c));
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

// Each key's frame is dereferenced unasked, so the track must be a keyed one; StateJsonLocked asks
// Keyed before it calls this.
json KeysJson(const engine::Track& track) {
  json keys = json::array();
  for (const engine::Key& k : track.keys) {
    json key = {{"frame", *k.frame}, {"value", engine::KeyValueText(k)}};
    if (k.ease) key["ease"] = engine::EaseName(*k.ease);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Bytes that are not valid UTF-8, as a file name may hold, come out as the replacement character,
// where the library's default handler would throw. With `ascii` set, characters outside ASCII are
// written as escapes.
std::string Dump(const json& j, bool ascii = false) {
  return j.dump(-1, ' ', ascii, json::error_handler_t::replace);
}

// Runs of consecutive numbers as [[first, last], ...].
json RangesJson(const std::vector<int64_t>& numbers) {
  json ranges = json::array();
  // Each pass takes the longest run that starts at i and goes on behind it: 1, 2, 3, 7 gives
  // [[1,3],[7,7]]. The numbers have to come in ascending order, or neighbours land in separate
  // ranges.
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    ranges.push_back({numbers[i], numbers[j]});
    i = j + 1;
  }
  return ranges;
}

// A track holds either keys with frames or a constant without one, and its first key tells which,
// so a track must not be empty. The pointer leads into the track itself and is good only until the
// animation that owns it is replaced.
const engine::Key* KeyOn(const engine::Track* track, int64_t frame) {
  if (track == nullptr || !track->keys.front().frame) return nullptr;
  for (const engine::Key& k : track->keys)
    if (*k.frame == frame) return &k;
  return nullptr;
}

// No track at all and a track that holds a constant count alike: neither has keys on frames.
bool Keyed(const engine::Track* track) {
  return track != nullptr && track->keys.front().frame.has_value();
}

}  // namespace

// Picks the reduction from the pixel count: 1280x720 (921,600) gives 2, 1920x1080 (2,073,600)
// gives 4, 3840x2160 (8,294,400) gives 8. The product is made in 64 bits, since two large int32
// sides would overflow. The reader's fill scale, the scale told to the page and the one the cache
// is asked about all come from here and have to agree.
int32_t InteractiveScale(int32_t width, int32_t height) {
  const int64_t pixels = int64_t{width} * height;
  return pixels > 8000000 ? 8 : pixels > 2000000 ? 4 : 2;
}

// Turns a clip's name into the start of a file name: "shots/frame.%04d.png" loses its folder and
// extension, then the frame field, which leaves "frame.", and the trim at the end makes it
// "frame".
std::string SavedFrameStem(const std::string& clipName) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // name.
  std::string stem = clipName.substr(clipName.find_last_of("/\\") + 1);
  // A dot in front starts no extension: ".mov" stays whole here, and the trim below makes it
  // "mov".
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  // A sequence's frame field is no part of its name: "frame.%04d" is "frame".
  std::string plain;
  for (size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '%') {
      size_t j = i + 1;
      while (j < stem.size() && std::isdigit(static_cast<unsigned char>(stem[j]))) ++j;
      // Only a % followed by digits, if any, and a d is a field; i is set on the d and the loop's
      // own step passes it. Another % falls through and becomes an underscore.
      if (j < stem.size() && stem[j] == 'd') {
        i = j;
        continue;
      }
    }
    if (stem[i] == '#') continue;
    const bool safe = std::isalnum(static_cast<unsigned char>(stem[i])) || stem[i] == '-' ||
                      stem[i] == '_' || stem[i] == '.';
    plain += safe ? stem[i] : '_';
  }
  // A name left with nothing but dots and underscores, or with nothing at all as from "####.png",
  // has no first character to keep; the fixed fallback name below then stands in.
  const size_t first = plain.find_first_not_of("._");
  plain = first == std::string::npos
              ? std::string()
              : plain.substr(first, plain.find_last_not_of("._") - first + 1);
  return plain.empty() ? std::string("vizorel") : plain;
}

std::string SavedFrameName(const std::string& clipName, int64_t frame) {
  return SavedFrameStem(clipName) + "-frame-" + std::to_string(frame) + ".png";
}

Preview::Preview(int32_t threads, size_t cacheBytes)
    : session_(threads), threads_(threads), cacheBytes_(cacheBytes) {}

std::string Preview::Start(const std::string& pluginPath) {
  std::lock_guard lock(mutex_);
  pluginPath_ = pluginPath;
  return session_.Start(pluginPath);
}

// ---- the clip -------------------------------------------------------------------------------

void Preview::TakeClipLocked(std::shared_ptr<media::ClipReader> reader, std::string path,
                             std::string name, std::string commandPath,
                             std::shared_ptr<const void> hold) {
  // info refers into the reader object, not to the shared pointer, so it stays good after the
  // pointer is moved into clip_; the caller's hold on mutex_ keeps another clip from taking its
  // place meanwhile.
  const media::ClipInfo& info = reader->Info();
  if (info.kind != media::MediaKind::Still)
    reader->SetFillScale(InteractiveScale(info.width, info.height));
  {
    // clipMutex_ is taken inside mutex_ and held for the exchange alone. Clip() takes only
    // clipMutex_, so it can answer while a render holds the session, and since the fields change
    // together no snapshot mixes two clips.
    std::lock_guard clipLock(clipMutex_);
    clip_ = std::move(reader);
    // Worked out before path and name are moved from in the next lines. The first of commandPath,
    // path and name that is not empty becomes the input shown by CommandLine.
    commandPath_ = commandPath.empty() ? (path.empty() ? name : path) : std::move(commandPath);
    clipPath_ = std::move(path);
    clipName_ = std::move(name);
    clipHold_ = std::move(hold);
  }
  // Taken before the points are unset, so that undo brings back their tracks and the lost frames.
  // The marks are no part of a snapshot, so undo does not bring those back.
  SetupSnapshot before = SnapshotLocked();
  std::vector<std::string> points;
  bool placed = false;
  for (const Control& c : session_.Controls().Controls()) {
    if (c.received.kind != kv::KindPoint) continue;
    // The names are gathered here and unset after the loop, since Unset changes the session whose
    // controls the loop is walking.
    points.push_back(c.name);
    placed = placed || TrackOfLocked(c.name) != nullptr;
  }
  for (const std::string& point : points) session_.Unset(point);
  lost_.clear();
  marks_ = {};
  // The points' keys belong to the clip they were set on; they can be had back.
  if (placed)
    history_.Record(std::string(Trim(points.front())) + " reset by opening " + clipName_,
                    std::move(before));
  // The page shows the values of the frame it is about to get. They were all taken before, so
  // setting them again cannot fail.
  session_.ApplyValues(info.numbers.front(), info.width, info.height);
  Changed();
}

void Preview::SetImage(engine::Frame image, std::string name, std::string commandPath,
                       std::string path) {
  // The reader is made and filled before mutex_ is taken, so the session is held only for the
  // exchange of clips.
  auto reader = std::make_shared<media::ClipReader>(cacheBytes_);
  reader->OpenPicture(std::move(image));
  std::lock_guard lock(mutex_);
  TakeClipLocked(std::move(reader), std::move(path), std::move(name), std::move(commandPath));
}

std::string Preview::OpenClip(const std::string& path, std::string name, std::string commandPath,
                              std::shared_ptr<const void> hold) {
  auto reader = std::make_shared<media::ClipReader>(cacheBytes_);
  // Opening works on a reader of its own and before the lock: a file that cannot be opened returns
  // its line and leaves the present clip in place.
  if (std::string e = reader->Open(path); !e.empty()) return e;
  std::lock_guard lock(mutex_);
  TakeClipLocked(std::move(reader), path, std::move(name), std::move(commandPath), std::move(hold));
  return {};
}

// The copy shares ownership of the reader and the hold, so a caller may go on reading after
// another clip was opened. A caller that needs the clip to be still the open one has to compare
// readers under mutex_, as Render does.
ClipSnapshot Preview::Clip() {
  std::lock_guard clipLock(clipMutex_);
  return ClipSnapshot{clip_, clipPath_, clipName_, clipHold_};
}

// ---- state ----------------------------------------------------------------------------------

std::string Preview::ApplyLocked(int64_t frame) {
  // Values are applied for a frame size as well as a frame number, and the size comes from the
  // clip; without a clip nothing is applied.
  const ClipSnapshot clip = Clip();
  if (!clip.reader) return "no clip is open";
  return session_.ApplyValues(frame, clip.reader->Info().width, clip.reader->Info().height);
}

std::string Preview::StateJson(int64_t frame) {
  std::lock_guard lock(mutex_);
  return StateJsonLocked(frame);
}

std::string Preview::StateJsonLocked(int64_t frame) {
  // With no clip open this applies nothing and its line is dropped; the state is still written,
  // with a null clip, a 0x0 image and the control values as they stand.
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
    const media::ClipInfo& info = clip.reader->Info();
    clipJson = {{"kind", media::MediaKindName(info.kind)},
                {"name", clip.name},
                {"width", info.width},
                {"height", info.height},
                {"rate", {info.rateNum, info.rateDen}},
                {"count", info.numbers.size()},
                {"frames", RangesJson(info.numbers)},
                {"interactiveScale", InteractiveScale(info.width, info.height)},
                {"fromFile", !clip.path.empty()},
                {"savedStem", SavedFrameStem(clip.name)}};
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
      {"marks",
       {{"in", marks_.in ? json(*marks_.in) : json(nullptr)},
        {"out", marks_.out ? json(*marks_.out) : json(nullptr)}}},
      {"history",
       {{"undo", history_.UndoName().empty() ? json(nullptr) : json(history_.UndoName())},
        {"redo", history_.RedoName().empty() ? json(nullptr) : json(history_.RedoName())}}},
      {"faults", std::move(faults)}};
  return Dump(state);
}

// Takes clipMutex_ but not mutex_, so the page can ask while a render holds the session. A still
// counts as cached whole; for other clips the reader is asked what it holds at the interactive
// scale, the one its filling was set to.
std::string Preview::CachedJson() {
  const ClipSnapshot clip = Clip();
  if (!clip.reader) return "[]";
  const media::ClipInfo& info = clip.reader->Info();
  if (info.kind == media::MediaKind::Still) return Dump(RangesJson(info.numbers));
  return Dump(RangesJson(clip.reader->CachedNumbers(InteractiveScale(info.width, info.height))));
}

std::string Preview::TimingJson() {
  const ClipSnapshot clip = Preview::Clip();
  json runs = json::array();
  // Stays null when the reader has no times of its own, which the page can tell from an empty
  // list; without a clip the rate stands at 24/1.
  json times = nullptr;
  json rate = {24, 1};
  if (clip.reader) {
    const media::ClipInfo& info = clip.reader->Info();
    rate = {info.rateNum, info.rateDen};
    for (int64_t s : clip.reader->Slots()) {
      // Equal slots in a row become one [slot, count] pair: 4, 4, 4, 5 gives [[4,3],[5,1]]. A slot
      // that comes back after another starts a new run, so the order of the frames is kept.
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

// Reads the values as they stand in the session, so it has to run under the same lock as the apply
// or render of the frame it describes; after that another request may have put its own frame's
// values there.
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
  // Both names go through the registry and the controls found are compared, not the spellings. The
  // pointer leads into the session's animation, so callers must take what they need from the track
  // before PutAnimation replaces it.
  for (const engine::Track& t : session_.GetAnimation().Tracks())
    if (registry.Find(t.name) == control) return &t;
  return nullptr;
}

// The key methods edit a copy of the animation and hand it over here, so an edit that fails
// halfway has not touched the session. Changed() comes only after the session took the new one.
std::string Preview::PutAnimation(engine::Animation animation) {
  if (std::string e = session_.SetAnimation(std::move(animation)); !e.empty()) return e;
  Changed();
  return {};
}

std::string Preview::Set(const std::string& name, const std::string& value,
                         std::optional<int64_t> frame, const std::string& gesture) {
  std::lock_guard lock(mutex_);
  const Control* control = session_.host().Controls().Find(name);
  const std::string shown = control != nullptr ? std::string(Trim(ShownName(*control))) : name;
  // One step for a whole drag of one control.
  const std::string step = gesture.empty() ? std::string() : gesture + "\n" + shown;
  // The control's name is part of the step, so a gesture that reaches a second control does not
  // join the first one's step. A change that joins takes no snapshot, because the one from the
  // start of the drag is already in the history.
  const bool joins = history_.Continues(step);
  std::optional<SetupSnapshot> before;
  if (!joins) before = SnapshotLocked();
  // Called only once the value is in, so a refused value leaves the history as it was. A drag over
  // 10, 20 and 30 is recorded at 10 with the setup from before it and renamed at 20 and 30, so one
  // undo goes back past all three.
  const auto recorded = [&] {
    if (before)
      history_.Record(shown + " set to " + value, std::move(*before), step);
    else
      history_.RenameLast(shown + " set to " + value);
    return std::string();
  };
  const engine::Track* track = TrackOfLocked(name);
  // Without a frame, or where the control has no keys, the value is set as a constant; only a
  // control that is keyed already gets a key on the frame.
  if (!frame || !Keyed(track)) {
    if (std::string e = session_.Set(name, value); !e.empty()) return e;
    Changed();
    return recorded();
  }
  // The message a constant would get, before the key is put in.
  ControlRegistry trial = session_.Controls();
  // trial is a copy of the registry, so a value the control refuses is reported without a change
  // to the live controls.
  if (std::string e = trial.Set(name, value); !e.empty()) return e;
  const engine::Key* there = KeyOn(track, *frame);
  engine::Animation animation = session_.GetAnimation();
  // A key replaced on its own frame keeps its ease; a key on a new frame starts with none of its
  // own.
  const std::optional<engine::Ease> ease = there ? there->ease : std::nullopt;
  if (std::string e = animation.PutKey(track->name, engine::Key{*frame, value, ease}); !e.empty())
    return e;
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  return recorded();
}

std::string Preview::AddKey(const std::string& name, int64_t frame) {
  std::lock_guard lock(mutex_);
  if (frame < 0 || frame > media::MaxFrameNumber) return "no such frame";
  // The session is put on this frame first, because ValueText below reads the control's present
  // value: the new key then holds what the control had on this frame, not on the one shown before.
  if (std::string e = ApplyLocked(frame); !e.empty()) return e;
  const Control* c = session_.host().Controls().Find(name);
  if (c == nullptr) return "unknown control \"" + name + "\"";
  const engine::Track* track = TrackOfLocked(name);
  // A key that is already there counts as success and makes no history step, so adding it twice
  // changes nothing.
  if (KeyOn(track, frame)) return {};
  SetupSnapshot before = SnapshotLocked();
  // An existing track is extended under the name it was written with, which may differ from the
  // shown one; only a control without a track gets the shown name.
  const std::string trackName = track != nullptr ? track->name : std::string(Trim(ShownName(*c)));
  engine::Animation animation = session_.GetAnimation();
  if (std::string e = animation.PutKey(trackName, engine::Key{frame, ValueText(*c), std::nullopt});
      !e.empty())
    return e;
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  history_.Record(
      "key of " + std::string(Trim(ShownName(*c))) + " added on frame " + std::to_string(frame),
      std::move(before));
  return {};
}

std::string Preview::RemoveKey(const std::string& name, int64_t frame) {
  std::lock_guard lock(mutex_);
  const engine::Track* track = TrackOfLocked(name);
  const engine::Key* key = KeyOn(track, frame);
  if (key == nullptr) return name + " has no key on frame " + std::to_string(frame);
  SetupSnapshot before = SnapshotLocked();
  engine::Animation animation = session_.GetAnimation();
  const bool last = track->keys.size() == 1;
  // When the only key goes, its value stays as a constant: a single key of 40 on frame 12 becomes
  // the constant 40. A track left without keys would break KeyOn and Keyed, which read the first
  // key unasked.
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
  // track and key lead into the animation replaced here and may not be read afterwards; that is
  // why the control is looked up again by name below and only `last` is carried over.
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  // The lost frames belong to the tracked keys; a point without keys has none.
  const Control* c = session_.host().Controls().Find(name);
  if (last && c != nullptr && c->received.kind == kv::KindPoint) lost_.clear();
  history_.Record("key of " + (c != nullptr ? std::string(Trim(ShownName(*c))) : name) +
                      " deleted on frame " + std::to_string(frame),
                  std::move(before));
  return {};
}

std::string Preview::MoveKey(const std::string& name, int64_t from, int64_t to) {
  std::lock_guard lock(mutex_);
  if (to < 0 || to > media::MaxFrameNumber) return "no such frame " + std::to_string(to);
  const engine::Track* track = TrackOfLocked(name);
  const engine::Key* key = KeyOn(track, from);
  if (key == nullptr) return name + " has no key on frame " + std::to_string(from);
  // Asked after the key was found, so a key that does not exist is an error even when moved onto
  // its own frame; a real one that stays put makes no history step.
  if (from == to) return {};
  // PutKey would replace a key on the target frame, so the move is refused and neither key is
  // touched.
  if (KeyOn(track, to)) return name + " has a key on frame " + std::to_string(to) + " already";
  SetupSnapshot before = SnapshotLocked();
  // A copy of the name, since the history line is written after PutAnimation, when the track may
  // no longer be read.
  const std::string shown = track->name;
  engine::Animation animation = session_.GetAnimation();
  // Put first, so that the track keeps its place among the others.
  if (std::string e = animation.PutKey(track->name, engine::Key{to, key->value, key->ease});
      !e.empty())
    return e;
  animation.RemoveKey(track->name, from);
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  history_.Record(
      "key of " + shown + " moved from frame " + std::to_string(from) + " to " + std::to_string(to),
      std::move(before));
  return {};
}

// Writes the key back on the same frame with the same value and another ease. With nullopt the key
// has no ease of its own, and KeysJson leaves the member out.
std::string Preview::SetKeyEase(const std::string& name, int64_t frame,
                                std::optional<engine::Ease> ease) {
  std::lock_guard lock(mutex_);
  const engine::Track* track = TrackOfLocked(name);
  const engine::Key* key = KeyOn(track, frame);
  if (key == nullptr) return name + " has no key on frame " + std::to_string(frame);
  SetupSnapshot before = SnapshotLocked();
  const std::string shown = track->name;
  engine::Animation animation = session_.GetAnimation();
  if (std::string e = animation.PutKey(track->name, engine::Key{frame, key->value, ease});
      !e.empty())
    return e;
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  history_.Record("ease of the key of " + shown + " on frame " + std::to_string(frame),
                  std::move(before));
  return {};
}

// Replaces one point's keys over the tracked span, keeps those outside it and, with switchOff,
// turns the opacity off outside the span. `overwrite` is filled even when the track is refused for
// keys in the way, so the caller can show what would go and call again with `replace`.
std::string Preview::PutTrack(const std::vector<TrackedKey>& keys, bool switchOff, bool replace,
                              TrackOverwrite& overwrite) {
  std::lock_guard lock(mutex_);
  overwrite = TrackOverwrite{};
  const Control* center = nullptr;
  // The loop does not stop at the first match: with several point controls, the last in the
  // registry's order is tracked.
  for (const Control& c : session_.Controls().Controls())
    if (c.received.kind == kv::KindPoint) center = &c;
  if (center == nullptr) return "the plug-in has no point control to track with";
  if (keys.empty()) return "the track holds no frames";
  // The keys must come in ascending frame order, since the span is read from the two ends and the
  // loops below add the keys as they come.
  const int64_t first = keys.front().frame, last = keys.back().frame;
  const Control* opacity = session_.host().Controls().Find(track::OpacityControl);
  if (switchOff && opacity == nullptr)
    return "the plug-in has no Opacity control to switch the lens off with";

  const engine::Track* had = TrackOfLocked(center->name);
  const std::string name = had != nullptr ? had->name : std::string(Trim(ShownName(*center)));
  std::vector<engine::Key> before, after;
  // For a span of 10 to 20, old keys on frames 5, 12 and 30 go to before, overwrite.center and
  // after in turn. A track that holds a constant has no frames to compare and adds nothing to the
  // three.
  if (Keyed(had))
    for (const engine::Key& k : had->keys) {
      if (*k.frame < first) before.push_back(k);
      if (*k.frame > last) after.push_back(k);
      if (*k.frame >= first && *k.frame <= last) overwrite.center.push_back(*k.frame);
    }
  const engine::Track* fading = switchOff ? TrackOfLocked(opacity->name) : nullptr;
  // For the opacity it is the other way round: keys outside the span are in the way, since that is
  // where the lens is to be off, and keys inside it are not reported.
  if (Keyed(fading))
    for (const engine::Key& k : fading->keys)
      if (*k.frame < first || *k.frame > last) overwrite.opacity.push_back(*k.frame);
  if (!replace && !overwrite.Empty()) return "the track would replace keys already there";
  SetupSnapshot was = SnapshotLocked();

  // Built in frame order, so that each key goes at the end.
  engine::Animation animation = session_.GetAnimation();
  engine::Animation centerKeys(animation.Lookup());
  std::vector<int64_t> lost;
  std::string e;
  // e keeps the first error and the test on it skips each AddKey that follows, so the three loops
  // need only the one check after them.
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
    const std::string opacityName =
        fading != nullptr ? fading->name : std::string(Trim(ShownName(*opacity)));
    if (std::string off =
            track::SwitchOffOutside(animation, first, last, opacityName, ValueText(*opacity));
        !off.empty())
      return off;
  }
  if (std::string put = PutAnimation(std::move(animation)); !put.empty()) return put;
  // Set only after the session took the track. The new lost frames replace those of an earlier
  // track, and the snapshot `was` still holds the old ones for undo.
  lost_ = std::move(lost);
  history_.Record("track of " + name + " (" + std::to_string(keys.size()) + " keys)",
                  std::move(was));
  return {};
}

std::string Preview::ClearKeys(const std::string& name, int64_t frame) {
  std::lock_guard lock(mutex_);
  ControlRegistry& registry = session_.host().Controls();
  const Control* only = name.empty() ? nullptr : registry.Find(name);
  if (!name.empty() && only == nullptr) return "unknown control \"" + name + "\"";
  // The keys turn into constants, and this frame decides which: a control that runs in a straight
  // line from 0 on frame 0 to 100 on frame 10 keeps 50 when cleared on frame 5.
  if (std::string e = ApplyLocked(frame); !e.empty()) return e;
  SetupSnapshot before = SnapshotLocked();
  engine::Animation animation = session_.GetAnimation();
  bool points = false;
  size_t cleared = 0;
  // The loop walks the session's own tracks while the copy is edited, so Remove and AddKey do not
  // disturb it.
  for (const engine::Track& t : session_.GetAnimation().Tracks()) {
    const Control* c = registry.Find(t.name);
    // Passed over are constants, tracks whose name finds no control, and, when one control was
    // named, the tracks of the others.
    if (!t.keys.front().frame || c == nullptr || (only != nullptr && c != only)) continue;
    animation.Remove(t.name);
    if (std::string e =
            animation.AddKey(t.name, engine::Key{std::nullopt, ValueText(*c), std::nullopt});
        !e.empty())
      return e;
    points = points || c->received.kind == kv::KindPoint;
    ++cleared;
  }
  // With no keyed track to clear, the call succeeds without a new version or a history step.
  if (cleared == 0) return {};
  if (std::string e = PutAnimation(std::move(animation)); !e.empty()) return e;
  if (points) lost_.clear();
  history_.Record(only != nullptr ? "keys of " + std::string(Trim(ShownName(*only))) + " cleared"
                                  : "every key cleared",
                  std::move(before));
  return {};
}

// ---- the history ----------------------------------------------------------------------------

SetupSnapshot Preview::SnapshotLocked() {
  engine::Preset preset(session_.Lookup());
  preset.animation = session_.GetAnimation();
  preset.frames = setupFrames_;
  // The setup's own downsample is read, not the session's, which Render changes for single
  // requests. Settings that do nothing are left out: a downsample that does not reduce, and below
  // it the pixel order Auto.
  if (setupDownsample_.Reduces()) preset.downsample = engine::DownsampleText(setupDownsample_);
  preset.threads = setupThreads_;
  if (session_.GetPixelOrder() != PixelOrder::Auto)
    preset.pixelOrder = PixelOrderName(session_.GetPixelOrder());
  return SetupSnapshot{std::move(preset), lost_};
}

std::string Preview::RestoreLocked(const SetupSnapshot& setup) {
  // Parsed ahead of Apply, so a downsample text that cannot be read is refused while the session
  // is still as it was.
  engine::Downsample downsample;
  if (!setup.preset.downsample.empty())
    if (std::string e = engine::ParseDownsample(setup.preset.downsample, downsample); !e.empty())
      return e;
  if (std::string e = session_.Apply(setup.preset); !e.empty()) return e;
  // What the setup does not set goes back to what a render gives it by itself, as it would in a
  // render of the setup alone.
  ControlRegistry& registry = session_.host().Controls();
  std::vector<std::string> unset;
  for (const Control& c : registry.Controls()) {
    bool set = false;
    // Tracks are matched through the registry, so one written with a control's label or in another
    // case still counts as setting it. The names to unset are gathered first, since Unset changes
    // the session being walked.
    for (const engine::Track& t : setup.preset.animation.Tracks())
      set = set || registry.Find(t.name) == &c;
    if (!set) unset.push_back(ShownName(c));
  }
  for (const std::string& name : unset) session_.Unset(name);
  // The preview's own thread count stays; the setup's is kept for saving and rendering.
  session_.SetThreads(threads_);
  // Reached only when Apply succeeded. These fields are where SnapshotLocked finds the frames,
  // downsample and thread count again, so they have to follow each restored setup.
  setupFrames_ = setup.preset.frames;
  setupDownsample_ = downsample;
  setupThreads_ = setup.preset.threads;
  lost_ = setup.lost;
  Changed();
  return {};
}

std::string Preview::Undo(int64_t frame) { return HistoryStep(true, frame); }

std::string Preview::Redo(int64_t frame) { return HistoryStep(false, frame); }

// Either direction hands the present setup to the history in exchange for the one to restore, so
// the opposite step can return to it. The values of `frame` are applied last, because the restore
// brings back tracks and the page is looking at one frame of them.
std::string Preview::HistoryStep(bool back, int64_t frame) {
  std::lock_guard lock(mutex_);
  std::optional<SetupSnapshot> setup =
      back ? history_.Undo(SnapshotLocked()) : history_.Redo(SnapshotLocked());
  if (!setup) return back ? "nothing to undo" : "nothing to redo";
  if (std::string e = RestoreLocked(*setup); !e.empty()) return e;
  return ApplyLocked(frame);
}

void Preview::ForgetHistory() {
  std::lock_guard lock(mutex_);
  history_ = History();
}

// ---- frames ---------------------------------------------------------------------------------

namespace {

// What of `image` lies inside `region`, cut to it; none when nothing of it is left.
std::optional<FrameRegion> CutRegion(const engine::Frame& image, const FrameRegion& region) {
  // The corners are worked out in 64 bits, since x + width may pass the int32 range. In an image
  // 100 wide, a region at -10 with width 50 gives x0 = 0 and x1 = 40: what sticks out is cut off
  // and the rest keeps its place.
  const int64_t x0 = std::max<int64_t>(0, region.x);
  const int64_t y0 = std::max<int64_t>(0, region.y);
  const int64_t x1 = std::min<int64_t>(image.Width(), int64_t{region.x} + region.width);
  const int64_t y1 = std::min<int64_t>(image.Height(), int64_t{region.y} + region.height);
  // Catches a region that lies wholly outside as well as one whose own width or height is zero or
  // negative.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return FrameRegion{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                     static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
}

std::string EncodePart(const engine::Frame& image, const std::optional<FrameRegion>& region,
                       EncodedFrame& out) {
  // An empty out.region tells the caller that the whole image was encoded, which is also the
  // answer to a region that misses the image or covers all of it. It is cleared first because out
  // may carry one from earlier use.
  out.region.reset();
  const std::optional<FrameRegion> cut = region ? CutRegion(image, *region) : std::nullopt;
  if (!cut || (cut->width == image.Width() && cut->height == image.Height()))
    return EncodePng(image, out.png);
  out.region = cut;
  engine::Frame part(cut->width, cut->height);
  for (int32_t y = 0; y < cut->height; ++y)
    std::memcpy(&part.At(0, y), &image.At(cut->x, cut->y + y),
                sizeof(kv::Pixel8) * static_cast<size_t>(cut->width));
  return EncodePng(part, out.png);
}

}  // namespace

// The clip's frame is read before mutex_ is taken and the PNG is encoded after it is released, so
// only the work on the session is done one request at a time. `abandoned` is asked once the lock
// is had and again before encoding, so that a frame given up on costs neither a render nor an
// encode.
std::string Preview::Render(int64_t frame, int32_t scale, bool before, EncodedFrame& out,
                            std::optional<FrameRegion> region,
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
  const media::ClipInfo& info = clip.reader->Info();
  out.frame = frame;
  out.scale = scale;
  std::shared_ptr<const engine::Frame> output;
  {
    std::lock_guard lock(mutex_);
    // Renders queue for the Session: one the page gave up on gives way to the ones it waits for.
    if (dropped()) return Dropped;
    if (!session_.Started()) return "the plug-in is not running";
    // The input was read without the lock, and another clip may have been opened since; the
    // session's values would then belong to that clip and not to this input.
    if (Clip().reader != clip.reader) return "the clip changed; ask again";
    // The frame without the effect needs no render, only the control values of its frame to go
    // with it.
    if (before) {
      ApplyLocked(frame);
      out.values = ValuesJsonLocked();
    } else if (scale == 1 && kept_.output && kept_.version == Version() && kept_.frame == frame &&
               kept_.clip == clip.reader) {
      // The last full-size result serves again while version, frame and clip are the same, so the
      // page can ask for one region after another without a new render; only the cutting and
      // encoding are repeated.
      output = kept_.output;
      out.values = kept_.values;
      out.width = kept_.layout.width, out.height = kept_.layout.height;
      out.originX = kept_.layout.originX, out.originY = kept_.layout.originY;
    } else {
      // The reduced resolution is this request's alone; the setup (and its command line) keeps
      // its own.
      auto rendered = std::make_shared<engine::Frame>();
      session_.SetDownsample(engine::Downsample{scale, scale});
      FrameLayout layout;
      const std::string e =
          session_.RenderReduced(*input, info.width, info.height, frame, *rendered, &layout);
      // Put back before the error is looked at, so a failed render does not leave this request's
      // scale in the session.
      session_.SetDownsample(setupDownsample_);
      if (!e.empty()) return e;
      out.values = ValuesJsonLocked();
      out.width = layout.width, out.height = layout.height;
      out.originX = layout.originX, out.originY = layout.originY;
      output = std::move(rendered);
      // Reduced frames are not kept, so quick ones asked for in between do not push out the
      // full-size one.
      if (scale == 1) kept_ = KeptFrame{Version(), frame, clip.reader, output, layout, out.values};
    }
  }
  if (dropped()) return Dropped;
  if (before) {
    // The input was read at `scale`, so its own size and an origin of zero describe it; a rendered
    // frame takes both from the layout.
    out.width = input->Width(), out.height = input->Height(), out.originX = out.originY = 0;
    return EncodePart(*input, region, out);
  }
  return EncodePart(*output, region, out);
}

// ---- the setup ------------------------------------------------------------------------------

engine::Preset Preview::CurrentPreset() {
  std::lock_guard lock(mutex_);
  return SnapshotLocked().preset;
}

// CurrentPreset makes its copy under the lock; turning it into text needs the lock no more.
std::string Preview::PresetText() { return engine::PresetText(CurrentPreset()); }

std::string Preview::LoadPreset(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The text is parsed into a setup of its own, so one that cannot be read changes nothing. Its
  // list of lost frames is empty, and restoring it clears those of an earlier track.
  SetupSnapshot loaded{engine::Preset(session_.Lookup()), {}};
  if (std::string e = engine::ParsePreset(text, loaded.preset); !e.empty()) return e;
  // Its frames as render reads them; whether the clip holds them is asked when a render starts.
  if (std::vector<int64_t> frames; !loaded.preset.frames.empty())
    if (std::string e = media::ParseFrames(loaded.preset.frames, frames, "\"frames\""); !e.empty())
      return e;
  // Taken after the checks and before the restore, and recorded only if the restore succeeds, so a
  // refused preset leaves no step to undo.
  SetupSnapshot before = SnapshotLocked();
  if (std::string e = RestoreLocked(loaded); !e.empty()) return e;
  history_.Record("preset loaded", std::move(before));
  return {};
}

std::string Preview::CommandLine(const std::string& to, const std::vector<std::string>& options) {
  std::lock_guard lock(mutex_);
  const ClipSnapshot clip = Clip();
  std::string input, output = to.empty() ? "out.png" : to;
  {
    // mutex_ is held throughout and clips are exchanged only under it, so this path and the
    // snapshot above belong to the same clip.
    std::lock_guard clipLock(clipMutex_);
    input = commandPath_.empty() ? "IMAGE" : commandPath_;
  }
  // A name is proposed only when the caller gave none: the video "a.mov" gives "out.mov", the
  // sequence "a.%04d.exr" gives "out.%04d.exr", and a still stays with "out.png".
  if (clip.reader && to.empty()) {
    const std::string ext = std::filesystem::path(input).extension().string();
    if (clip.reader->Info().kind == media::MediaKind::Video) output = "out" + ext;
    if (clip.reader->Info().kind == media::MediaKind::Sequence) output = "out.%04d" + ext;
  }
  std::string line = "kvhost render " + ShellWord(pluginPath_) + " -i " + ShellWord(input) +
                     " -o " + ShellWord(output);
  // Each word goes through ShellWord by itself and is joined with a bare space, so a word added
  // here without it could fall apart in the shell.
  for (const std::string& word : options) line += " " + ShellWord(word);
  for (const std::string& word : session_.RenderArguments()) line += " " + ShellWord(word);
  return line;
}

// ---- marks ----------------------------------------------------------------------------------

Preview::Marks Preview::GetMarks() {
  std::lock_guard lock(mutex_);
  return marks_;
}

std::string Preview::SetMarks(Marks marks) {
  std::lock_guard lock(mutex_);
  const ClipSnapshot clip = Clip();
  if (!clip.reader) return "no clip is open";
  // An unset mark passes this check, so handing over an empty pair clears both marks.
  for (const std::optional<int64_t>& mark : {marks.in, marks.out})
    if (mark && !clip.reader->HasFrame(*mark))
      return "frame " + std::to_string(*mark) + " is not in the clip";
  // The order matters only when both marks are set; equal ones pass and hold a single frame.
  if (marks.in && marks.out && *marks.out < *marks.in)
    return "the out mark (frame " + std::to_string(*marks.out) + ") comes before the in mark (" +
           std::to_string(*marks.in) + ")";
  // Stored after both checks, so a refused pair leaves the old marks standing. No history step is
  // recorded, in keeping with the snapshots, which hold no marks.
  marks_ = marks;
  Changed();
  return {};
}

}  // namespace kvhost::serve
