// The preview's Session: the controls as the page sees them, a frame for each request, and the
// command line that reproduces it.
#include "kvhost/serve/preview.h"

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kvhost/serve/image_codec.h"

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

}  // namespace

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

Preview::Preview(int32_t threads) : session_(threads) {}

std::string Preview::Start(const std::string& pluginPath) {
  std::lock_guard lock(mutex_);
  pluginPath_ = pluginPath;
  return session_.Start(pluginPath);
}

void Preview::SetImage(engine::Frame image, std::string name, std::string commandPath) {
  std::lock_guard lock(mutex_);
  source_ = std::move(image);
  imagePath_ = commandPath.empty() ? name : std::move(commandPath);
  imageName_ = std::move(name);
  reduced_.clear();
  std::vector<std::string> points;
  for (const Control& c : session_.Controls().Controls())
    if (c.received.kind == kv::KindPoint) points.push_back(c.name);
  for (const std::string& name : points) session_.Unset(name);
  // The page shows the values of the frame it is about to get. They were all taken before, so
  // setting them again cannot fail.
  session_.ApplyValues(0, source_.Width(), source_.Height());
}

std::string Preview::StateJson() {
  std::lock_guard lock(mutex_);
  return StateJsonLocked();
}

std::string Preview::StateJsonLocked() {
  json controls = json::array();
  for (const Control& c : session_.Controls().Controls()) controls.push_back(ControlJson(c));
  json faults = json::array();
  for (const std::string& f : session_.host().Faults()) faults.push_back(f);
  json state = {
      {"plugin", pluginPath_},
      {"image", {{"name", imageName_}, {"width", source_.Width()}, {"height", source_.Height()}}},
      {"controls", std::move(controls)},
      {"faults", std::move(faults)}};
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Preview::Set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  return session_.Set(name, value);
}

const engine::Frame& Preview::SourceAt(int32_t scale) {
  if (scale == 1) return source_;
  for (const auto& [s, image] : reduced_)
    if (s == scale) return image;
  reduced_.emplace_back(scale, engine::ReduceFrame(source_, engine::Downsample{scale, scale}));
  return reduced_.back().second;
}

std::string Preview::Render(int32_t scale, bool before, EncodedFrame& out) {
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8)
    return "scale must be 1, 2, 4 or 8, got " + std::to_string(scale);
  std::lock_guard lock(mutex_);
  if (source_.Empty()) return "no image to render";
  if (!session_.Started()) return "the plug-in is not running";
  const engine::Frame& input = SourceAt(scale);
  out.scale = scale;
  if (before) {
    out.width = input.Width(), out.height = input.Height(), out.originX = out.originY = 0;
    return EncodePng(input, out.png);
  }
  // The reduced resolution is this request's alone; the setup (and its command line) stays
  // at full resolution.
  session_.SetDownsample(engine::Downsample{scale, scale});
  engine::Frame output;
  FrameLayout layout;
  const std::string e =
      session_.RenderReduced(input, source_.Width(), source_.Height(), 0, output, &layout);
  session_.SetDownsample(engine::Downsample{});
  if (!e.empty()) return e;
  out.width = layout.width, out.height = layout.height;
  out.originX = layout.originX, out.originY = layout.originY;
  return EncodePng(output, out.png);
}

std::string Preview::CommandLine() {
  std::lock_guard lock(mutex_);
  std::string line = "kvhost render " + ShellWord(pluginPath_) + " -i " +
                     ShellWord(imagePath_.empty() ? "IMAGE" : imagePath_) + " -o out.png";
  for (const std::string& word : session_.RenderArguments()) line += " " + ShellWord(word);
  return line;
}

}  // namespace kvhost::serve
