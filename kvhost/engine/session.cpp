// The frame flow of every front-end, once: values for the frame, points placed and scaled for
// the resolution, CmdPrepareFrame, the output, CmdRender; and the setup it runs under.
#include "kvhost/engine/session.h"

#include <memory>
#include <optional>

#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"

namespace kvhost::engine {

namespace {

// Points arrive at the effect in pixels of the layer as rendered, as a host delivers them, while
// the effect scales its own lengths by the ratio: under a downsample every point is divided by
// the factor of its axis, rounded to the nearest 1/65536 pixel, for one command. The registry
// keeps the full-resolution values outside it.
class PointsAtRenderedResolution {
 public:
  // With 1/2x1/4, a point at 100,100 (6553600 in units of 1/65536 pixel) becomes 50,25 (3276800
  // and 1638400). A downsample that does not reduce leaves the list empty, so the destructor has
  // nothing to undo.
  PointsAtRenderedResolution(ControlRegistry& registry, const Downsample& d) {
    if (!d.Reduces()) return;
    for (const Control& each : registry.Controls()) {
      if (each.received.kind != kv::KindPoint) continue;
      Control* c = registry.At(each.position);
      saved_.emplace_back(c, c->current.u.point);
      c->current.u.point.x = ScaledFixed(c->current.u.point.x, 1.0 / d.factorX);
      c->current.u.point.y = ScaledFixed(c->current.u.point.y, 1.0 / d.factorY);
    }
  }
  // Puts the saved numbers back rather than multiplying again, since rounding loses bits: 101
  // units halve to 50 or 51, and doubling gives 100 or 102. As a destructor it also covers the
  // early returns of a failed command.
  ~PointsAtRenderedResolution() {
    for (auto& [c, value] : saved_) c->current.u.point = value;
  }
  PointsAtRenderedResolution(const PointsAtRenderedResolution&) = delete;
  PointsAtRenderedResolution& operator=(const PointsAtRenderedResolution&) = delete;

 private:
  // Pointers into the registry, which must keep its controls in place while this object lives.
  std::vector<std::pair<Control*, kv::PointValue>> saved_;
};

}  // namespace

Session::Session(int32_t threads) : host_(threads), threads_(threads), animation_(KindLookup()) {}

Session::~Session() {
  if (started_ && !stopped_) host_.Shutdown();
}

std::string Session::Start(const std::string& pluginPath, bool defineControls) {
  std::string e = StartPlugin(host_, pluginPath, defineControls, &started_);
  if (e.empty() && defineControls) animation_ = Animation(Lookup());
  return e;
}

// May be called again: the plug-in is shut down once, and later calls just return the faults.
// Rendering is refused from then on.
std::vector<std::string> Session::Stop() {
  if (started_ && !stopped_) host_.Shutdown();
  stopped_ = true;
  return host_.Faults();
}

KindLookup Session::Lookup() {
  // The lookup holds its own copy of the registry, so it does not depend on host_'s afterwards;
  // copies of the lookup share that one. It knows the controls as they were at this call.
  auto copy = std::make_shared<ControlRegistry>(host_.Controls());
  return [copy](std::string_view name) -> std::optional<ControlKind> {
    const Control* c = copy->Find(name);
    if (c == nullptr) return std::nullopt;
    return KindFromParamKind(c->received.kind);
  };
}

// animation_ is replaced once TypeKeys returns no error, so a refused animation leaves the old one
// in use.
std::string Session::SetAnimation(Animation animation) {
  // Each key's text parsed once, and every value tried, on a copy of the registry: checking
  // sends the plug-in nothing.
  ControlRegistry trial = host_.Controls();
  const std::string e = animation.TypeKeys([&trial](const Track& t, Key& k) -> std::string {
    std::string e;
    // Text wins when there is any, even beside a parsed value. A key with a parsed value and no
    // text, as Set can leave for a Value, goes to the branch below.
    if (!k.value.empty() || !k.typed) {
      Value parsed;
      e = trial.Set(t.name, k.value, &parsed);
      if (e.empty()) k.typed = parsed;
    } else if (Control* c = trial.Find(t.name)) {
      Value taken;
      e = trial.Set(*c, *k.typed, &taken);
      // A number given for an entry keeps its spelling for presets.
      if (e.empty() && taken.kind != k.typed->kind) k.value = ValueSyntax(*k.typed);
      // Comes after the line above, which needs the value as it was given to compare its kind with
      // the one taken.
      if (e.empty()) k.typed = taken;
    } else {
      e = "unknown control \"" + PrintableText(t.name, 100) + "\"";
    }
    if (e.empty()) return e;
    // The message tells where the value came from: a preset's key gives "look.json: the key on
    // frame 12: ...", and a key without a source is quoted as a --set argument.
    if (!t.source.empty())
      return t.source + ": " +
             (k.frame ? "the key on frame " + std::to_string(*k.frame) + ": " : "") + e;
    return "--set \"" + PrintableText(KeyText(t, k), 200) + "\": " + e;
  });
  if (!e.empty()) return e;
  animation_ = std::move(animation);
  FindTrackControls();
  return {};
}

// Keeps trackControls_ parallel to animation_.Tracks(), entry for entry, which saves a name search
// per track and frame. It must run after a change of the tracks, or ApplyValues would set one
// track's value on another's control.
void Session::FindTrackControls() {
  trackControls_.clear();
  for (const Track& t : animation_.Tracks()) {
    const Control* c = host_.Controls().Find(t.name);
    trackControls_.push_back(c != nullptr ? c->position : 0);
  }
}

void Session::SetDownsample(Downsample downsample) {
  downsample_ = downsample;
  // The factors are divisors and are handed over as fractions: 1/2x1/4 becomes 1, 2, 1, 4.
  host_.SetDownsample(1, static_cast<uint32_t>(downsample.factorX), 1,
                      static_cast<uint32_t>(downsample.factorY));
}

void Session::SetThreads(int32_t threads) {
  if (threads == threads_) return;
  host_.SetThreads(threads);
  threads_ = threads;
}

// What can fail comes first, with SetAnimation last of it, so an error leaves the session's setup
// as it was. A field the preset does not give returns to its default rather than keeping the
// session's value. The preset's frames are not used here.
std::string Session::Apply(const Preset& preset) {
  Downsample downsample;
  if (!preset.downsample.empty())
    if (std::string e = ParseDownsample(preset.downsample, downsample); !e.empty()) return e;
  const std::optional<PixelOrder> order =
      preset.pixelOrder.empty() ? PixelOrder::Auto : ParsePixelOrder(preset.pixelOrder);
  if (!order) return "--pixel-order " + preset.pixelOrder + ": use auto, raster or any";
  if (std::string e = SetAnimation(preset.animation); !e.empty()) return e;
  SetDownsample(downsample);
  SetThreads(preset.threads);
  SetPixelOrder(*order);
  return {};
}

// The host tries the value first; if it refuses, the animation is not touched. Otherwise the
// control's old keys go and a single key without a frame takes their place.
std::string Session::Set(const std::string& name, const std::string& value) {
  Value parsed;
  if (std::string e = host_.SetControl(name, value, &parsed); !e.empty()) return e;
  animation_.Remove(name);
  std::string e = animation_.AddKey(name, Key{std::nullopt, value, std::nullopt, parsed});
  FindTrackControls();
  return e;
}

std::string Session::Set(const std::string& name, const Value& value) {
  const Control* c = host_.Controls().Find(name);
  if (c == nullptr) return host_.SetControl(name, ValueSyntax(value));  // says what there is
  Value taken;
  if (std::string e = host_.SetControl(c->position, value, &taken); !e.empty()) return e;
  animation_.Remove(name);
  // A number given for an entry keeps its spelling for presets.
  const std::string spelled = taken.kind != value.kind ? ValueSyntax(value) : std::string();
  std::string e = animation_.AddKey(name, Key{std::nullopt, spelled, std::nullopt, taken});
  FindTrackControls();
  return e;
}

void Session::Unset(const std::string& name) {
  animation_.Remove(name);
  FindTrackControls();
  Control* c = host_.Controls().Find(name);
  if (c == nullptr) return;
  c->current.u = c->received.u;  // what a render gives a control nobody set
  // A point's default depends on the layer, so it is placed by the size last given to ApplyValues,
  // not left at the registered value.
  if (c->received.kind == kv::KindPoint) {
    c->current.u.point = DefaultPointOnLayer(*c, layerWidth_, layerHeight_);
    return;
  }
  host_.SetControl(c->position, CurrentValue(*c));  // the same value again, so the greying follows
}

// Width and height are those of the full layer, even under a downsample; the callers scale the
// points afterwards. It stops at the first refusal, with the values of earlier tracks already set.
// The size is remembered for Unset, GreyedSettings and RenderArguments, which are given none.
std::string Session::ApplyValues(int64_t frame, int32_t width, int32_t height) {
  layerWidth_ = width;
  layerHeight_ = height;
  // Every point starts from its default each frame, so a point not set on this frame is never
  // divided by the factor twice.
  host_.Controls().PlacePointsOnLayer(width, height);
  const std::vector<Track>& tracks = animation_.Tracks();
  for (size_t i = 0; i < tracks.size(); ++i) {
    const std::optional<Value> v = animation_.ValueAt(tracks[i], frame, width, height);
    std::string e = v ? host_.SetControl(trackControls_[i], *v) : "the value was never checked";
    if (!e.empty()) {
      const std::vector<ControlValue> texts = animation_.ValuesAt(frame, width, height);
      return tracks[i].name + "=" + texts[i].value + ": " + e;
    }
  }
  return {};
}

std::string Session::Render(const Frame& input, int64_t frame, Frame& output, FrameLayout* layout) {
  if (!downsample_.Reduces())
    return RenderLayer(input, input.Width(), input.Height(), frame, output, layout);
  // The reduced pixels travel with the input's full size, because point values are worked out in
  // full-resolution pixels.
  const Frame reduced = ReduceFrame(input, downsample_, &host_.Pass());
  return RenderLayer(reduced, input.Width(), input.Height(), frame, output, layout);
}

std::string Session::RenderReduced(const Frame& reduced, int32_t fullWidth, int32_t fullHeight,
                                   int64_t frame, Frame& output, FrameLayout* layout) {
  // A frame reduced by the caller must have the size this session's downsample gives, or the
  // scaled points would not match its pixels: 1920x1080 at 1/2 needs 960x540.
  const int32_t w = ReducedSide(fullWidth, downsample_.factorX);
  const int32_t h = ReducedSide(fullHeight, downsample_.factorY);
  if (reduced.Width() != w || reduced.Height() != h)
    return "a " + std::to_string(fullWidth) + "x" + std::to_string(fullHeight) + " input at " +
           DownsampleText(downsample_) + " is " + std::to_string(w) + "x" + std::to_string(h) +
           ", not " + std::to_string(reduced.Width()) + "x" + std::to_string(reduced.Height());
  return RenderLayer(reduced, fullWidth, fullHeight, frame, output, layout);
}

std::string Session::RenderLayer(const Frame& layer, int32_t fullWidth, int32_t fullHeight,
                                 int64_t frame, Frame& output, FrameLayout* layout) {
  if (!started_ || stopped_) return "the plug-in is not running";
  if (layer.Empty()) return "there is no input to render";
  if (std::string e = ApplyValues(frame, fullWidth, fullHeight); !e.empty()) return e;
  // Must come after ApplyValues, which writes full-resolution points: built earlier, it would put
  // the previous frame's points back at the end. It lives until the method returns, so
  // PrepareFrame and Render both run with the scaled points.
  const PointsAtRenderedResolution points(host_.Controls(), downsample_);
  // The effect only reads its input (kvhost validate checks that it never writes it).
  const kv::ImageBuffer in = const_cast<Frame&>(layer).View();
  // A local, so the caller's layout changes only after a successful render.
  FrameLayout stated;
  if (int32_t r = host_.PrepareFrame(in, &stated); r != kv::ErrNone)
    return "the plug-in's frame preparation failed with result " + std::to_string(r);
  if (std::string e = CheckFrameSize(stated.width, stated.height); !e.empty())
    return "the plug-in asked for an output of " + e;
  // A Frame of the right size is reused and not cleared here, so it still holds its earlier pixels
  // when handed on.
  if (output.Width() != stated.width || output.Height() != stated.height)
    output = Frame(stated.width, stated.height);
  kv::ImageBuffer out = output.View();
  if (int32_t r = host_.Render(in, out); r != kv::ErrNone) {
    std::string line = "the plug-in's render failed with result " + std::to_string(r);
    if (host_.Output().flags & kv::OutFlagShowMessage)
      line += ": " + std::string(host_.Output().message);
    return line;
  }
  if (layout != nullptr) *layout = stated;
  return {};
}

// Asks for the output's size and origin without rendering. `layout` is passed straight to the
// host, so read it only when the returned line is empty.
std::string Session::PrepareLayout(int64_t frame, int32_t width, int32_t height,
                                   FrameLayout& layout) {
  if (!started_ || stopped_) return "the plug-in is not running";
  if (std::string e = CheckFrameSize(width, height); !e.empty()) return "a layer of " + e;
  if (std::string e = ApplyValues(frame, width, height); !e.empty()) return e;
  const PointsAtRenderedResolution points(host_.Controls(), downsample_);
  const int32_t w = ReducedSide(width, downsample_.factorX);
  const int32_t h = ReducedSide(height, downsample_.factorY);
  if (layoutLayer_.Width() != w || layoutLayer_.Height() != h) layoutLayer_ = Frame(w, h);
  if (int32_t r = host_.PrepareFrame(layoutLayer_.View(), &layout); r != kv::ErrNone)
    return "the plug-in's frame preparation failed with result " + std::to_string(r);
  if (std::string e = CheckFrameSize(layout.width, layout.height); !e.empty())
    return "the plug-in asked for an output of " + e;
  return {};
}

// Plays the given frames through the controls in order and notes which of the set controls end up
// greyed. This changes the controls' current values, as ApplyValues does, and uses the layer size
// last seen there.
std::vector<std::string> Session::GreyedSettings(const std::vector<int64_t>& frames) {
  ControlRegistry& registry = host_.Controls();
  const size_t count = registry.Controls().size();
  // What made each control greyed: the value whose change turned it so. A control greyed from
  // the start was greyed by the plug-in itself.
  std::vector<std::string> cause(count);
  std::vector<bool> reported(count, false);
  std::vector<std::string> lines;
  for (int64_t frame : frames) {
    const std::vector<Track>& tracks = animation_.Tracks();
    for (size_t t = 0; t < tracks.size(); ++t) {
      std::vector<bool> before(count);
      // Taken anew before each track, so that a newly greyed control is put down to that track's
      // value.
      for (size_t i = 0; i < count; ++i) before[i] = registry.Controls()[i].greyed;
      const std::optional<Value> v =
          animation_.ValueAt(tracks[t], frame, layerWidth_, layerHeight_);
      // Refused: reported on render.
      if (!v || !host_.SetControl(trackControls_[t], *v).empty()) continue;
      const Control* changed = registry.At(trackControls_[t]);
      // A control that was greyed already keeps its cause; one that is freed and greyed again gets
      // the newer one.
      for (size_t i = 0; i < count; ++i)
        if (!before[i] && registry.Controls()[i].greyed && changed != nullptr)
          cause[i] = std::string(Trim(ShownName(*changed))) + " is " + ValueText(*changed);
    }
    // Runs after the frame's tracks have been gone through, since a later track may free a control
    // that an earlier one greyed.
    for (const Track& t : animation_.Tracks()) {
      const Control* c = registry.Find(t.name);
      if (c == nullptr || !c->greyed) continue;
      const size_t i = static_cast<size_t>(c->position - 1);
      if (reported[i]) continue;
      reported[i] = true;
      lines.push_back(std::string(Trim(ShownName(*c))) + " is greyed " +
                      (cause[i].empty() ? std::string("by the plug-in") : "while " + cause[i]) +
                      " (frame " + std::to_string(frame) + "): the plug-in ignores its setting");
    }
  }
  return lines;
}

namespace {

// The value as --set spells it, or empty when the control holds what kvhost render gives it by
// itself: its registered value, or for a point its default on the layer.
std::string ChangedValueText(const Control& c, int32_t width, int32_t height) {
  const kv::ParamRecord& r = c.received;
  const kv::ParamRecord& v = c.current;
  switch (r.kind) {
    case kv::KindPopup: return v.u.popup.value == r.u.popup.value ? std::string() : ValueText(c);
    case kv::KindPoint: {
      // The registered value is no measure for a point, since ApplyValues places it anew by the
      // layer's size. The comparison is exact, to the 1/65536 pixel.
      const kv::PointValue d = DefaultPointOnLayer(c, width, height);
      return v.u.point.x == d.x && v.u.point.y == d.y ? std::string() : ValueText(c);
    }
    case kv::KindFixedSlider:
      return v.u.slider.value == r.u.slider.value ? std::string() : ValueText(c);
    case kv::KindCheckbox:
      // Compared as on or off, so 1 and 255 count as the same setting.
      return (v.u.checkbox.value != 0) == (r.u.checkbox.value != 0) ? std::string() : ValueText(c);
    default: return {};
  }
}

}  // namespace

// The --set arguments follow the registry's order of controls, not the order of the tracks. The
// thread count is not among the arguments.
std::vector<std::string> Session::RenderArguments() {
  std::vector<std::string> args;
  ControlRegistry& registry = host_.Controls();
  for (const Control& c : registry.Controls()) {
    const Track* keyed = nullptr;
    // Tracks with a plain value are passed over here; their control's current value is read below.
    // Comparing addresses works because `c` is a reference into the same registry.
    for (const Track& t : animation_.Tracks())
      if (t.keys.front().frame && registry.Find(t.name) == &c) keyed = &t;
    if (keyed != nullptr) {
      // A keyed control is written from its keys, as its current value is merely that of the last
      // frame applied.
      for (const Key& k : keyed->keys) args.insert(args.end(), {"--set", KeyText(*keyed, k)});
      continue;
    }
    const std::string value = ChangedValueText(c, layerWidth_, layerHeight_);
    if (!value.empty())
      args.insert(args.end(), {"--set", std::string(Trim(ShownName(c))) + "=" + value});
  }
  if (animation_.DefaultEase())
    args.insert(args.end(), {"--ease", EaseName(*animation_.DefaultEase())});
  if (downsample_.Reduces()) args.insert(args.end(), {"--downsample", DownsampleText(downsample_)});
  if (GetPixelOrder() != PixelOrder::Auto)
    args.insert(args.end(), {"--pixel-order", PixelOrderName(GetPixelOrder())});
  return args;
}

}  // namespace kvhost::engine
