// The preset reader's thread, the Center track's checks, and the time-to-frame rule.
#include "kvhost/obs/preset_follow.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "kvhost/engine/preset.h"

namespace kvhost::obs {

FollowedPreset ReadPresetToFollow(const std::string& path, const engine::KindLookup& lookup,
                                  const ControlRegistry& controls, const std::string& point) {
  FollowedPreset out;
  out.path = path;
  engine::Preset preset(lookup);
  if (std::string e = engine::LoadPreset(path, preset); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  const engine::Animation& animation = preset.animation;
  const engine::Track* track = animation.FindTrack(point);
  if (track == nullptr) {
    out.error = path + ": has no " + point + " keys to follow";
    return out;
  }
  // The values as the render will set them, so that a bad one is this file's error now rather
  // than a frame left unrendered later.
  ControlRegistry trial = controls;
  for (const engine::Key& k : track->keys) {
    if (std::string e = trial.Set(point, k.value); !e.empty()) {
      out.error =
          path + ": " + point + (k.frame ? " on frame " + std::to_string(*k.frame) : "") + ": " + e;
      return out;
    }
  }
  // The render takes Center alone from the preset, so the other tracks are not kept.
  auto followed = std::make_shared<engine::Animation>(std::move(preset.animation));
  const engine::Track* kept = std::as_const(*followed).FindTrack(point);
  std::vector<std::string> others;
  for (const engine::Track& t : followed->Tracks())
    if (&t != kept) others.push_back(t.name);
  for (const std::string& name : others) followed->Remove(name);
  out.animation = std::move(followed);
  return out;
}

PresetLoader::PresetLoader(ReadFn read, ReportFn report)
    : read_(std::move(read)), report_(std::move(report)), thread_([this] { Run(); }) {}

PresetLoader::~PresetLoader() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PresetLoader::Want(const std::string& path) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // The same path again is read again only when it failed: the file may have been mended.
    const bool failed = current_ && !current_->error.empty();
    if (wantedCount_ != 0 && path == wanted_ && !failed) return;
    wanted_ = path;
    ++wantedCount_;
    if (path.empty()) {
      current_ = nullptr;
      readCount_ = wantedCount_;
    }
  }
  changed_.notify_all();
}

std::shared_ptr<const FollowedPreset> PresetLoader::Current() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

void PresetLoader::WaitUntilRead() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return readCount_ == wantedCount_; });
}

void PresetLoader::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return stopping_ || readCount_ != wantedCount_; });
    if (stopping_) return;
    const uint64_t request = wantedCount_;
    const std::string path = wanted_;
    hold.unlock();
    FollowedPreset read;
    try {
      read = read_(path);
    } catch (const std::exception& e) {
      read = {path, nullptr, path + ": " + e.what()};
    }
    if (read.error.empty() && !read.animation) read.error = path + ": not read";
    try {
      if (!read.error.empty() && report_) report_(read.error);
    } catch (const std::exception&) {
      // The line is lost; the read still counts.
    }
    hold.lock();
    if (request != wantedCount_) continue;  // asked for another since: that one is read next
    current_ = std::make_shared<const FollowedPreset>(std::move(read));
    readCount_ = request;
    changed_.notify_all();
  }
}

int64_t PresetFrameAt(double seconds, double rate, SourceTime time) {
  const double at = seconds * rate;
  if (!std::isfinite(at) || at <= 0) return 0;
  // A millionth of a frame absorbs the binary error of a time in milliseconds times a rate.
  double frame = std::floor(at + 1e-6);
  if (time == SourceTime::FrameEnd) frame = std::ceil(at - 1e-6) - 1;
  if (time == SourceTime::NextFrameEnd) frame = std::ceil(at - 1e-6) - 2;
  return static_cast<int64_t>(std::clamp(frame, 0.0, double(engine::MaxFrameNumber)));
}

}  // namespace kvhost::obs
