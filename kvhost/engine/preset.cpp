// Preset files read and written with nlohmann-json. Reading checks the shape and the names;
// the values themselves are judged by the registry when a Session takes the preset.
#include "kvhost/engine/preset.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kvhost/core/pixel_order.h"
#include "kvhost/core/whole_file.h"

namespace kvhost::engine {

namespace {

using nlohmann::json;

// 16 * 1,048,576 = 16,777,216 bytes. LoadPreset passes it to the file reader and ParseText checks
// it again, since text from ParsePreset does not go through that reader.
constexpr std::uintmax_t MaxPresetBytes = 16u << 20;

// Gives a JSON scalar the spelling of a control's text value: 5 becomes "5", true becomes "on". A
// null, a list or an object clears `ok`, which is set first, so the caller's old value does not
// matter.
std::string ValueText(const json& v, bool& ok) {
  ok = true;
  if (v.is_string()) return v.get<std::string>();
  // Asked before is_number_integer, which is also true for unsigned numbers: read as int64_t, a
  // number above 9223372036854775807 would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return NumberText(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
  ok = false;
  return {};
}

// `source` names the preset in the messages of its values, which are judged later.
std::string ReadPresetJson(const json& doc, Preset& out, const std::string& source) {
  if (!doc.is_object()) return "not a preset (expected a JSON object)";
  if (!doc.contains("kvhostPreset") || doc["kvhostPreset"] != 1)
    return "not a preset of this version (\"kvhostPreset\": 1 missing)";
  // Built aside with the lookup of `out`, like the fields below, and moved into `out` at the very
  // end, so a refused preset leaves `out` as it was.
  Animation animation(out.animation.Lookup());
  if (doc.contains("ease")) {
    if (!doc["ease"].is_string() || !ParseEase(doc["ease"].get<std::string>()))
      return "\"ease\" must be linear, in, out, inout or hold";
    animation.SetDefaultEase(*ParseEase(doc["ease"].get<std::string>()));
  }
  // A missing field leaves `into` empty, which Preset takes as not given; a field of the wrong
  // type is an error.
  auto text = [&](const char* field, std::string& into) -> std::string {
    if (!doc.contains(field)) return {};
    if (!doc[field].is_string()) return std::string("\"") + field + "\" must be a string";
    into = doc[field].get<std::string>();
    return {};
  };
  std::string frames, downsample, pixelOrder;
  if (std::string e = text("frames", frames); !e.empty()) return e;
  if (std::string e = text("downsample", downsample); !e.empty()) return e;
  if (std::string e = text("pixelOrder", pixelOrder); !e.empty()) return e;
  if (!pixelOrder.empty() && !ParsePixelOrder(pixelOrder))
    return "\"pixelOrder\" must be auto, raster or any";
  int32_t threads = 0;
  if (doc.contains("threads")) {
    const json& t = doc["threads"];
    // 4.0 is refused because the parser makes it a float. An integer too large for int64_t comes
    // out negative and so fails the lower bound.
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
      if (name.find('\0') != std::string::npos)
        return "control \"" + PrintableText(name, 100) + "\": a name holds no NUL";
      const bool hasValue = c.contains("value"), hasKeys = c.contains("keys");
      if (hasValue == hasKeys) return name + ": give either \"value\" or \"keys\"";
      bool ok = true;
      if (hasValue) {
        // A key without a frame is a plain value; PresetText goes by that missing frame to write
        // it back as "value".
        Key key{std::nullopt, ValueText(c["value"], ok), std::nullopt};
        if (!ok) return name + ": \"value\" must be a string or a number";
        if (std::string e = animation.AddKey(name, key, source); !e.empty()) return e;
        continue;
      }
      // An empty list is refused because PresetText reads the first key of a track.
      if (!c["keys"].is_array() || c["keys"].empty()) return name + ": \"keys\" must be a list";
      std::vector<Key> keys;
      keys.reserve(c["keys"].size());
      for (const json& k : c["keys"]) {
        if (!k.is_object() || !k.contains("frame") || !k["frame"].is_number_integer() ||
            k["frame"].get<int64_t>() < 0 || k["frame"].get<int64_t>() > MaxFrameNumber ||
            !k.contains("value"))
          return name + ": each key needs a \"frame\" (0 to " + std::to_string(MaxFrameNumber) +
                 ") and a \"value\"";
        Key key{k["frame"].get<int64_t>(), ValueText(k["value"], ok), std::nullopt};
        if (!ok) return name + ": a key's \"value\" must be a string or a number";
        if (k.contains("ease")) {
          // An "ease" that is not a string and one with an unknown name both end as nullopt and
          // meet the same error; a key without "ease" keeps nullopt and is accepted.
          key.ease = k["ease"].is_string() ? ParseEase(k["ease"].get<std::string>()) : std::nullopt;
          if (!key.ease) return name + ": \"ease\" must be linear, in, out, inout or hold";
        }
        keys.push_back(std::move(key));
      }
      if (std::string e = animation.AddKeys(name, std::move(keys), source); !e.empty()) return e;
    }
  }
  out.animation = std::move(animation);
  out.frames = std::move(frames);
  out.downsample = std::move(downsample);
  out.threads = threads;
  out.pixelOrder = std::move(pixelOrder);
  return {};
}

// The library's message without its "[json.exception...]" tag.
std::string JsonMessage(const std::exception& e) {
  // Of "[json.exception.parse_error.101] parse error at..." this keeps what follows the first "]
  // "; a message without that mark is returned whole.
  std::string what = e.what();
  const size_t bracket = what.find("] ");
  return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// The text as a preset: JSON and nothing after it (a NUL would end the parser's reading early,
// so a file holding one is refused whole). Empty or one line.
std::string ParseText(std::string_view text, Preset& out, const std::string& source) {
  if (text.size() > MaxPresetBytes) return "too large for a preset";
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return "not a preset: a NUL byte at offset " + std::to_string(nul) + " (a preset is JSON text)";
  try {
    // Text after the JSON value makes parse throw. The handlers below go from derived to base:
    // std::exception placed first would take the JSON errors and bad_alloc too.
    return ReadPresetJson(json::parse(text), out, source);
  } catch (const json::exception& e) {
    return "not valid JSON (" + JsonMessage(e) + ")";
  } catch (const std::bad_alloc&) {
    return "out of memory reading the preset";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

std::string LoadPreset(const std::string& path, Preset& out) {
  std::string text;
  if (std::string e = ReadRegularFile(path, MaxPresetBytes, text, "a preset"); !e.empty())
    return e.find(": no such file") != std::string::npos ? path + ": no such preset file" : e;
  std::string e = ParseText(text, out, path);
  // The path goes in front here and not in ParseText, which also serves text that has no file.
  return e.empty() ? e : path + ": " + e;
}

std::string ParsePreset(std::string_view text, Preset& out) {
  return ParseText(text, out, "the preset");
}

std::string PresetText(const Preset& preset) {
  // Fields at their "not given" value are left out, so they load back as not given. json keeps
  // object keys sorted, so the order of the assignments below does not show in the text, while the
  // controls, a list, keep the order of the tracks.
  json doc = json::object();
  doc["kvhostPreset"] = 1;
  if (preset.animation.DefaultEase()) doc["ease"] = EaseName(*preset.animation.DefaultEase());
  if (!preset.frames.empty()) doc["frames"] = preset.frames;
  if (!preset.downsample.empty()) doc["downsample"] = preset.downsample;
  if (preset.threads > 0) doc["threads"] = preset.threads;
  if (!preset.pixelOrder.empty()) doc["pixelOrder"] = preset.pixelOrder;
  json controls = json::array();
  for (const Track& t : preset.animation.Tracks()) {
    json c = {{"name", t.name}};
    // The first key decides the form: with no frame the track is one plain value, otherwise all
    // its keys are written.
    if (!t.keys.front().frame) {
      c["value"] = KeyValueText(t.keys.front());
    } else {
      json keys = json::array();
      for (const Key& k : t.keys) {
        json key = {{"frame", *k.frame}, {"value", KeyValueText(k)}};
        if (k.ease) key["ease"] = EaseName(*k.ease);
        keys.push_back(std::move(key));
      }
      c["keys"] = std::move(keys);
    }
    controls.push_back(std::move(c));
  }
  doc["controls"] = std::move(controls);
  // With `replace`, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw
  // from here.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string SavePreset(const std::string& path, const Preset& preset) {
  if (std::string e = CheckOutputFolder(path); !e.empty()) return e;
  return WriteWholeFile(path, PresetText(preset), "the preset");
}

}  // namespace kvhost::engine
