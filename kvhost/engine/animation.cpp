// Key parsing, interpolation and easing. Numbers and points are typed when added, other values
// when a Session takes the animation; the registry remains the judge of ranges and choices.
#include "kvhost/engine/animation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "host/records.h"
#include "kvhost/core/controls.h"
#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"

namespace kvhost::engine {

namespace {

// Names compare as the registry compares them, so that a track written "blending-mode" is the
// one of "Blending Mode".
bool SameName(std::string_view a, std::string_view b) { return SpellingKey(a) == SpellingKey(b); }

// A number or point in the registry's syntax, typed; a "%" is kept for the registry to judge
// (a slider takes one only where it is shown in per cent). None for anything else.
std::optional<Value> NumberOrPoint(ControlKind kind, std::string_view s) {
  if (kind == ControlKind::Number) {
    Value v = Value::Number(0);
    if (ReadNumber(s, v.x, v.percentX)) return v;
  } else if (kind == ControlKind::Point) {
    Value v = Value::Point(0, 0);
    if (ReadPoint(s, v)) return v;
  }
  return std::nullopt;
}

// At t = 0 this returns a itself, which is why a held key keeps its value all the way to the next
// one.
double Lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

std::string NumberText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  // Past 10^57 six decimals do not fit: the shortest form that reads back, "1e+308".
  if (ec != std::errc()) {
    const auto shortest = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, shortest.ec == std::errc() ? shortest.ptr : buf);
  }
  // Fixed notation with six decimals has a point in it, so stripping zeros stops there and spares
  // those of the whole part: 100 is written "100.000000", cut to "100." and then to "100".
  std::string s(buf, end);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.0000001 rounds to "-0.000000" and is stripped to "-0".
  if (s == "-0") s = "0";
  return s;
}

// Goes through the text rather than scaling and rounding, so the result is the very double a
// reader of that text gets: 1.0 / 3 becomes "0.333333" and then 0.333333. If nothing can be
// parsed, back still holds v.
double OnWrittenGrid(double v) {
  const std::string text = NumberText(v);
  double back = v;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back;
}

namespace {

// An in-between (a number or a point) as --set spells it, as NumberText writes its numbers.
std::string InBetweenText(const Value& v) {
  // Each coordinate carries its own per cent mark, so a point may come out as "50%,100".
  const auto with = [](double n, bool percent) { return NumberText(n) + (percent ? "%" : ""); };
  if (v.kind == Value::Kind::Number) return with(v.x, v.percentX);
  return with(v.x, v.percentX) + "," + with(v.y, v.percentY);
}

}  // namespace

std::string KeyValueText(const Key& key) {
  // Written text wins over the typed value, so a key keeps its author's spelling; a key with
  // neither gives an empty string.
  return key.value.empty() && key.typed ? ValueSyntax(*key.typed) : key.value;
}

std::optional<ControlKind> KindFromParamKind(int32_t paramKind) {
  switch (paramKind) {
    case kv::KindFixedSlider: return ControlKind::Number;
    case kv::KindPoint: return ControlKind::Point;
    case kv::KindPopup: return ControlKind::Choice;
    case kv::KindCheckbox: return ControlKind::Checkbox;
    default: return std::nullopt;
  }
}

std::optional<Ease> ParseEase(std::string_view text) {
  static constexpr std::pair<std::string_view, Ease> names[] = {{"linear", Ease::Linear},
                                                                {"in", Ease::In},
                                                                {"out", Ease::Out},
                                                                {"inout", Ease::InOut},
                                                                {"hold", Ease::Hold}};
  // Trimming lets "Size@48~ in =5" through, since the caller cuts the text out without trimming
  // it.
  for (auto [name, ease] : names)
    if (SameName(name, Trim(text))) return ease;
  return std::nullopt;
}

const char* EaseName(Ease ease) {
  switch (ease) {
    case Ease::Linear: return "linear";
    case Ease::In: return "in";
    case Ease::Out: return "out";
    case Ease::InOut: return "inout";
    case Ease::Hold: return "hold";
  }
  return "linear";
}

// At t = 0.25 the eases give linear 0.25, in 0.0625, out 0.4375, inout 0.15625 and hold 0. Hold
// needs no jump at the end: on the next key's frame KeyBefore picks that key instead.
double ApplyEase(Ease ease, double t) {
  switch (ease) {
    case Ease::Linear: return t;
    case Ease::In: return t * t;
    case Ease::Out: return 1.0 - (1.0 - t) * (1.0 - t);
    case Ease::InOut: return t * t * (3.0 - 2.0 * t);
    case Ease::Hold: return 0.0;
  }
  return t;
}

std::string KeyText(const Track& track, const Key& key) {
  return track.name + (key.frame ? "@" + std::to_string(*key.frame) : "") +
         (key.ease ? std::string("~") + EaseName(*key.ease) : "") + "=" + KeyValueText(key);
}

// The pointer goes into tracks_, so adding or removing a track may leave it dangling; look the
// track up again after either.
Track* Animation::FindTrack(std::string_view name) {
  for (Track& t : tracks_)
    if (SameName(t.name, name)) return &t;
  return nullptr;
}

const Track* Animation::FindTrack(std::string_view name) const {
  // The cast only reaches the other overload, which changes nothing itself, and the result is
  // const again.
  return const_cast<Animation*>(this)->FindTrack(name);
}

void Animation::Remove(std::string_view name) {
  std::erase_if(tracks_, [&](const Track& t) { return SameName(t.name, name); });
}

std::string Animation::PutKey(std::string_view name, const Key& key) {
  if (!key.frame) return "a key needs a frame";
  // The old key or constant goes before AddKey has judged the new value, so a refusal, say of a
  // number key with text "abc", needs the whole list put back.
  const std::vector<Track> before = tracks_;
  if (Track* track = FindTrack(name)) {
    // AddKey refuses to mix a constant with keys and to take a frame twice, so whichever stands in
    // the way is dropped first. A constant is its track's single entry, so the whole track goes.
    if (!track->keys.front().frame)
      Remove(name);
    else
      RemoveKey(name, *key.frame);
  }
  std::string e = AddKey(name, key);
  if (!e.empty()) tracks_ = before;
  return e;
}

bool Animation::RemoveKey(std::string_view name, int64_t frame) {
  Track* track = FindTrack(name);
  if (track == nullptr) return false;
  const size_t before = track->keys.size();
  // A constant has no frame and is never matched here; only Remove or PutKey takes it away.
  std::erase_if(track->keys, [&](const Key& k) { return k.frame && *k.frame == frame; });
  if (track->keys.size() == before) return false;
  // No track may stay without keys: PutKey, AddKey and KeyBefore read the first key unasked. After
  // this call the track pointer must not be used.
  if (track->keys.empty()) Remove(name);
  return true;
}

// "Center@48~in=100,80" splits into the name Center, frame 48, ease In and value "100,80". The
// first '=' ends the left side, so a value may itself contain '=', '@' or '~'.
std::string Animation::AddSetting(std::string_view setting) {
  const std::string quoted = "--set \"" + PrintableText(setting, 200) + "\": ";
  const size_t eq = setting.find('=');
  if (eq == std::string_view::npos)
    return quoted + "expected Name=value, Name@FRAME=value or Name@FRAME~EASE=value";
  std::string_view left = setting.substr(0, eq);
  const std::string_view value = Trim(setting.substr(eq + 1));
  Key key;
  key.value = std::string(value);
  const size_t at = left.find('@');
  // Without an '@' the whole left side is the name, a '~' included: "Size~in=5" asks for a control
  // called "Size~in", because an ease belongs to a key on a frame.
  std::string_view name = Trim(left.substr(0, at));
  if (at != std::string_view::npos) {
    std::string_view rest = left.substr(at + 1);
    const size_t tilde = rest.find('~');
    std::string_view frameText = Trim(rest.substr(0, tilde));
    int64_t frame = 0;
    // The order of the tests matters: front() may not be called on an empty text, so ParseWhole
    // has to have turned that down first.
    if (!ParseWhole(frameText, frame) || frameText.front() == '-' || frame > MaxFrameNumber)
      return quoted + "the key's frame must be a whole number from 0 to " +
             std::to_string(MaxFrameNumber) + ", as in Center@48=...";
    key.frame = frame;
    if (tilde != std::string_view::npos) {
      key.ease = ParseEase(rest.substr(tilde + 1));
      if (!key.ease) return quoted + "unknown ease; use linear, in, out, inout or hold";
    }
  }
  std::string e = AddKey(name, key);
  return e.empty() ? e : quoted + e;
}

namespace {

// The kind of the control `name`, or why there is none.
std::string KindOf(const KindLookup& lookup, std::string_view name, ControlKind& kind) {
  if (name.empty()) return "missing control name";
  const std::optional<ControlKind> found = lookup(name);
  if (!found) return "unknown control \"" + PrintableText(name, 100) + "\"";
  kind = *found;
  return {};
}

// A keyed value must interpolate: numbers and points are checked (and typed) when keyed.
std::string TypeKey(std::string_view name, ControlKind kind, Key& key) {
  // A typed value set by a front-end is kept and its text is not parsed.
  if (!key.typed) key.typed = NumberOrPoint(kind, key.value);
  // A constant passes even if it could not be typed, since nothing is interpolated from it. Keyed
  // choices and checkboxes pass untyped too, at the last return, and wait for TypeKeys.
  if (!key.frame || key.typed) return {};
  if (kind == ControlKind::Number)
    return "a keyed " + std::string(name) + " needs a number, not \"" +
           PrintableText(key.value, 100) + "\"";
  if (kind == ControlKind::Point)
    return "a keyed " + std::string(name) + " needs a point x,y, not \"" +
           PrintableText(key.value, 100) + "\"";
  return {};
}

}  // namespace

std::string Animation::AddKeys(std::string_view name, std::vector<Key> keys,
                               const std::string& source) {
  ControlKind kind{};
  // From here to the final push_back only the local copy of the keys is changed, so each early
  // return leaves the animation as it was.
  if (std::string e = KindOf(lookup_, name, kind); !e.empty()) return e;
  if (keys.empty()) return std::string(name) + " has no keys";
  if (FindTrack(name) != nullptr)
    return std::string(name) + " is set both as a constant and with keys, or twice";
  for (Key& k : keys) {
    // The sort and the duplicate check below dereference every frame, so a key without one must be
    // refused first.
    if (!k.frame) return std::string(name) + ": a key needs a frame";
    if (std::string e = TypeKey(name, kind, k); !e.empty()) return e;
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return *a.frame < *b.frame; });
  // Sorting has put equal frames side by side, so comparing neighbours is enough: 48, 10, 48
  // becomes 10, 48, 48 and the last pair is caught.
  for (size_t i = 1; i < keys.size(); ++i)
    if (*keys[i].frame == *keys[i - 1].frame)
      return std::string(name) + " has two keys on frame " + std::to_string(*keys[i].frame);
  tracks_.push_back(Track{std::string(name), kind, std::move(keys), source});
  return {};
}

std::string Animation::AddKey(std::string_view name, const Key& given, const std::string& source) {
  ControlKind kind{};
  if (std::string e = KindOf(lookup_, name, kind); !e.empty()) return e;
  Key key = given;
  if (std::string e = TypeKey(name, kind, key); !e.empty()) return e;
  Track* track = FindTrack(name);
  if (!track) {
    tracks_.push_back(Track{std::string(name), kind, {key}, source});
    return {};
  }
  // The first key speaks for the whole track, since constants and keys are never mixed in one.
  const bool constant = !track->keys.front().frame;
  if (constant || !key.frame)
    return std::string(name) + " is set both as a constant and with keys, or twice";
  // Finds the first key not before the new frame, which is both the only place a duplicate can be
  // and the place to insert: with keys on 10 and 48, frame 24 goes in front of 48. KeyBefore's
  // search depends on this order.
  auto at = std::lower_bound(track->keys.begin(), track->keys.end(), *key.frame,
                             [](const Key& k, int64_t f) { return *k.frame < f; });
  if (at != track->keys.end() && *at->frame == *key.frame)
    return std::string(name) + " has two keys on frame " + std::to_string(*key.frame);
  track->keys.insert(at, key);
  return {};
}

void Animation::OverrideWith(const Animation& later) {
  for (const Track& t : later.tracks_) {
    // Tracks are replaced whole, not merged key by key: a later "Size=20" drops all of the earlier
    // Size keys. The replaced track keeps its place in the list.
    if (Track* mine = FindTrack(t.name))
      *mine = t;
    else
      tracks_.push_back(t);
  }
  if (later.defaultEase_) defaultEase_ = later.defaultEase_;
}

namespace {

// The way from one coordinate to another: in per cent when both are, else in pixels of the layer.
void Between(double a, bool aPercent, double b, bool bPercent, double u, int32_t side, double& out,
             bool& outPercent) {
  outPercent = aPercent && bPercent;
  // With mixed units, 50% on a side of 1920 is 960 pixels, and halfway from there to 100 pixels is
  // 530. The side matters only in this case; if it is 0, the per cent end counts as pixel 0.
  const auto pixels = [side](double c, bool percent) { return percent ? c * side / 100.0 : c; };
  out = outPercent ? OnWrittenGrid(Lerp(a, b, u))
                   : OnWrittenGrid(Lerp(pixels(a, aPercent), pixels(b, bPercent), u));
}

// The key that holds on `frame` (the last at or before it; the first when the frame precedes
// them all), and whether the frame lies on the way from it to the next.
size_t KeyBefore(const std::vector<Key>& keys, int64_t frame, bool& between) {
  // Needs at least one key. A lone key skips the search because it may be a constant, with no
  // frame to compare.
  size_t i = 0;
  if (keys.size() > 1) {
    const auto after = std::upper_bound(keys.begin(), keys.end(), frame,
                                        [](int64_t f, const Key& k) { return f < *k.frame; });
    // With keys on 10 and 48, frame 5 finds the first key and stays at index 0, frame 30 steps
    // back from 48 to index 0, and frame 48 runs past the end and steps back to index 1.
    if (after != keys.begin()) i = static_cast<size_t>(after - keys.begin()) - 1;
  }
  between = keys[i].frame && *keys[i].frame < frame && i + 1 < keys.size();
  return i;
}

bool Interpolates(ControlKind kind) {
  return kind == ControlKind::Number || kind == ControlKind::Point;
}

}  // namespace

std::string Animation::TypeKeys(const std::function<std::string(const Track&, Key&)>& type) {
  for (Track& t : tracks_)
    for (Key& k : t.keys)
      if (std::string e = type(t, k); !e.empty()) return e;
  return {};
}

std::optional<Value> Animation::ValueAt(const Track& t, int64_t frame, int32_t layerWidth,
                                        int32_t layerHeight) const {
  bool between = false;
  const size_t i = KeyBefore(t.keys, frame, between);
  const Key& from = t.keys[i];
  if (!between || !Interpolates(t.kind)) return from.typed;
  const Key& to = t.keys[i + 1];
  if (!from.typed || !to.typed) return std::nullopt;
  // Never zero, as a track's keys are ascending with no frame twice.
  const double span = static_cast<double>(*to.frame - *from.frame);
  // The key being left decides the ease, not the one ahead. From 0 on frame 0 to 100 on frame 48,
  // frame 12 is t = 0.25: 25 when linear, 6.25 with "in".
  const double u = ApplyEase(from.ease.value_or(defaultEase_.value_or(Ease::Linear)),
                             static_cast<double>(frame - *from.frame) / span);
  const Value& a = *from.typed;
  const Value& b = *to.typed;
  if (t.kind == ControlKind::Number) return Value::Number(OnWrittenGrid(Lerp(a.x, b.x, u)));
  Value p = Value::Point(0, 0);
  Between(a.x, a.percentX, b.x, b.percentX, u, layerWidth, p.x, p.percentX);
  Between(a.y, a.percentY, b.y, b.percentY, u, layerHeight, p.y, p.percentY);
  return p;
}

std::vector<ControlValue> Animation::ValuesAt(int64_t frame, int32_t layerWidth,
                                              int32_t layerHeight) const {
  std::vector<ControlValue> values;
  values.reserve(tracks_.size());
  for (const Track& t : tracks_) {
    bool between = false;
    // The key is looked up here as well as in ValueAt because a held key must give its written
    // text, which a typed value no longer has.
    const Key& from = t.keys[KeyBefore(t.keys, frame, between)];
    // A key's own frame, and every frame it holds, gets its text unchanged.
    if (!between || !Interpolates(t.kind)) {
      values.push_back({t.name, KeyValueText(from)});
      continue;
    }
    const std::optional<Value> v = ValueAt(t, frame, layerWidth, layerHeight);
    values.push_back({t.name, v ? InBetweenText(*v) : KeyValueText(from)});
  }
  return values;
}

}  // namespace kvhost::engine
