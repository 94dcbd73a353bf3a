// Frame-number patterns and frame lists: parsing, formatting and the existence checks made
// before a sequence render starts. Pure string work apart from looking at the folder.
#include "kvhost/media/sequence.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include "kvhost/core/text.h"

namespace fs = std::filesystem;

namespace kvhost::media {

namespace {

// Digits only, no sign, no overflow past MaxFrameNumber.
bool ParseNumber(std::string_view s, int64_t& value) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// A number of a --frames item: digits only, no sign. One past the largest frame number stands
// for any larger one, so that the caller can name the limit.
bool ParseListNumber(std::string_view s, int64_t& value) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // A string of zeros has no such digit, so the search gives npos and min turns that into the
  // length: "000" leaves nothing to add up and the value is 0.
  const size_t first = std::min(s.find_first_not_of('0'), s.size());
  // Leading zeros are not counted. Ten digits reach at most 9999999999, so the sum below cannot
  // overflow int64_t.
  if (s.size() - first > 10) {
    value = MaxFrameNumber + 1;
    return true;
  }
  value = 0;
  for (char c : s.substr(first)) value = value * 10 + (c - '0');
  value = std::min(value, MaxFrameNumber + 1);
  return true;
}

}  // namespace

// Splits the pattern at its single field: literal text goes to prefix_ until the field is met,
// then to suffix_. "a%%_%04d.exr" gives prefix "a%_", width 4 and suffix ".exr", from which
// PathOf(7) makes "a%_0007.exr". After an error the members may be half filled, so use them only
// when the returned string is empty.
std::string FramePattern::Parse(std::string_view pattern) {
  text_ = std::string(pattern);
  prefix_.clear();
  suffix_.clear();
  width_ = 0;
  bool found = false;
  std::string* part = &prefix_;
  auto twice = [&] { return "\"" + text_ + "\": more than one frame-number field"; };
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '%') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
        *part += '%';
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
      // A lone % at the end of the pattern lands here too; a literal percent sign must be doubled.
      if (j >= pattern.size() || pattern[j] != 'd')
        return "\"" + text_ + "\": only %d and %0Nd frame fields are understood";
      if (found) return twice();
      std::string_view digits = pattern.substr(i + 1, j - i - 1);
      // Stays 0 for a plain %d, which means no padding. Leading zeros in the width change nothing:
      // %4d and %04d both pad with zeros to four digits.
      int64_t w = 0;
      if (!digits.empty() && (!ParseNumber(digits, w) || w > 12))
        return "\"" + text_ + "\": frame field width must be at most 12";
      width_ = static_cast<int>(w);
      found = true;
      part = &suffix_;
      i = j + 1;
    } else if (c == '#') {
      // A whole run of # is one field, as wide as the run: #### equals %04d, while ##_## counts as
      // two fields and is refused.
      size_t j = i;
      while (j < pattern.size() && pattern[j] == '#') ++j;
      if (found) return twice();
      if (j - i > 12) return "\"" + text_ + "\": frame field width must be at most 12";
      width_ = static_cast<int>(j - i);
      found = true;
      part = &suffix_;
      i = j;
    } else {
      *part += c;
      ++i;
    }
  }
  if (!found) return "\"" + text_ + "\": no frame-number field (%04d or ####)";
  // A slash after the field would mean that the folder changes with the frame. FindFrames relies
  // on one folder for the whole sequence.
  if (suffix_.find('/') != std::string::npos)
    return "\"" + text_ + "\": the frame-number field must be in the file name, not a folder";
  return {};
}

// The width is a minimum, never a cut: with width 4, frame 7 becomes 0007 and frame 12345 stays
// 12345.
std::string FramePattern::PathOf(int64_t frame) const {
  std::string digits = std::to_string(frame);
  if (static_cast<int>(digits.size()) < width_)
    digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  return prefix_ + digits + suffix_;
}

bool IsFramePattern(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '#') return true;
    if (path[i] == '%') {
      if (i + 1 < path.size() && path[i + 1] == '%') {
        // Steps over the second % of an escaped pair, so that it is not taken for the start of a
        // field.
        ++i;
        continue;
      }
      return true;  // malformed fields are reported by Parse
    }
  }
  return false;
}

namespace {

// A --frames item: frames first, first + step, ... up to last.
struct FrameRun {
  // Both ends are inclusive, but last need not be hit: 1-10x4 means 1, 5, 9.
  int64_t first = 0, last = 0, step = 1;
};

// The --frames grammar, told each item in the order given; `take` answers why an item cannot
// be taken, or nothing. Empty on success, else one line naming the list as `what` names it.
template <typename Take>
std::string ForEachFrameRun(std::string_view text, std::string_view what, Take take) {
  const std::string whole = PrintableText(text, 100);
  auto bad = [&](const std::string& item, const std::string& why) {
    return std::string(what) + " \"" + whole + "\": \"" + PrintableText(item, 100) + "\" " + why +
           " (use N, A-B or A-BxSTEP, separated by commas)";
  };
  size_t start = 0;
  // The body runs at least once, so an empty list is refused as one empty item, and so is the end
  // of "1,2,".
  while (true) {
    size_t comma = text.find(',', start);
    const std::string item(Trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (item.empty()) return bad(item, "is empty");
    int64_t first = 0, last = 0, step = 1;
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (!ParseListNumber(item, first)) return bad(item, "is not a frame number");
      last = first;
    } else {
      std::string_view rest = std::string_view(item).substr(dash + 1);
      const size_t x = rest.find('x');
      if (!ParseListNumber(std::string_view(item).substr(0, dash), first) ||
          !ParseListNumber(rest.substr(0, x), last))
        return bad(item, "is not a range");
      // The step is not held to the frame limit below. One larger than the range just leaves the
      // first frame.
      if (x != std::string_view::npos && (!ParseListNumber(rest.substr(x + 1), step) || step < 1))
        return bad(item, "has a bad step (a whole number from 1)");
      if (last < first) return bad(item, "ends before it starts");
    }
    // Checked after parsing because ParseListNumber caps huge values instead of failing, which
    // lets this message name the limit.
    if (first > MaxFrameNumber || last > MaxFrameNumber)
      return bad(item, "goes past the largest frame number, " + std::to_string(MaxFrameNumber));
    if (std::string why = take(FrameRun{first, last, step}); !why.empty()) return bad(item, why);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

}  // namespace

// Keeps the order given and drops repeats after their first appearance: "1-10x4,5,3" gives 1, 5,
// 9, 3.
std::string ParseFrames(std::string_view text, std::vector<int64_t>& frames,
                        std::string_view what) {
  frames.clear();
  std::set<int64_t> seen;
  std::string e = ForEachFrameRun(text, what, [&](const FrameRun& run) {
    // Counted by arithmetic before the run is expanded, so a huge range is refused without filling
    // memory. For 1-10x4 it is 9 / 4 + 1 = 3.
    if ((run.last - run.first) / run.step + 1 + static_cast<int64_t>(frames.size()) >
        static_cast<int64_t>(MaxFrameCount))
      return "makes more than " + std::to_string(MaxFrameCount) + " frames";
    for (int64_t f = run.first; f <= run.last; f += run.step)
      if (seen.insert(f).second) frames.push_back(f);
    return std::string();
  });
  // Items before the bad one have already been added; a failed parse must not leave a partial
  // list.
  if (!e.empty()) frames.clear();
  return e;
}

// A single number gives first equal to last. Both are written as soon as the first item is
// accepted, so they may be set even when a second item makes the call fail.
std::string ParseFrameRange(std::string_view text, int64_t& first, int64_t& last,
                            std::string_view what) {
  int64_t items = 0;
  std::string e = ForEachFrameRun(text, what, [&](const FrameRun& run) {
    if (++items > 1) return std::string("is a second range; give one, FIRST-LAST");
    // A step is harmless when the range holds one frame, so 5-5x3 passes.
    if (run.step != 1 && run.last > run.first)
      return std::string("skips frames; give one range of consecutive frames, FIRST-LAST");
    first = run.first;
    last = run.last;
    return std::string();
  });
  return e;
}

std::string FindFrames(const FramePattern& pattern, std::vector<int64_t>& frames) {
  frames.clear();
  // Any frame number would do here, since Parse keeps the field out of the folder part.
  fs::path folder = fs::path(pattern.PathOf(0)).parent_path();
  const fs::path shown = folder;
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return "\"" + pattern.Text() + "\": folder " + folder.string() + " does not exist";
  // A name is a frame when formatting its digits gives the name back exactly.
  const std::string& prefix = pattern.Prefix();
  // Without a slash, npos + 1 wraps to 0 and the whole prefix is kept.
  const std::string head = prefix.substr(prefix.find_last_of('/') + 1);
  const std::string& tail = pattern.Suffix();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first: it leaves room for at least one digit, stops head and tail from
    // overlapping, and keeps the subtractions from wrapping.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    int64_t n = 0;
    if (!ParseNumber(
            std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size()), n))
      continue;
    // With width 4, "0007" is kept, while "7" and "00007" are not, because PathOf(7) gives "0007".
    // No number can therefore be listed twice.
    if (fs::path(pattern.PathOf(n)).filename().string() == name) frames.push_back(n);
  }
  // A failed increment also ends the loop, so the error must be told apart from a normal end
  // before the list is used.
  if (ec) return "\"" + pattern.Text() + "\": cannot list " + folder.string() + ": " + ec.message();
  // Directory iteration has no specified order.
  std::sort(frames.begin(), frames.end());
  if (frames.empty())
    return "\"" + pattern.Text() + "\": no frames found" +
           (shown.empty() ? std::string() : " in " + shown.string());
  return {};
}

// Stops at the first missing frame in list order. A folder with the frame's name counts as
// missing, and an empty list passes.
std::string CheckFramesExist(const FramePattern& pattern, const std::vector<int64_t>& frames) {
  for (int64_t f : frames) {
    const std::string path = pattern.PathOf(f);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
      return "missing input frame " + std::to_string(f) + ": " + path;
  }
  return {};
}

}  // namespace kvhost::media
