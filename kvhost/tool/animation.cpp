// Key parsing, interpolation with easing, and preset files (nlohmann-json). Values stay text
// until a frame needs an in-between one; the registry remains the judge of ranges and choices.
#include "kvhost/tool/animation.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/records.h"
#include "kvhost/tool/image_io.h"

namespace kvhost::tool {

namespace {

// The result is a view into the caller's text, so it lives only as long as that text; all-blank
// input gives an empty view. The cast matters because std::isspace is undefined for negative char
// values, which bytes above 127 can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Control names and ease names match whatever their case. The sizes are compared first because
// std::equal reads as many characters from b as a has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Succeeds only when the whole trimmed text is one finite number: "12px" stops early and is
// refused, and so are "inf" and "nan", which from_chars itself accepts. v may already be written
// when the result is false, so callers must look at the result first.
bool ParseDouble(std::string_view s, double& v) {
  s = Trim(s);
  // from_chars takes a minus sign but not a plus, so a leading plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

// Splits at the first comma only. With "1,2,3" the second part is "2,3", which ParseDouble
// refuses, so extra coordinates are an error rather than dropped.
bool ParsePoint(std::string_view s, double& x, double& y) {
  const size_t comma = s.find(',');
  return comma != std::string_view::npos && ParseDouble(s.substr(0, comma), x) &&
         ParseDouble(s.substr(comma + 1), y);
}

// Six decimals is finer than the 2^-16 steps the controls store.
std::string FormatNumber(double v) {
  char buf[64];
  // Fixed notation always writes six decimals, so the zeros stripped below stop at the point at
  // the latest: 100 becomes "100.000000", then "100.", then "100", and its own zeros survive.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string s(buf, ec == std::errc() ? end : buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.0000001 rounds to "-0.000000" and is stripped to "-0"; the sign is
  // removed so that zero has one spelling.
  if (s == "-0") s = "0";
  return s;
}

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

// Only Number and Point are interpolated by ValuesAt; Choice and Checkbox step from key to key.
// Any other parameter kind has no control kind and gives nullopt.
std::optional<ControlKind> KindFromParamKind(int32_t paramKind) {
  switch (paramKind) {
    case kv::KindFixedSlider: return ControlKind::Number;
    case kv::KindPoint: return ControlKind::Point;
    case kv::KindPopup: return ControlKind::Choice;
    case kv::KindCheckbox: return ControlKind::Checkbox;
    default: return std::nullopt;
  }
}

// Case and surrounding blanks are ignored. Empty or unknown text gives nullopt, which the callers
// turn into their own error line.
std::optional<Ease> ParseEase(std::string_view text) {
  static constexpr std::pair<std::string_view, Ease> names[] = {{"linear", Ease::Linear},
                                                                {"in", Ease::In},
                                                                {"out", Ease::Out},
                                                                {"inout", Ease::InOut},
                                                                {"hold", Ease::Hold}};
  for (auto [name, ease] : names)
    if (SameName(name, Trim(text))) return ease;
  return std::nullopt;
}

// The names must stay those ParseEase knows, because SavePreset writes them and ReadPresetJson
// parses them back.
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

// Maps the elapsed share of a span, 0 to 1, to the share of the value change. For t = 0.25, In
// gives 0.0625, Out 0.4375 and InOut 0.15625. All but Hold end at 1; Hold stays at 0, so the
// earlier key's value lasts until the next key's frame.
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

Track* Animation::FindTrack(std::string_view name) {
  for (Track& t : tracks_)
    if (SameName(t.name, name)) return &t;
  return nullptr;
}

// Takes one setting apart and hands it to AddKey, prefixing any error with the quoted setting.
// "Center@48~out=10,20" gives the name Center, frame 48, ease Out and value "10,20".
std::string Animation::AddSetting(std::string_view setting) {
  const std::string quoted = "--set \"" + std::string(setting) + "\": ";
  // The first equals sign ends the name part, and the at sign is looked for only to its left, so a
  // value may contain either character.
  const size_t eq = setting.find('=');
  if (eq == std::string_view::npos)
    return quoted + "expected Name=value, Name@FRAME=value or Name@FRAME~EASE=value";
  std::string_view left = setting.substr(0, eq);
  const std::string_view value = Trim(setting.substr(eq + 1));
  Key key;
  key.value = std::string(value);
  const size_t at = left.find('@');
  std::string_view name = Trim(left.substr(0, at));
  if (at != std::string_view::npos) {
    std::string_view rest = left.substr(at + 1);
    const size_t tilde = rest.find('~');
    std::string_view frameText = Trim(rest.substr(0, tilde));
    int64_t frame = 0;
    auto [end, ec] = std::from_chars(frameText.data(), frameText.data() + frameText.size(), frame);
    // from_chars would accept "-0", so signs are refused by hand. The end check refuses trailing
    // text such as "48x", and frames stop at 999999999.
    if (frameText.empty() || frameText.front() == '-' || frameText.front() == '+' ||
        ec != std::errc() || end != frameText.data() + frameText.size() || frame > 999999999)
      return quoted + "the key's frame must be a whole number from 0, as in Center@48=...";
    key.frame = frame;
    if (tilde != std::string_view::npos) {
      key.ease = ParseEase(rest.substr(tilde + 1));
      if (!key.ease) return quoted + "unknown ease; use linear, in, out, inout or hold";
    }
  }
  std::string e = AddKey(name, key);
  return e.empty() ? e : quoted + e;
}

// Both command-line settings and preset files add their keys through here, so the rules ValuesAt
// relies on are kept in this one place: a track has either a single key without a frame, or keys
// with frames in strictly rising order.
std::string Animation::AddKey(std::string_view name, const Key& key) {
  if (name.empty()) return "missing control name";
  const std::optional<ControlKind> kind = lookup_(name);
  if (!kind) return "unknown control \"" + std::string(name) + "\"";
  // Only keyed values are parsed, since only they can be interpolated. A constant is stored as
  // text without any check of its number here.
  if (key.frame) {
    double x = 0, y = 0;
    if (*kind == ControlKind::Number && !ParseDouble(key.value, x))
      return "a keyed " + std::string(name) + " needs a number, not \"" + key.value + "\"";
    if (*kind == ControlKind::Point && !ParsePoint(key.value, x, y))
      return "a keyed " + std::string(name) + " needs a point x,y, not \"" + key.value + "\"";
  }
  Track* track = FindTrack(name);
  if (!track) {
    // The track keeps the spelling of the name that created it; later keys find it whatever their
    // case.
    tracks_.push_back(Track{std::string(name), *kind, {key}});
    return {};
  }
  // Looking at the first key is enough, because a constant never shares its track with another
  // key.
  const bool constant = !track->keys.front().frame;
  if (constant || !key.frame)
    return std::string(name) + " is set both as a constant and with keys, or twice";
  // Keys may arrive in any order. With keys on 10 and 30, a key for 20 is inserted before 30,
  // while a second one for 30 finds the existing key and is refused.
  auto at = std::lower_bound(track->keys.begin(), track->keys.end(), *key.frame,
                             [](const Key& k, int64_t f) { return *k.frame < f; });
  if (at != track->keys.end() && *at->frame == *key.frame)
    return std::string(name) + " has two keys on frame " + std::to_string(*key.frame);
  track->keys.insert(at, key);
  return {};
}

// Replaces whole tracks rather than merging keys: if this has Center keyed on 0 and 10 and the
// later one sets it as a constant, only the constant remains. Replaced tracks keep their position,
// new ones go to the end, and the default ease changes only if the later one has its own.
void Animation::OverrideWith(const Animation& later) {
  for (const Track& t : later.tracks_) {
    if (Track* mine = FindTrack(t.name))
      *mine = t;
    else
      tracks_.push_back(t);
  }
  if (later.defaultEase_) defaultEase_ = later.defaultEase_;
}

// Gives one value for each track, in track order. For a Number keyed 0 on frame 10 and 100 on
// frame 20 with ease In, frame 15 is halfway, eased to 0.25, so the value is "25".
std::vector<ControlValue> Animation::ValuesAt(int64_t frame) const {
  std::vector<ControlValue> values;
  values.reserve(tracks_.size());
  for (const Track& t : tracks_) {
    const std::vector<Key>& keys = t.keys;
    // The last key at or before the frame; the first key when the frame precedes them all.
    size_t i = 0;
    while (i + 1 < keys.size() && *keys[i + 1].frame <= frame) ++i;
    const Key& from = keys[i];
    // False for a constant, before or exactly on the first key, on any later key's frame and after
    // the last key. Those cases pass the key's text on unchanged, with no rounding through
    // FormatNumber.
    const bool between = from.frame && *from.frame < frame && i + 1 < keys.size();
    const bool interpolates = t.kind == ControlKind::Number || t.kind == ControlKind::Point;
    if (!between || !interpolates) {
      values.push_back({t.name, from.value});
      continue;
    }
    const Key& to = keys[i + 1];
    const double span = static_cast<double>(*to.frame - *from.frame);
    // The ease belongs to the key that starts the span; without one the animation's default
    // applies, then linear. The span cannot be zero because AddKey refuses two keys on one frame.
    const double u = ApplyEase(from.ease.value_or(defaultEase_.value_or(Ease::Linear)),
                               static_cast<double>(frame - *from.frame) / span);
    if (t.kind == ControlKind::Number) {
      double a = 0, b = 0;
      // The results need no check: a value in between exists only for keys with frames, and AddKey
      // refused those whose text does not parse.
      ParseDouble(from.value, a);
      ParseDouble(to.value, b);
      values.push_back({t.name, FormatNumber(Lerp(a, b, u))});
    } else {
      double ax = 0, ay = 0, bx = 0, by = 0;
      ParsePoint(from.value, ax, ay);
      ParsePoint(to.value, bx, by);
      values.push_back(
          {t.name, FormatNumber(Lerp(ax, bx, u)) + "," + FormatNumber(Lerp(ay, by, u))});
    }
  }
  return values;
}

// ---- preset files ---------------------------------------------------------------------------

namespace {

using nlohmann::json;

constexpr std::uintmax_t MaxPresetBytes = 16u << 20;

// Turns a JSON value into the text form that keys hold. Integers are tested before numbers in
// general, since is_number is true for them too and they would otherwise pass through a double.
// Null, lists and objects clear ok.
std::string ValueText(const json& v, bool& ok) {
  ok = true;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return FormatNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
  ok = false;
  return {};
}

// Everything is read into locals and moved to out only at the end, so an error leaves out as it
// was. Fields are tested with contains first, because indexing a const json object with a missing
// key is undefined.
std::string ReadPresetJson(const json& doc, Preset& out) {
  if (!doc.is_object()) return "not a preset (expected a JSON object)";
  if (!doc.contains("kvhostPreset") || doc["kvhostPreset"] != 1)
    return "not a preset of this version (\"kvhostPreset\": 1 missing)";
  // The new animation judges names with the lookup out already carries, so the caller must supply
  // one before loading.
  Animation animation(out.animation.Lookup());
  if (doc.contains("ease")) {
    if (!doc["ease"].is_string() || !ParseEase(doc["ease"].get<std::string>()))
      return "\"ease\" must be linear, in, out, inout or hold";
    animation.SetDefaultEase(*ParseEase(doc["ease"].get<std::string>()));
  }
  auto text = [&](const char* field, std::string& into) -> std::string {
    if (!doc.contains(field)) return {};
    if (!doc[field].is_string()) return std::string("\"") + field + "\" must be a string";
    into = doc[field].get<std::string>();
    return {};
  };
  std::string frames, downsample;
  if (std::string e = text("frames", frames); !e.empty()) return e;
  if (std::string e = text("downsample", downsample); !e.empty()) return e;
  // 0 means the preset does not give a thread count; SavePreset leaves the field out in that case.
  int32_t threads = 0;
  if (doc.contains("threads")) {
    const json& t = doc["threads"];
    if (!t.is_number_integer() || t.get<int64_t>() < 1 || t.get<int64_t>() > 1024)
      return "\"threads\" must be a whole number from 1 to 1024";
    threads = static_cast<int32_t>(t.get<int64_t>());
  }
  if (doc.contains("controls")) {
    const json& controls = doc["controls"];
    if (!controls.is_array()) return "\"controls\" must be a list";
    for (const json& c : controls) {
      if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
        return "each control needs a \"name\"";
      const std::string name = c["name"].get<std::string>();
      const bool hasValue = c.contains("value"), hasKeys = c.contains("keys");
      // Equal flags mean both or neither were given, and either is an error.
      if (hasValue == hasKeys) return name + ": give either \"value\" or \"keys\"";
      bool ok = true;
      if (hasValue) {
        Key key{std::nullopt, ValueText(c["value"], ok), std::nullopt};
        if (!ok) return name + ": \"value\" must be a string or a number";
        if (std::string e = animation.AddKey(name, key); !e.empty()) return e;
        continue;
      }
      if (!c["keys"].is_array() || c["keys"].empty()) return name + ": \"keys\" must be a list";
      for (const json& k : c["keys"]) {
        if (!k.is_object() || !k.contains("frame") || !k["frame"].is_number_integer() ||
            k["frame"].get<int64_t>() < 0 || !k.contains("value"))
          return name + ": each key needs a \"frame\" (0 or more) and a \"value\"";
        Key key{k["frame"].get<int64_t>(), ValueText(k["value"], ok), std::nullopt};
        if (!ok) return name + ": a key's \"value\" must be a string or a number";
        if (k.contains("ease")) {
          key.ease = k["ease"].is_string() ? ParseEase(k["ease"].get<std::string>()) : std::nullopt;
          if (!key.ease) return name + ": \"ease\" must be linear, in, out, inout or hold";
        }
        // The list need not be sorted, as AddKey puts each key in place and reports a repeated
        // frame.
        if (std::string e = animation.AddKey(name, key); !e.empty()) return e;
      }
    }
  }
  out.animation = std::move(animation);
  out.frames = std::move(frames);
  out.downsample = std::move(downsample);
  out.threads = threads;
  return {};
}

}  // namespace

std::string LoadPreset(const std::string& path, Preset& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return path + ": no such preset file";
  // On failure file_size returns the largest possible value, so a file whose size cannot be read
  // is refused here as well.
  if (std::filesystem::file_size(path, ec) > MaxPresetBytes)
    return path + ": too large for a preset";
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot be read";
  try {
    const json doc = json::parse(in);
    std::string e = ReadPresetJson(doc, out);
    return e.empty() ? e : path + ": " + e;
  } catch (const json::exception& e) {
    std::string what = e.what();
    // The text after the bracket and space is kept; a message without a tag is shown whole.
    const size_t bracket = what.find("] ");  // drop the library's "[json.exception...]" tag
    return path + ": not valid JSON (" +
           (bracket == std::string::npos ? what : what.substr(bracket + 2)) + ")";
  } catch (const std::exception& e) {
    return path + ": " + e.what();
  }
}

// Writes a temporary file first and renames it over the target, so a failed write leaves an
// existing preset untouched.
std::string SavePreset(const std::string& path, const Preset& preset) {
  if (std::string e = CheckOutputFolder(path); !e.empty()) return e;
  json doc = json::object();
  doc["kvhostPreset"] = 1;
  if (preset.animation.DefaultEase()) doc["ease"] = EaseName(*preset.animation.DefaultEase());
  if (!preset.frames.empty()) doc["frames"] = preset.frames;
  if (!preset.downsample.empty()) doc["downsample"] = preset.downsample;
  if (preset.threads > 0) doc["threads"] = preset.threads;
  json controls = json::array();
  for (const Track& t : preset.animation.Tracks()) {
    json c = {{"name", t.name}};
    // A first key without a frame marks a constant, written as "value"; otherwise each key must
    // have a frame, which AddKey ensures.
    if (!t.keys.front().frame) {
      c["value"] = t.keys.front().value;
    } else {
      json keys = json::array();
      for (const Key& k : t.keys) {
        json key = {{"frame", *k.frame}, {"value", k.value}};
        // Only an ease set on the key itself is written, so keys that follow the default still
        // follow it after loading.
        if (k.ease) key["ease"] = EaseName(*k.ease);
        keys.push_back(std::move(key));
      }
      c["keys"] = std::move(keys);
    }
    controls.push_back(std::move(c));
  }
  doc["controls"] = std::move(controls);

  // The temporary file sits beside the target because a rename cannot cross file systems.
  const std::string temp = TemporaryNameBeside(path);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    // Output is buffered, so a full disk may show only at the flush; the stream is tested after
    // it. The enclosing block then closes the file before the rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return path + ": cannot write the preset";
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return path + ": cannot move the finished preset into place";
  }
  return {};
}

}  // namespace kvhost::tool
