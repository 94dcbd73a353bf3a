// A loupe: the session's setup calls, and a frame from the caller's samples through the engine
// and back.
#include "kvhost/python/loupe.h"

#include <chrono>

#include "kvhost/engine/preset.h"

namespace kvhost::python {

// Owns one engine session and runs setup changes and frames through it one at a time. Create hands
// out a loupe only once the session has started, so the other methods use session_ without a null
// check; they hold lock_ from start to end. Setup changes to keys and easing edit a copy of the
// animation and hand it back whole. Render leaves its converted input in input_, which
// TimeEngineAlone then renders again, so a timing needs an earlier Render.
std::unique_ptr<Loupe> Loupe::Create(const std::string& pluginPath, int32_t threads,
                                     std::string* error) {
  std::unique_ptr<Loupe> loupe(new Loupe);
  loupe->session_ = std::make_unique<engine::Session>(threads);
  if (std::string e = loupe->session_->Start(pluginPath); !e.empty()) {
    *error = e;
    loupe->session_->Stop();
    return nullptr;
  }
  return loupe;
}

Loupe::~Loupe() {
  session_->Stop();
  session_.reset();
}

std::string Loupe::Set(const std::string& control, const std::string& value) {
  const std::lock_guard<std::mutex> hold(lock_);
  return session_->Set(control, value);
}

std::string Loupe::SetKeys(const std::string& control, const std::vector<KeyValue>& keys) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The control's old keys are removed from this copy only, so an early return for a bad frame,
  // ease or key leaves the session's animation as it was. An empty `keys` just removes the
  // control's keys.
  engine::Animation animation = session_->GetAnimation();
  animation.Remove(control);
  for (const KeyValue& k : keys) {
    if (k.frame < 0 || k.frame > engine::MaxFrameNumber)
      return "a key's frame must be a whole number from 0 to " +
             std::to_string(engine::MaxFrameNumber) + ", not " + std::to_string(k.frame);
    // Without an ease of its own the key keeps nullopt, which leaves the choice to the setup's
    // default.
    engine::Key key{k.frame, k.value, std::nullopt};
    if (!k.ease.empty()) {
      key.ease = engine::ParseEase(k.ease);
      if (!key.ease) return "unknown ease \"" + k.ease + "\"; use linear, in, out, inout or hold";
    }
    if (std::string e = animation.AddKey(control, key); !e.empty()) return e;
  }
  // Checking the keys against the controls sends the effect nothing.
  return session_->SetAnimation(std::move(animation));
}

void Loupe::Unset(const std::string& control) {
  const std::lock_guard<std::mutex> hold(lock_);
  session_->Unset(control);
}

std::string Loupe::SetDefaultEase(const std::string& ease) {
  const std::lock_guard<std::mutex> hold(lock_);
  const std::optional<engine::Ease> parsed = engine::ParseEase(ease);
  if (!parsed) return "unknown ease \"" + ease + "\"; use linear, in, out, inout or hold";
  engine::Animation animation = session_->GetAnimation();
  animation.SetDefaultEase(*parsed);
  return session_->SetAnimation(std::move(animation));
}

std::string Loupe::ApplyPreset(const std::string& path) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The file is read into a separate preset first, so one that fails to load never reaches the
  // session.
  engine::Preset preset(session_->Lookup());
  if (std::string e = engine::LoadPreset(path, preset); !e.empty()) return e;
  return session_->Apply(preset);
}

std::string Loupe::SavePreset(const std::string& path) {
  const std::lock_guard<std::mutex> hold(lock_);
  engine::Preset preset(session_->Lookup());
  preset.animation = session_->GetAnimation();
  // Downsampling that does not reduce and the Auto pixel order are left out of the preset; only
  // choices that differ from these are written.
  if (session_->GetDownsample().Reduces())
    preset.downsample = engine::DownsampleText(session_->GetDownsample());
  if (session_->GetPixelOrder() != PixelOrder::Auto)
    preset.pixelOrder = PixelOrderName(session_->GetPixelOrder());
  return engine::SavePreset(path, preset);
}

void Loupe::SetThreads(int32_t threads) {
  const std::lock_guard<std::mutex> hold(lock_);
  session_->SetThreads(threads);
}

int32_t Loupe::Threads() {
  const std::lock_guard<std::mutex> hold(lock_);
  // Asks the session's pool for its count and does not remember the number given to SetThreads.
  return session_->host().Pass().Threads();
}

std::vector<std::string> Loupe::RenderArguments() {
  const std::lock_guard<std::mutex> hold(lock_);
  return session_->RenderArguments();
}

std::string Loupe::Render(const SampleArray& in, int64_t index, const MakeOutput& makeOutput,
                          FrameLayout& layout) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (std::string e = engine::CheckFrameSize(in.width, in.height); !e.empty())
    return "cannot take a picture of " + e;
  // The input frame is reallocated only when the size changes, so a run of equally sized pictures
  // reuses one buffer.
  if (input_.Width() != in.width || input_.Height() != in.height)
    input_ = engine::Frame(in.width, in.height);
  PixelPass& pool = session_->host().Pass();
  ArrayToFrame(in, input_, pool);
  {
    if (std::string e = session_->Render(input_, index, output_, &layout); !e.empty()) return e;
  }
  SampleArray out;
  // The output can be made only now, since its size comes from the layout the engine has just
  // filled in. The callback runs with lock_ held, so it must not call back into this loupe: the
  // mutex is not recursive.
  if (std::string e = makeOutput(layout, out); !e.empty()) return e;
  // A reduced render is not the input pixel for pixel; an 8-bit input's samples are the bytes.
  KeptSamples kept;
  // An 8-bit frame has 256 levels, too few to bring a 16-bit or float sample back exactly, so
  // untouched pixels are taken from `in` itself. The origin places the input within a possibly
  // larger output. `kept` points at `in` and input_, so both must stay unchanged until
  // FrameToArray returns.
  if (in.type != SampleType::U8 && !session_->GetDownsample().Reduces())
    kept = KeptSamples{&in, &input_, layout.originX, layout.originY};
  FrameToArray(output_, kept, out, pool);
  return {};
}

std::vector<double> Loupe::TimeEngineAlone(int64_t index, int32_t repeats) {
  const std::lock_guard<std::mutex> hold(lock_);
  std::vector<double> seconds;
  if (input_.Empty()) return seconds;
  for (int32_t i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    {
      // A failed render ends the loop, so the result can hold fewer than `repeats` times; the
      // caller should divide by its size.
      if (!session_->Render(input_, index, output_).empty()) break;
    }
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

}  // namespace kvhost::python
