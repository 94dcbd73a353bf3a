// Decoded frames of one clip kept within a byte budget: full-resolution frames and reductions of
// them, each under its frame number and scale. Frames someone asked for are kept hot; frames
// decoded in advance only take room that is free, and are the first to go when room is needed,
// so looking ahead never pushes out what was asked for. Thread-safe; knows nothing of decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kvhost/engine/frame.h"

namespace kvhost::media {

struct FrameKey {
  int64_t number = 0;
  int32_t scale = 1;  // 1: full resolution, else ReduceFrame at 1/scale
  bool operator==(const FrameKey&) const = default;
};

class FrameCache {
 public:
  explicit FrameCache(size_t budgetBytes) : budget_(budgetBytes) {}

  // The frame, now the most recently used; null when it is not kept.
  std::shared_ptr<const engine::Frame> Find(FrameKey key);
  bool Contains(FrameKey key) const;  // leaves the order alone

  enum class Use { Asked, Ahead };
  // Asked: kept as the most recently used, dropping the least recently used to make room.
  // Ahead: kept only in free room, as the first to go. A frame larger than the whole budget is
  // never kept. True when kept (or already there).
  bool Insert(FrameKey key, std::shared_ptr<const engine::Frame> frame, Use use);
  // Whether a frame of `bytes` fits into the free room.
  bool HasRoomFor(size_t bytes) const;

  // Frame numbers kept at `scale`, ascending.
  std::vector<int64_t> Numbers(int32_t scale) const;
  size_t Bytes() const;
  size_t Budget() const { return budget_; }
  void Clear();

  static size_t BytesOf(const engine::Frame& frame) { return frame.PixelCount() * 4; }

 private:
  struct KeyHash {
    size_t operator()(const FrameKey& k) const {
      return std::hash<int64_t>()(k.number) * 31 + static_cast<size_t>(k.scale);
    }
  };
  struct Entry {
    FrameKey key;
    std::shared_ptr<const engine::Frame> frame;
    size_t bytes;
  };
  using Order = std::list<Entry>;  // front: most recently used

  void DropUntilRoomFor(size_t bytes);

  const size_t budget_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<FrameKey, Order::iterator, KeyHash> index_;
  size_t bytes_ = 0;
};

}  // namespace kvhost::media
