// The preview's one Host: the frame flow for each request, the controls as the page sees them,
// and the command line that reproduces the frame. Knows nothing of HTTP.
#include "kvhost/serve/preview.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kvhost/serve/image_codec.h"
#include "kvhost/tool/downsample.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;

constexpr std::string_view Divider = "(-";
constexpr int64_t MaxOutputPixels = int64_t{1} << 27;

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A checkbox registered with a blank name is read by its label.
std::string ShownName(const Control& c) {
  if (Trim(c.name).empty() && !c.label.empty()) return c.label;
  return c.name;
}

double Number(kv::Fixed16 raw) { return raw * kv::Fixed16ToDoubleFactor; }

const char* KindText(int32_t kind) {
  switch (kind) {
    case kv::KindPopup: return "popup";
    case kv::KindPoint: return "point";
    case kv::KindFixedSlider: return "slider";
    case kv::KindCheckbox: return "checkbox";
    default: return "other";
  }
}

json ControlJson(const Control& c) {
  const kv::ParamRecord& r = c.received;
  const kv::ParamRecord& v = c.current;
  json j = {{"position", c.position},   {"id", r.id},
            {"name", ShownName(c)},     {"registeredName", c.name},
            {"kind", KindText(r.kind)}, {"greyed", c.greyed}};
  switch (r.kind) {
    case kv::KindPopup: {
      json choices = json::array();
      for (size_t i = 0; i < c.choices.size(); ++i) {
        const bool divider = c.choices[i] == Divider;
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

// The value as --set spells it, or empty when the control still has the value kvhost render
// would give it by itself: its registered value, or for a point its default on the layer.
std::string ChangedValueText(const Control& c, int32_t width, int32_t height) {
  const kv::ParamRecord& r = c.received;
  const kv::ParamRecord& v = c.current;
  switch (r.kind) {
    case kv::KindPopup: {
      const int32_t n = v.u.popup.value;
      if (n == r.u.popup.value) return {};
      if (n >= 1 && n <= static_cast<int32_t>(c.choices.size())) return c.choices[n - 1];
      return std::to_string(n);
    }
    case kv::KindPoint: {
      const kv::PointValue d = DefaultPointOnLayer(c, width, height);
      if (v.u.point.x == d.x && v.u.point.y == d.y) return {};
      return FixedValueText(v.u.point.x) + "," + FixedValueText(v.u.point.y);
    }
    case kv::KindFixedSlider:
      if (v.u.slider.value == r.u.slider.value) return {};
      return FixedValueText(v.u.slider.value);
    case kv::KindCheckbox:
      if ((v.u.checkbox.value != 0) == (r.u.checkbox.value != 0)) return {};
      return v.u.checkbox.value != 0 ? "on" : "off";
    default: return {};
  }
}

}  // namespace

std::string FixedValueText(kv::Fixed16 raw) {
  if (raw % 65536 == 0) return std::to_string(raw / 65536);
  // --set truncates value * 65536, so the text must not fall below the raw value.
  const double exact = Number(raw);
  char text[40];
  for (int digits = 1; digits <= 16; ++digits) {
    std::snprintf(text, sizeof text, "%.*f", digits, exact);
    if (static_cast<kv::Fixed16>(std::strtod(text, nullptr) * 65536.0) == raw) break;
  }
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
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

Preview::Preview(int32_t threads) : host_(threads) {}

Preview::~Preview() {
  std::lock_guard lock(mutex_);
  if (started_) host_.Shutdown();
}

std::string Preview::Start(const std::string& pluginPath) {
  std::lock_guard lock(mutex_);
  pluginPath_ = pluginPath;
  return StartPlugin(host_, pluginPath, true, &started_);
}

void Preview::SetImage(tool::Image image, std::string name, std::string commandPath) {
  std::lock_guard lock(mutex_);
  source_ = std::move(image);
  imagePath_ = commandPath.empty() ? name : std::move(commandPath);
  imageName_ = std::move(name);
  reduced_.clear();
  // A new picture starts with the lens where kvhost render would put it.
  host_.Controls().PlacePointsOnLayer(source_.Width(), source_.Height());
}

std::string Preview::StateJson() {
  std::lock_guard lock(mutex_);
  return StateJsonLocked();
}

std::string Preview::StateJsonLocked() {
  json controls = json::array();
  for (const Control& c : host_.Controls().Controls()) controls.push_back(ControlJson(c));
  json faults = json::array();
  for (const std::string& f : host_.Faults()) faults.push_back(f);
  json state = {
      {"plugin", pluginPath_},
      {"image", {{"name", imageName_}, {"width", source_.Width()}, {"height", source_.Height()}}},
      {"controls", std::move(controls)},
      {"faults", std::move(faults)}};
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Preview::Set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  return host_.SetControl(name, value);
}

const tool::Image& Preview::SourceAt(int32_t scale) {
  if (scale == 1) return source_;
  for (const auto& [s, image] : reduced_)
    if (s == scale) return image;
  reduced_.emplace_back(scale, tool::ReduceImage(source_, tool::Downsample{scale, scale}));
  return reduced_.back().second;
}

std::string Preview::Render(int32_t scale, bool before, Frame& out) {
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8)
    return "scale must be 1, 2, 4 or 8, got " + std::to_string(scale);
  std::lock_guard lock(mutex_);
  if (source_.Empty()) return "no image to render";
  if (!started_) return "the plug-in is not running";
  tool::Image input = SourceAt(scale);  // the effect gets a buffer of its own to read
  out.scale = scale;
  if (before) {
    out.width = input.Width(), out.height = input.Height(), out.originX = out.originY = 0;
    return EncodePng(input, out.png);
  }

  // Points are in rendered pixels: a reduced frame gets the centre scaled with it.
  std::vector<std::pair<Control*, kv::PointValue>> points;
  for (const Control& each : host_.Controls().Controls()) {
    if (each.received.kind != kv::KindPoint) continue;
    Control* c = host_.Controls().At(each.position);
    points.emplace_back(c, c->current.u.point);
    c->current.u.point.x /= scale;
    c->current.u.point.y /= scale;
  }
  host_.SetDownsample(1, static_cast<uint32_t>(scale), 1, static_cast<uint32_t>(scale));
  struct Restore {
    Preview* self;
    std::vector<std::pair<Control*, kv::PointValue>>& points;
    ~Restore() {
      for (auto& [c, value] : points) c->current.u.point = value;
      self->host_.SetDownsample(1, 1, 1, 1);
    }
  } restore{this, points};

  kv::ImageBuffer inputView = input.View();
  FrameLayout layout;
  if (int32_t r = host_.PrepareFrame(inputView, &layout); r != kv::ErrNone)
    return "the effect's frame preparation failed with result " + std::to_string(r);
  if (layout.width <= 0 || layout.height <= 0 ||
      int64_t{layout.width} * layout.height > MaxOutputPixels)
    return "the effect asked for an output of " + std::to_string(layout.width) + "x" +
           std::to_string(layout.height) + " pixels, which the preview cannot show";
  tool::Image output(layout.width, layout.height);
  kv::ImageBuffer outputView = output.View();
  if (int32_t r = host_.Render(inputView, outputView); r != kv::ErrNone) {
    std::string line = "the effect's render failed with result " + std::to_string(r);
    if (host_.Output().flags & kv::OutFlagShowMessage)
      line += ": " + std::string(host_.Output().message);
    return line;
  }
  out.width = layout.width, out.height = layout.height;
  out.originX = layout.originX, out.originY = layout.originY;
  return EncodePng(output, out.png);
}

std::string Preview::CommandLine() {
  std::lock_guard lock(mutex_);
  std::string line = "kvhost render " + ShellWord(pluginPath_) + " -i " +
                     ShellWord(imagePath_.empty() ? "IMAGE" : imagePath_) + " -o out.png";
  for (const Control& c : host_.Controls().Controls()) {
    const std::string value = ChangedValueText(c, source_.Width(), source_.Height());
    if (!value.empty()) line += " --set " + ShellWord(Trim(ShownName(c)) + "=" + value);
  }
  return line;
}

}  // namespace kvhost::serve
