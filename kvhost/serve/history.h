// The editor's undo and redo: one history of the setup as it was before each change, kept by the
// server so that every tab undoes the same thing. Bounded in entries and in the keys they hold
// (a tracked Center is a key on every frame), the oldest going first. Knows nothing of what a
// change is beyond its name; the Preview takes and restores the setups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/engine/preset.h"

namespace kvhost::serve {

// Everything a change of the setup can touch.
struct SetupSnapshot {
  engine::Preset preset;      // the keys and values, frames, downsample, threads, pixel order
  std::vector<int64_t> lost;  // frames where the last track lost its target
};

struct HistoryLimits {
  size_t entries = 100;
  size_t keys = 500000;  // in all the setups kept, undo and redo together
};

class History {
 public:
  explicit History(HistoryLimits limits = {}) : limits_(limits) {}

  // True when a change made as part of `gesture` (a drag: one name per drag and control) belongs
  // to the last change, so that the whole drag is undone at once and nothing need be recorded.
  bool Continues(const std::string& gesture) const;
  // The setup before the change `what`. Whatever was undone can no longer be redone.
  void Record(std::string what, SetupSnapshot before, std::string gesture = {});
  // A gesture that goes on says what it has come to.
  void RenameLast(std::string what) {
    if (!undo_.empty()) undo_.back().what = std::move(what);
  }
  // The setup to restore, the current one `now` kept for redo (or undo); none when there is
  // nothing to go back (or forward) to.
  std::optional<SetupSnapshot> Undo(SetupSnapshot now);
  std::optional<SetupSnapshot> Redo(SetupSnapshot now);
  // What the next undo or redo would take back or make again; empty when nothing.
  std::string UndoName() const { return undo_.empty() ? std::string() : undo_.back().what; }
  std::string RedoName() const { return redo_.empty() ? std::string() : redo_.back().what; }
  size_t UndoCount() const { return undo_.size(); }

 private:
  struct Entry {
    std::string what;
    SetupSnapshot setup;
    std::string gesture;
    size_t keys = 0;
  };
  static size_t KeysOf(const SetupSnapshot& setup);
  // The newest entry of `from` out, the setup `now` into `to` in its name.
  std::optional<SetupSnapshot> Step(std::deque<Entry>& from, std::deque<Entry>& to,
                                    SetupSnapshot now);
  void Trim();

  HistoryLimits limits_;
  std::deque<Entry> undo_;
  std::deque<Entry> redo_;
  size_t keys_ = 0;
};

}  // namespace kvhost::serve
