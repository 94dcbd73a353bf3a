// Keyed control values over frames. Owns the key syntax, interpolation and easing; gives a
// control's typed value on a frame (what the Session sets), or the (name, value text) list that
// --set would spell. Never touches the registry or the effect itself.
//
// Key syntax (one --set each; values and names as the control registry reads them):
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

#include "kvhost/core/controls.h"

namespace kvhost::engine {

// Keys sit on frames 0 to this; frame lists and sequences number their frames within it too.
constexpr int64_t MaxFrameNumber = 999999999;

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

// A number as in-between values and presets write it: six decimals at most (finer than the
// 2^-16 steps the controls store), no trailing zeros.
std::string NumberText(double v);

struct ControlValue {
  std::string name;
  std::string value;
};

// An in-between number as NumberText writes it, read back: in-betweens are set on the grid that
// presets and --set spell them on, so that rendering a written-out setup gives the same frames.
double OnWrittenGrid(double v);

struct Key {
  Key(std::optional<int64_t> frame = {}, std::string value = {}, std::optional<Ease> ease = {},
      std::optional<Value> typed = {})
      : frame(frame), value(std::move(value)), ease(ease), typed(typed) {}
  std::optional<int64_t> frame;  // none: the constant form "Name=value"
  std::string value;             // as a person wrote it; empty for a key set as a typed value
  std::optional<Ease> ease;      // none: the animation's default
  // The value parsed once from `value` (numbers and points when added; every kind once a
  // Session takes the animation), or as a front-end set it.
  std::optional<Value> typed;
};

// The key's value as --set spells it: the text as written, else its typed value spelled.
std::string KeyValueText(const Key& key);

struct Track {
  std::string name;  // as first written
  ControlKind kind;
  std::vector<Key> keys;  // ascending frames, or a single constant
  std::string source;     // where it was set, for messages: empty for --set, else a preset's
};

// A key as --set spells it: "Center@48~in=100,80", "Size=20".
std::string KeyText(const Track& track, const Key& key);

class Animation {
 public:
  explicit Animation(KindLookup lookup) : lookup_(std::move(lookup)) {}

  // One --set argument. Empty on success, else one line quoting it.
  std::string AddSetting(std::string_view setting);
  // The pieces of one setting, already split (preset files).
  std::string AddKey(std::string_view name, const Key& key, const std::string& source = {});
  // Every key of a control at once, in any order (a preset's list): sorted once, so that a
  // long list costs no more than its sort. The control must have no track yet. Empty on
  // success, else one line, and then nothing changes.
  std::string AddKeys(std::string_view name, std::vector<Key> keys, const std::string& source);
  // Drops the control's track, if it has one; the control is then not set by the animation.
  void Remove(std::string_view name);
  // A key on its frame (key.frame set), in place of the control's key there or of its constant
  // value. Empty on success, else one line, and then nothing changes.
  std::string PutKey(std::string_view name, const Key& key);
  // Drops the control's key on `frame`; a track left without keys goes. False when it had none.
  bool RemoveKey(std::string_view name, int64_t frame);

  // Each control set in `later` replaces this animation's track for it (command line over
  // preset). The default ease is taken from `later` when it set one.
  void OverrideWith(const Animation& later);

  void SetDefaultEase(Ease ease) { defaultEase_ = ease; }
  std::optional<Ease> DefaultEase() const { return defaultEase_; }

  // Every control set, in the order first set, with its value on `frame`. A key's own frame
  // gets the key's text unchanged. Between a point's key in per cent of the layer and one in
  // pixels the way is in pixels of a layer of that size.
  std::vector<ControlValue> ValuesAt(int64_t frame, int32_t layerWidth = 0,
                                     int32_t layerHeight = 0) const;
  // The track's typed value on `frame`: its key's own where one holds, else the way between two
  // keys on the in-betweens' grid (OnWrittenGrid). None when a key it needs was never typed (a
  // popup's text before a Session took the animation).
  std::optional<Value> ValueAt(const Track& track, int64_t frame, int32_t layerWidth,
                               int32_t layerHeight) const;
  // Gives every key to `type` in turn (the Session parses each key's text once, against the
  // plug-in's controls); `type` may set the key's typed value and nothing else. Stops at the
  // first error and returns it.
  std::string TypeKeys(const std::function<std::string(const Track&, Key&)>& type);

  const std::vector<Track>& Tracks() const { return tracks_; }
  const Track* FindTrack(std::string_view name) const;  // case-insensitive
  const KindLookup& Lookup() const { return lookup_; }

 private:
  Track* FindTrack(std::string_view name);
  KindLookup lookup_;
  std::vector<Track> tracks_;
  std::optional<Ease> defaultEase_;
};

}  // namespace kvhost::engine
