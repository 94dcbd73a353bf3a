// Keyed control values over frames, and the preset files that carry a whole render setup.
// Owns the key syntax, interpolation and easing; turns a frame into the (name, value text)
// list that the control registry parses. Never touches the registry or the effect itself.
//
// Key syntax (one --set each):
//   Name=value             the same value on every frame
//   Name@48=value          a key on frame 48
//   Name@48~inout=value    a key whose way to the next key is eased
// Eases: linear (the default, or the --ease option's), in, out, inout, hold (stays until the
// next key). Numbers and points ("x,y") are interpolated between keys; before the first key
// and after the last the nearest key holds. Popups and the checkbox always hold their last key.
// Frames are the numbers of the frames being rendered: the sequence's file numbers, or the
// video's frame index from 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvhost::tool {

enum class ControlKind { Number, Point, Choice, Checkbox };
enum class Ease { Linear, In, Out, InOut, Hold };

// Name -> kind of the control, or nullopt when the plug-in has no such control.
using KindLookup = std::function<std::optional<ControlKind>(std::string_view name)>;

// The kind for a ParamRecord.kind code (kv::KindFixedSlider, ...); nullopt for others.
std::optional<ControlKind> KindFromParamKind(int32_t paramKind);

std::optional<Ease> ParseEase(std::string_view text);  // "linear", "in", "out", "inout", "hold"
const char* EaseName(Ease ease);

// The eased fraction of the way from one key to the next, t in [0, 1].
double ApplyEase(Ease ease, double t);

struct ControlValue {
  std::string name;
  std::string value;
};

struct Key {
  std::optional<int64_t> frame;  // none: the constant form "Name=value"
  std::string value;             // as the user wrote it
  std::optional<Ease> ease;      // none: the animation's default
};

struct Track {
  std::string name;  // as first written
  ControlKind kind;
  std::vector<Key> keys;  // ascending frames, or a single constant
};

class Animation {
 public:
  explicit Animation(KindLookup lookup) : lookup_(std::move(lookup)) {}

  // One --set argument. Empty on success, else one line quoting it.
  std::string AddSetting(std::string_view setting);
  // The pieces of one setting, already split (preset files).
  std::string AddKey(std::string_view name, const Key& key);

  // Each control set in `later` replaces this animation's track for it (command line over
  // preset). The default ease is taken from `later` when it set one.
  void OverrideWith(const Animation& later);

  void SetDefaultEase(Ease ease) { defaultEase_ = ease; }
  std::optional<Ease> DefaultEase() const { return defaultEase_; }

  // Every control set, in the order first set, with its value on `frame`. A key's own frame
  // gets the key's text unchanged.
  std::vector<ControlValue> ValuesAt(int64_t frame) const;

  const std::vector<Track>& Tracks() const { return tracks_; }
  const KindLookup& Lookup() const { return lookup_; }

 private:
  Track* FindTrack(std::string_view name);
  KindLookup lookup_;
  std::vector<Track> tracks_;
  std::optional<Ease> defaultEase_;
};

// A whole render setup as kept in a preset file.
struct Preset {
  explicit Preset(KindLookup lookup) : animation(std::move(lookup)) {}
  Animation animation;
  std::string frames;      // --frames text; empty when not given
  std::string downsample;  // --downsample text ("1/2", "1/2x1/4"); empty when not given
  int32_t threads = 0;     // 0 when not given
};

// JSON file:
// { "kvhostPreset": 1, "ease": "inout", "frames": "0-48", "downsample": "1/2", "threads": 4,
//   "controls": [ {"name": "Shape", "value": "Square"},
//                 {"name": "Center", "keys": [ {"frame": 0, "value": "100,100", "ease": "in"},
//                                              {"frame": 48, "value": "800,400"} ]} ] }
// Values may be JSON strings or numbers. Every field but "kvhostPreset" is optional.
std::string LoadPreset(const std::string& path, Preset& out);
// Written to a temporary name beside `path`, then renamed.
std::string SavePreset(const std::string& path, const Preset& preset);

}  // namespace kvhost::tool
