// The bounded undo and redo history of the editor's setup.
#include "kvhost/serve/history.h"

#include <utility>

namespace kvhost::serve {

size_t History::KeysOf(const SetupSnapshot& setup) {
  size_t keys = 0;
  for (const engine::Track& t : setup.preset.animation.Tracks()) keys += t.keys.size();
  return keys + setup.lost.size();
}

bool History::Continues(const std::string& gesture) const {
  return !gesture.empty() && !undo_.empty() && undo_.back().gesture == gesture;
}

void History::Record(std::string what, SetupSnapshot before, std::string gesture) {
  for (const Entry& e : redo_) keys_ -= e.keys;
  redo_.clear();
  Entry entry{std::move(what), std::move(before), std::move(gesture), 0};
  entry.keys = KeysOf(entry.setup);
  keys_ += entry.keys;
  undo_.push_back(std::move(entry));
  Trim();
}

std::optional<SetupSnapshot> History::Step(std::deque<Entry>& from, std::deque<Entry>& to,
                                           SetupSnapshot now) {
  if (from.empty()) return std::nullopt;
  Entry taken = std::move(from.back());
  from.pop_back();
  const size_t keys = KeysOf(now);
  keys_ += keys;
  keys_ -= taken.keys;
  // Taken back or made again, the change is a step of its own: a drag that follows starts anew.
  to.push_back(Entry{taken.what, std::move(now), {}, keys});
  Trim();
  return std::move(taken.setup);
}

std::optional<SetupSnapshot> History::Undo(SetupSnapshot now) {
  return Step(undo_, redo_, std::move(now));
}

std::optional<SetupSnapshot> History::Redo(SetupSnapshot now) {
  return Step(redo_, undo_, std::move(now));
}

void History::Trim() {
  // The oldest undo goes first, then the furthest redo; the newest entry always stays.
  while (undo_.size() + redo_.size() > 1 &&
         (undo_.size() + redo_.size() > limits_.entries || keys_ > limits_.keys)) {
    std::deque<Entry>& from = undo_.size() > 1 || redo_.empty() ? undo_ : redo_;
    keys_ -= from.front().keys;
    from.pop_front();
  }
}

}  // namespace kvhost::serve
