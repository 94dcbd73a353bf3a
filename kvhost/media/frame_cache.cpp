// The byte-bounded, least-recently-used store of a clip's decoded frames.
#include "kvhost/media/frame_cache.h"

#include <algorithm>

namespace kvhost::media {

std::shared_ptr<const engine::Frame> FrameCache::Find(FrameKey key) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // Splicing relinks the node without moving it, so the iterator held in index_ stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->frame;
}

bool FrameCache::Contains(FrameKey key) const {
  std::lock_guard lock(mutex_);
  return index_.count(key) != 0;
}

// The answer holds only until another thread inserts, so Insert checks the room again under its
// own lock.
bool FrameCache::HasRoomFor(size_t bytes) const {
  std::lock_guard lock(mutex_);
  return bytes_ + bytes <= budget_;
}

// The caller holds mutex_. With 90 of 100 bytes used and 20 wanted, entries go from the back until
// at most 80 remain.
void FrameCache::DropUntilRoomFor(size_t bytes) {
  while (!order_.empty() && bytes_ + bytes > budget_) {
    bytes_ -= order_.back().bytes;
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

bool FrameCache::Insert(FrameKey key, std::shared_ptr<const engine::Frame> frame, Use use) {
  if (!frame) return false;
  const size_t bytes = BytesOf(*frame);
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(key); found != index_.end()) {
    // A frame already kept is not replaced, and an Ahead insert leaves its place in the order
    // alone.
    if (use == Use::Asked) order_.splice(order_.begin(), order_, found->second);
    return true;
  }
  // Tested before anything is dropped, or an oversized frame would empty the cache and still not
  // fit.
  if (bytes > budget_) return false;
  if (use == Use::Ahead) {
    if (bytes_ + bytes > budget_) return false;
    order_.push_back(Entry{key, std::move(frame), bytes});
    index_[key] = std::prev(order_.end());
  } else {
    DropUntilRoomFor(bytes);
    order_.push_front(Entry{key, std::move(frame), bytes});
    index_[key] = order_.begin();
  }
  bytes_ += bytes;
  return true;
}

std::vector<int64_t> FrameCache::Numbers(int32_t scale) const {
  std::vector<int64_t> numbers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, at] : index_)
      if (key.scale == scale) numbers.push_back(key.number);
  }
  // The map has no order of its own; sorting the local copy needs no lock.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

size_t FrameCache::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void FrameCache::Clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

}  // namespace kvhost::media
