// One filter instance: values in, frames through the engine, frames out.
#include "kvhost/frei0r/instance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kvhost/core/text.h"
#include "kvhost/engine/rgba_rows.h"
#include "kvhost/engine/shared_pool.h"

namespace kvhost::frei0r {
namespace {

constexpr size_t MaxWarnings = 32;  // topics an instance speaks of, then it is quiet
// A host that slices a frame hands each slice over as a frame of its own, at offsets of whole
// slices from one another; more slices than this no host makes.
constexpr int64_t MaxSlices = 256;

const char* const SlicedLine =
    "the host calls this filter on slices of a frame (MLT does when the filter's threads "
    "property is set); a slice cannot show a lens that lies in another, so frames pass through "
    "unchanged: leave threads unset";

std::string JoinForMessage(const std::vector<std::string>& choices) {
  std::string out;
  for (const std::string& c : choices) out += (out.empty() ? "" : ", ") + c;
  return out;
}

// The slicing line once a process: every instance MLT makes for a rendering thread sees it.
void WarnSlicedOnce() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) std::fprintf(stderr, "vizorel: %s\n", SlicedLine);
}

// A number parameter's value in the control's units on a frame: "= 20000 %", "= 4000 px".
std::string InUnits(const Parameter& p, double unit, int32_t width, int32_t height) {
  if (p.mapping == Mapping::PointShare) return "";
  return " = " + FixedText(ValueFromUnit(p, unit, width, height)) + " " + p.unit;
}

// A text the host handed over, cut for a message (a host may pass anything, of any length).
std::string Shown(const char* text) {
  constexpr size_t Most = 60;
  std::string out;
  for (const char* c = text; *c && out.size() < Most; ++c) {
    out += static_cast<unsigned char>(*c) < 0x20 ? '?' : *c;
  }
  return std::strlen(text) > Most ? out + "..." : out;
}

// "25", "29.97", "30000/1001": a positive frame rate, or 0.
double ParseRate(std::string_view text) {
  int64_t num = 0, den = 0;
  return ParseFrameRate(text, 1000000000000000, num, den)
             ? static_cast<double>(num) / static_cast<double>(den)
             : 0;
}

// ffmpeg 5.1 (libavfilter 8) gives a frei0r filter a frame whose rows are padded to 64 bytes
// as if they were packed.
bool ShearsFrames(HostKind host, int32_t width) {
  return host == HostKind::FfmpegPaddingRows && width % 16;
}

}  // namespace

HostKind HostKindOfCaller(const std::string& libraryPath) {
  const std::string name = std::filesystem::path(libraryPath).filename().string();
  if (name.rfind("libavfilter.so.8", 0) == 0) return HostKind::FfmpegPaddingRows;
  if (name.rfind("libavfilter.so", 0) == 0) return HostKind::Ffmpeg;
  if (name.rfind("libmltfrei0r", 0) == 0) return HostKind::Mlt;
  if (name.rfind("libgstfrei0r", 0) == 0) return HostKind::Gstreamer;
  return HostKind::Other;
}

std::unique_ptr<Instance> Instance::Create(uint32_t width, uint32_t height, HostKind host,
                                           std::string* error) {
  const Catalog& catalog = TheCatalog();
  if (!catalog.error.empty()) {
    *error = catalog.error;
    return nullptr;
  }
  if (std::string e = engine::CheckFrameSize(width, height); !e.empty()) {
    *error =
        "cannot take frames of " + std::to_string(width) + "x" + std::to_string(height) + ": " + e;
    return nullptr;
  }
  std::unique_ptr<Instance> instance(new Instance(width, height, host));
  std::string e;
  instance->session_.host().UsePool(engine::LeaseSharedPool());
  e = instance->session_.Start(catalog.effectPath);
  if (!e.empty()) {
    *error = e;
    return nullptr;
  }
  if (ShearsFrames(host, instance->width_)) {
    const int32_t cut = instance->width_ / 16 * 16;
    const std::string mend = cut > 0 ? "crop=" + std::to_string(cut) + ":ih" : "pad=16:ih";
    instance->Warn("shear",
                   "ffmpeg 5.1 hands frei0r filters rows padded to 64 bytes as if they "
                   "were packed, so this " +
                       std::to_string(width) +
                       "-pixel-wide frame comes out sheared (by any frei0r filter); "
                       "crop or pad to a width that is a multiple of 16 first (" +
                       mend + ")");
  }
  return instance;
}

Instance::Instance(uint32_t width, uint32_t height, HostKind host)
    : catalog_(TheCatalog()),
      width_(static_cast<int32_t>(width)),
      height_(static_cast<int32_t>(height)),
      host_(host),
      session_(1),
      input_(width_, height_),
      output_(width_, height_) {
  const size_t n = catalog_.params.size();
  units_.resize(n);
  texts_.resize(n);
  setByHost_.resize(n);
  sent_.resize(n);
  textBuffer_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    units_[i] = catalog_.params[i].defaultUnit;
    texts_[i] = catalog_.params[i].defaultText;
  }
}

Instance::~Instance() {
  for (const std::string& fault : session_.Stop()) Warn(fault, "the host saw: " + fault);
}

void Instance::SetParameter(int index, const void* value) {
  if (index < 0 || static_cast<size_t>(index) >= catalog_.params.size() || value == nullptr) return;
  const Parameter& p = catalog_.params[index];
  std::string topic, line;
  {
    const std::lock_guard<std::mutex> hold(valuesLock_);
    if (p.type == ParamTypeDouble) {
      const double v = *static_cast<const double*>(value);
      setByHost_[index] = true;
      if (std::isnan(v)) {
        units_[index] = p.defaultUnit;
        topic = p.name + " refused";
        line = p.name + ": not a number; took the default, " + ShortestText(p.defaultUnit);
      } else {
        units_[index] = std::clamp(v, 0.0, 1.0);
        if (units_[index] != v) {
          topic = p.name + " clamped";
          line = p.name + ": " + ShortestText(v) + " is outside 0 to 1; took " +
                 ShortestText(units_[index]) + InUnits(p, units_[index], width_, height_);
        }
      }
    } else {
      const char* text = *static_cast<const char* const*>(value);
      if (text == nullptr || *text == '\0') {
        // Nothing given (ffmpeg passes an empty field so): the parameter stays as it is.
      } else if (p.mapping != Mapping::Choice) {
        setByHost_[index] = true;
        texts_[index] = text;
      } else if (const std::optional<std::string> choice = MatchChoice(p, text)) {
        setByHost_[index] = true;
        texts_[index] = *choice;
      } else {
        const std::string nearest = NearestSpelling(text, p.choices);
        setByHost_[index] = true;
        texts_[index] = p.defaultText;
        topic = p.name + " refused";
        line = p.name + ": \"" + Shown(text) + "\" is not one of " + JoinForMessage(p.choices) +
               (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)") +
               "; took the default, " + p.defaultText;
      }
    }
  }
  if (!line.empty()) Warn(topic, line);
}

void Instance::GetParameter(int index, void* value) {
  if (index < 0 || static_cast<size_t>(index) >= catalog_.params.size() || value == nullptr) return;
  const std::lock_guard<std::mutex> hold(valuesLock_);
  if (catalog_.params[index].type == ParamTypeDouble) {
    *static_cast<double*>(value) = units_[index];
  } else {
    // Stays valid until the next get of this parameter, as frei0r hosts expect.
    textBuffer_[index] = texts_[index];
    *static_cast<const char**>(value) = textBuffer_[index].c_str();
  }
}

void Instance::Update(double time, const uint32_t* in, uint32_t* out) noexcept {
  if (out == nullptr) return;
  const size_t bytes = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
  if (in == nullptr) {
    std::memset(out, 0, bytes);  // a filter given no input has nothing to show
    return;
  }
  // Two calls inside one instance at once: the host runs slices of one frame side by side.
  if (rendering_.exchange(true)) sliced_ = true;
  try {
    const std::lock_guard<std::mutex> hold(renderLock_);
    if (LooksLikeSlice(time, in, out)) sliced_ = true;
    if (sliced_) {
      PassThrough(in, out);
      WarnSlicedOnce();
    } else if (std::string e = Render(time, in, out); !e.empty()) {
      PassThrough(in, out);
      if (e == SlicedLine) {
        WarnSlicedOnce();
      } else {
        Warn(e, e);
      }
    }
  } catch (const std::exception& e) {
    PassThrough(in, out);
    Warn("exception", std::string("frame not rendered: ") + e.what());
  } catch (...) {
    PassThrough(in, out);
    Warn("exception", "frame not rendered");
  }
  rendering_ = false;
}

bool Instance::LooksLikeSlice(double time, const uint32_t* in, const uint32_t* out) {
  // Slices of one frame come with one time, and input and output both move by the same whole
  // number of slices; frames in buffers of their own never sit exactly so (every allocator
  // keeps something between two blocks, and a host's input and output come from different
  // ones or different blocks).
  const int64_t bytes = int64_t{width_} * height_ * 4;
  const auto step = [](const uint32_t* now, const uint32_t* before) {
    return reinterpret_cast<intptr_t>(now) - reinterpret_cast<intptr_t>(before);
  };
  const int64_t moved = step(in, lastInput_);
  const bool slice = lastInput_ != nullptr && time == lastTime_ && moved != 0 &&
                     moved == step(out, lastOutput_) && moved % bytes == 0 &&
                     std::abs(moved / bytes) < MaxSlices;
  lastInput_ = in;
  lastOutput_ = out;
  lastTime_ = time;
  return slice;
}

int64_t Instance::FrameAt(double time) const {
  // ffmpeg passes milliseconds, MLT and GStreamer seconds. The nearest frame, so that a time
  // a little off its frame's (rounded timestamps) still lands on it.
  const bool ffmpeg = host_ == HostKind::Ffmpeg || host_ == HostKind::FfmpegPaddingRows;
  const double seconds = ffmpeg ? time / 1000 : time;
  const double frame = std::round(seconds * presetRate_);
  if (!(frame >= 0)) return 0;
  return frame > engine::MaxFrameNumber ? engine::MaxFrameNumber : static_cast<int64_t>(frame);
}

std::string Instance::Render(double time, const uint32_t* in, uint32_t* out) {
  PixelPass& pool = session_.host().Pass();
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  engine::RgbaRowsToFrame(reinterpret_cast<const uint8_t*>(in), rowBytes, input_, pool);
  const bool keyed = TakePreset();
  if (std::string e = SendChangedValues(); !e.empty()) return e;
  FrameLayout layout;
  if (std::string e = session_.Render(input_, keyed ? FrameAt(time) : 0, output_, &layout);
      !e.empty()) {
    return e;
  }
  if (layout.width != width_ || layout.height != height_) {
    return "the effect asked for a frame of " + std::to_string(layout.width) + "x" +
           std::to_string(layout.height) + ", not the host's " + std::to_string(width_) + "x" +
           std::to_string(height_);
  }
  // A slice seen while this frame rendered: what was rendered is a lens in the wrong frame.
  if (sliced_) return SlicedLine;
  engine::FrameToRgbaRows(output_, reinterpret_cast<uint8_t*>(out), rowBytes, pool);
  return {};
}

bool Instance::TakePreset() {
  std::string path, rateText;
  {
    const std::lock_guard<std::mutex> hold(valuesLock_);
    for (size_t i = 0; i < catalog_.params.size(); ++i) {
      if (catalog_.params[i].mapping == Mapping::PresetPath) path = texts_[i];
      if (catalog_.params[i].mapping == Mapping::PresetRate) rateText = texts_[i];
    }
  }
  if (const double rate = ParseRate(rateText); rate > 0) {
    presetRate_ = rate;
  } else {
    Warn("keys-rate", "keys-rate: \"" + Shown(rateText.c_str()) +
                          "\" is not a frame rate (25, 29.97, 30000/1001); took 25");
    presetRate_ = 25;
  }
  if (path == presetPath_) return preset_ != nullptr;
  presetPath_ = path;
  preset_ = nullptr;
  engine::Animation none(session_.Lookup());
  if (!path.empty()) {
    std::string error;
    preset_ = CachedPreset(path, session_.Lookup(), &error);
    if (preset_ == nullptr) Warn("keys " + path, "keys: " + error + "; the lens is not keyed");
  }
  // The session's animation becomes the preset's; the parameters set every other control.
  const std::string e = session_.SetAnimation(preset_ ? *preset_ : none);
  if (!e.empty()) {
    Warn("keys " + path, "keys: " + path + ": " + e + "; the lens is not keyed");
    preset_ = nullptr;
    session_.SetAnimation(none);
  }
  std::fill(sent_.begin(), sent_.end(), std::pair<std::optional<Value>, std::string>());
  return preset_ != nullptr;
}

size_t Instance::Governing(size_t index) const {
  // A parameter kept for older projects and the one that took its place: the old one governs
  // when the host set it and either never set the new one, or set the new one only to its
  // default while the old one is not at its own (GStreamer sets every parameter it has).
  for (size_t old = 0; old < catalog_.params.size(); ++old) {
    if (catalog_.params[old].supersededBy != static_cast<int>(index)) continue;
    if (!setByHost_[old]) return index;
    if (!setByHost_[index]) return old;
    const bool newAtDefault = units_[index] == catalog_.params[index].defaultUnit;
    const bool oldAtDefault = units_[old] == catalog_.params[old].defaultUnit;
    return newAtDefault && !oldAtDefault ? old : index;
  }
  return index;
}

std::string Instance::SendChangedValues() {
  struct Outgoing {
    std::string control;
    std::optional<Value> value;  // a number or a point, on the 16.16 grid
    std::string text;            // a choice, as the project names it
  };
  std::vector<Outgoing> values;
  {
    const std::lock_guard<std::mutex> hold(valuesLock_);
    for (size_t i = 0; i < catalog_.params.size(); ++i) {
      const Parameter& p = catalog_.params[i];
      if (p.supersededBy >= 0 || p.mapping == Mapping::PresetPath ||
          p.mapping == Mapping::PresetRate || p.axis == Axis::Y) {
        continue;  // kept for older projects, not a control, or sent with its X
      }
      // A control the preset names follows the preset.
      if (preset_ && preset_->FindTrack(p.control) != nullptr) continue;
      if (p.axis == Axis::X) {
        const Parameter& y = catalog_.params[i + 1];
        values.push_back({p.control,
                          Value::FixedPoint(ValueFromUnit(p, units_[i], width_, height_),
                                            ValueFromUnit(y, units_[i + 1], width_, height_)),
                          {}});
      } else if (p.type == ParamTypeDouble) {
        const size_t from = Governing(i);
        bool clamped = false;
        const kv::Fixed16 raw =
            ValueFromUnit(catalog_.params[from], units_[from], width_, height_, &clamped);
        if (clamped && units_[from] > 0 && units_[from] < 1) {
          Warn(catalog_.params[from].name + " clamped",
               catalog_.params[from].name + ": " + ShortestText(units_[from]) + " of this " +
                   std::to_string(width_) + "-pixel-wide frame is more than " + p.control +
                   " takes; took " + FixedText(raw) + " " + p.unit);
        }
        values.push_back({p.control, Value::Fixed(raw), {}});
      } else {
        values.push_back({p.control, std::nullopt, texts_[i]});
      }
    }
  }
  for (Outgoing& v : values) {
    size_t slot = 0;
    while (slot < catalog_.params.size() && catalog_.params[slot].control != v.control) ++slot;
    if (sent_[slot].first == v.value && sent_[slot].second == v.text) continue;
    if (std::string e =
            v.value ? session_.Set(v.control, *v.value) : session_.Set(v.control, v.text);
        !e.empty())
      return e;
    sent_[slot] = {v.value, std::move(v.text)};
  }
  return {};
}

void Instance::PassThrough(const uint32_t* in, uint32_t* out) const {
  if (in != out) std::memmove(out, in, static_cast<size_t>(width_) * height_ * 4);
}

void Instance::Warn(const std::string& topic, const std::string& line) {
  const std::lock_guard<std::mutex> hold(warnLock_);
  if (warned_.size() >= MaxWarnings || !warned_.insert(topic).second) return;
  std::fprintf(stderr, "vizorel: %s\n", line.c_str());
}

}  // namespace kvhost::frei0r
