// One filter instance: values in, frames through the engine, frames out.
#include "kvhost/frei0r/instance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kvhost/engine/rgba_rows.h"
#include "kvhost/engine/shared_pool.h"

namespace kvhost::frei0r {
namespace {

constexpr size_t MaxWarnings = 32;  // distinct lines an instance prints, then it is quiet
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

}  // namespace

std::unique_ptr<Instance> Instance::Create(uint32_t width, uint32_t height, std::string* error) {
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
  std::unique_ptr<Instance> instance(new Instance(width, height));
  std::string e;
  {
    const std::lock_guard<std::mutex> hold(engine::EngineLock());
    instance->session_.host().UsePool(engine::LeaseSharedPool());
    e = instance->session_.Start(catalog.effectPath);
  }
  if (!e.empty()) {
    *error = e;
    return nullptr;  // the instance's destructor takes the engine lock itself
  }
  return instance;
}

Instance::Instance(uint32_t width, uint32_t height)
    : catalog_(TheCatalog()),
      width_(static_cast<int32_t>(width)),
      height_(static_cast<int32_t>(height)),
      session_(1),
      input_(width_, height_),
      output_(width_, height_) {
  const size_t n = catalog_.params.size();
  units_.resize(n);
  choices_.resize(n);
  sent_.resize(n);
  textBuffer_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    units_[i] = catalog_.params[i].defaultUnit;
    choices_[i] = catalog_.params[i].defaultChoice;
  }
}

Instance::~Instance() {
  const std::lock_guard<std::mutex> hold(engine::EngineLock());
  for (const std::string& fault : session_.Stop()) Warn("the host saw: " + fault);
}

void Instance::SetParameter(int index, const void* value) {
  if (index < 0 || static_cast<size_t>(index) >= catalog_.params.size() || value == nullptr) return;
  const Parameter& p = catalog_.params[index];
  std::string refusal;
  {
    const std::lock_guard<std::mutex> hold(valuesLock_);
    if (p.type == ParamTypeDouble) {
      const double v = *static_cast<const double*>(value);
      if (std::isnan(v)) {
        refusal = p.name + ": not a number; kept " + ShortestText(units_[index]);
      } else {
        units_[index] = std::clamp(v, 0.0, 1.0);
      }
    } else {
      const char* text = *static_cast<const char* const*>(value);
      const std::optional<std::string> choice =
          text ? MatchChoice(p, text) : std::optional<std::string>();
      if (text == nullptr || *text == '\0') {
        // Nothing given (ffmpeg passes an empty field so): the choice stays as it is.
      } else if (choice) {
        choices_[index] = *choice;
      } else {
        const std::string nearest = NearestSpelling(text, p.choices);
        refusal = p.name + ": \"" + (text ? text : "") + "\" is not one of " +
                  JoinForMessage(p.choices) +
                  (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)") +
                  "; kept " + choices_[index];
      }
    }
  }
  if (!refusal.empty()) Warn(refusal);
}

void Instance::GetParameter(int index, void* value) {
  if (index < 0 || static_cast<size_t>(index) >= catalog_.params.size() || value == nullptr) return;
  const std::lock_guard<std::mutex> hold(valuesLock_);
  if (catalog_.params[index].type == ParamTypeDouble) {
    *static_cast<double*>(value) = units_[index];
  } else {
    // Stays valid until the next get of this parameter, as frei0r hosts expect.
    textBuffer_[index] = choices_[index];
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
    std::string e = sliced_ ? SlicedLine : Render(in, out);
    if (!e.empty()) {
      PassThrough(in, out);
      Warn(e);
    }
  } catch (const std::exception& e) {
    PassThrough(in, out);
    Warn(std::string("frame not rendered: ") + e.what());
  } catch (...) {
    PassThrough(in, out);
    Warn("frame not rendered");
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

std::string Instance::Render(const uint32_t* in, uint32_t* out) {
  const std::lock_guard<std::mutex> hold(engine::EngineLock());
  PixelPass& pool = session_.host().Pass();
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  engine::RgbaRowsToFrame(reinterpret_cast<const uint8_t*>(in), rowBytes, input_, pool);
  if (std::string e = SendChangedValues(); !e.empty()) return e;
  FrameLayout layout;
  if (std::string e = session_.Render(input_, 0, output_, &layout); !e.empty()) return e;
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

std::string Instance::SendChangedValues() {
  std::vector<std::string> texts(catalog_.params.size());
  {
    const std::lock_guard<std::mutex> hold(valuesLock_);
    for (size_t i = 0; i < catalog_.params.size(); ++i) {
      const Parameter& p = catalog_.params[i];
      if (p.axis == Axis::Y) continue;  // sent with its X
      if (p.axis == Axis::X) {
        texts[i] = FixedText(PointFromUnit(units_[i], width_)) + "," +
                   FixedText(PointFromUnit(units_[i + 1], height_));
      } else if (p.type == ParamTypeDouble) {
        texts[i] = FixedText(SliderFromUnit(p.range, units_[i]));
      } else {
        texts[i] = choices_[i];
      }
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty() || texts[i] == sent_[i]) continue;
    if (std::string e = session_.Set(catalog_.params[i].control, texts[i]); !e.empty()) return e;
    sent_[i] = texts[i];
  }
  return {};
}

void Instance::PassThrough(const uint32_t* in, uint32_t* out) const {
  if (in != out) std::memmove(out, in, static_cast<size_t>(width_) * height_ * 4);
}

void Instance::Warn(const std::string& line) {
  const std::lock_guard<std::mutex> hold(warnLock_);
  if (warned_.size() >= MaxWarnings || !warned_.insert(line).second) return;
  std::fprintf(stderr, "vizorel: %s\n", line.c_str());
}

}  // namespace kvhost::frei0r
