// Smoothing, the Center and Opacity keys and the CSV files of a track.
#include "kvhost/track/track_keys.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>

#include "kvhost/core/binary_format.h"
#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"
#include "kvhost/media/sequence.h"

namespace kvhost::track {

namespace {

// 64 MiB, compared with the file's size before a line is read, so that an oversized file is
// refused without being loaded.
constexpr std::uintmax_t MaxCsvBytes = 64u << 20;

// Center is a 16.16 fixed-point pair: -32768 up to just under 32768.
constexpr double CenterLowest = -32768, CenterBeyond = 32768;

// Equal but for ASCII case. The sizes are compared first because this form of std::equal reads as
// many characters of `b` as `a` has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// Trims before parsing. The call must stay qualified: a bare ParseNumber would find this overload
// again and recurse without end.
bool ParseNumber(std::string_view s, double& v) { return kvhost::ParseNumber(Trim(s), v); }

// Splits at each comma, with no quoting. An empty line still gives one empty field and "1,2,"
// gives three, so callers may read field 0 unchecked. The views point into the caller's line and
// last only while it is unchanged.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = line.find(',', from);
    out.push_back(Trim(line.substr(from, comma == std::string_view::npos ? comma : comma - from)));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

}  // namespace

// to_chars writes a point whatever the locale, so a decimal comma can never split a CSV field or a
// key's x,y pair. 12.5 goes "12.500" to "12.5", 3 goes "3.000" to "3.", then "3". A number too
// long for the buffer gives an empty string.
std::string FormatCoordinate(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  std::string s(buf, ec == std::errc() ? end : buf);
  while (s.find('.') != std::string::npos && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A small negative rounds to zero but keeps its sign: -0.0001 is written "-0.000" and stripped
  // to "-0".
  if (s == "-0") s = "0";
  return s;
}

std::vector<TrackedFrame> ShapeTrack(const std::vector<TrackedFrame>& frames,
                                     const TrackShape& shape) {
  std::vector<TrackedFrame> out = frames;
  const ptrdiff_t n = static_cast<ptrdiff_t>(frames.size());
  // An even `smooth` acts as the next odd one: 4 and 5 both give 2 frames on either side. Zero and
  // below count as 1, no smoothing.
  const ptrdiff_t half = std::max<int32_t>(shape.smooth, 1) / 2;
  for (ptrdiff_t i = 0; i < n; ++i) {
    // The same reach on both sides keeps the average centred. Five frames with half 2 get reaches
    // 0, 1, 2, 1, 0. Neighbours are counted by place in the list, not by frame number.
    const ptrdiff_t reach = std::min({half, i, n - 1 - i});
    double x = 0, y = 0;
    for (ptrdiff_t k = i - reach; k <= i + reach; ++k) {
      // Sums come from `frames`, not `out`, or positions already smoothed would be averaged again.
      x += frames[static_cast<size_t>(k)].x;
      y += frames[static_cast<size_t>(k)].y;
    }
    out[static_cast<size_t>(i)].x = x / static_cast<double>(2 * reach + 1) + shape.offsetX;
    out[static_cast<size_t>(i)].y = y / static_cast<double>(2 * reach + 1) + shape.offsetY;
  }
  return out;
}

std::optional<Outside> ParseOutside(std::string_view text) {
  if (text == "hold") return Outside::Hold;
  if (text == "off") return Outside::Off;
  return std::nullopt;
}

// Rounding can also bring a value in: -32768.0004 is written as -32768 and passes. NaN fails both
// comparisons and is refused.
bool CenterTakes(double v) {
  // As written: three decimals, so 32767.9996 becomes 32768 and is refused.
  const double written = std::round(v * 1000) / 1000;
  return written >= CenterLowest && written < CenterBeyond;
}

engine::KindLookup TrackControlKinds() {
  return [](std::string_view name) -> std::optional<engine::ControlKind> {
    if (SameName(name, CenterControl)) return engine::ControlKind::Point;
    if (SameName(name, OpacityControl)) return engine::ControlKind::Number;
    return engine::ControlKind::Choice;
  };
}

// Takes the first and last entries as the ends of the range, so frames must be in ascending order.
std::string PutTrackInPreset(const std::vector<TrackedFrame>& frames, engine::Preset& preset,
                             Outside outside) {
  if (frames.empty()) return "the track holds no frame";
  // The keys are gathered apart from the preset, so a refused position or key returns with the
  // preset as it was.
  engine::Animation keys(preset.animation.Lookup());
  for (const TrackedFrame& f : frames) {
    if (!CenterTakes(f.x) || !CenterTakes(f.y))
      return "frame " + std::to_string(f.frame) + ": " + FormatCoordinate(f.x) + "," +
             FormatCoordinate(f.y) + " is beyond what Center takes (-32768 to 32767.999)";
    engine::Key key{f.frame, FormatCoordinate(f.x) + "," + FormatCoordinate(f.y), std::nullopt};
    if (std::string e = keys.AddKey(CenterControl, key); !e.empty()) return e;
  }
  preset.animation.OverrideWith(keys);
  if (outside == Outside::Hold) return {};
  return SwitchOffOutside(preset.animation, frames.front().frame, frames.back().frame,
                          OpacityControl, FullOpacity);
}

// For frames 10 to 20 this writes 0 at 9, the values in force at 10 and 20, any keys between them,
// and 0 at 21. The keys at 9 and 20 hold, so that Opacity jumps at the edges instead of ramping.
std::string SwitchOffOutside(engine::Animation& animation, int64_t first, int64_t last,
                             const std::string& opacity, const std::string& inForce) {
  if (first > last) return "the track holds no frame";
  // Points into `animation`, which therefore must not change until the last use of `had`.
  const engine::Track* had = std::as_const(animation).FindTrack(opacity);
  const std::string name = had ? had->name : opacity;
  // The edge frames need keys of their own even where the animation has none, so their values are
  // asked for by frame.
  auto valueAt = [&](int64_t frame) {
    if (had)
      for (const engine::ControlValue& v : animation.ValuesAt(frame))
        if (SameName(v.name, name)) return v.value;
    return inForce;
  };
  // The ease on the way out of `frame`: that of the key it falls after, when it had keys.
  auto easeFrom = [&](int64_t frame) -> std::optional<engine::Ease> {
    // The last key at or before `frame` wins, which relies on ascending keys: with keys at 5 and
    // 15, frame 10 takes the ease of 5. Only the first key is tested for a frame number, so the
    // others must have one if it does.
    std::optional<engine::Ease> ease;
    if (had && had->keys.front().frame)
      for (const engine::Key& k : had->keys)
        if (*k.frame <= frame) ease = k.ease;
    return ease;
  };
  engine::Animation keys(animation.Lookup());
  auto put = [&](int64_t frame, const std::string& value, std::optional<engine::Ease> ease) {
    return keys.PutKey(name, engine::Key{frame, value, ease});
  };
  std::string e;
  // A range starting at frame 0 has no frame before it to switch off.
  if (first > 0) e = put(first - 1, "0", engine::Ease::Hold);
  // With a single frame the next key is the 0 after it, so this one must hold; the separate key
  // for `last` is then skipped.
  if (e.empty())
    e = put(first, valueAt(first), first == last ? engine::Ease::Hold : easeFrom(first));
  // Strictly inside the range, since both edges get their keys separately.
  if (had && had->keys.front().frame)
    for (const engine::Key& k : had->keys)
      if (e.empty() && *k.frame > first && *k.frame < last) e = put(*k.frame, k.value, k.ease);
  if (e.empty() && last > first) e = put(last, valueAt(last), engine::Ease::Hold);
  if (e.empty() && last < engine::MaxFrameNumber) e = put(last + 1, "0", std::nullopt);
  if (!e.empty()) return e;
  animation.OverrideWith(keys);
  return {};
}

// Positions and confidence are rounded to three decimals, and `held` is not written, so a track
// read back may differ slightly and has no held marks.
std::string WriteTrackCsv(const std::string& path, const std::vector<TrackedFrame>& frames) {
  std::string text = "frame,x,y,confidence\n";
  for (const TrackedFrame& f : frames)
    text += std::to_string(f.frame) + ',' + FormatCoordinate(f.x) + ',' + FormatCoordinate(f.y) +
            ',' + FormatCoordinate(f.confidence) + '\n';
  return WriteWholeFile(path, text, "the track");
}

// Lines are gathered in `read` and moved out at the end, so on any error the caller's `frames`
// stay untouched.
std::string ReadTrackCsv(const std::string& path, std::vector<TrackedFrame>& frames) {
  std::error_code ec;
  // Looked at before it is opened: a FIFO or a device would be waited on.
  if (std::string e = CheckRegularFile(path); !e.empty()) return e;
  // If the size cannot be had, file_size returns the largest value of its type, so that file is
  // refused here too.
  if (std::filesystem::file_size(path, ec) > MaxCsvBytes) return path + ": too large for a track";
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot be read";
  std::vector<TrackedFrame> read;
  std::string line;
  bool firstLine = true;
  // Blank lines are skipped but still counted, so the number in a message matches the file.
  for (int64_t number = 1; std::getline(in, line); ++number) {
    const std::string where = path + " line " + std::to_string(number) + ": ";
    if (Trim(line).empty()) continue;
    const std::vector<std::string_view> fields = Fields(line);
    double frame = 0;
    // The first line that is not blank is a header if its first field is no number; otherwise it
    // is read as data.
    const bool header = firstLine && !ParseNumber(fields[0], frame);
    firstLine = false;
    if (header) continue;
    if (fields.size() < 3 || fields.size() > 4)
      return where + "expected frame,x,y or frame,x,y,confidence";
    TrackedFrame f;
    double x = 0, y = 0, confidence = 1;
    // "12.0" passes, 12.5 does not. The upper bound also stops infinity, and must come before the
    // cast to int64_t, which is undefined for values out of range.
    if (!ParseNumber(fields[0], frame) || frame != std::floor(frame) || frame < 0 ||
        frame > static_cast<double>(media::MaxFrameNumber))
      return where + "the frame must be a whole number from 0";
    if (!ParseNumber(fields[1], x) || !ParseNumber(fields[2], y))
      return where + "x and y must be numbers";
    // The offset is added after reading and can push a position out again, so PutTrackInPreset
    // repeats this check.
    if (!CenterTakes(x) || !CenterTakes(y))
      return where + "x and y must be within what Center takes, -32768 to 32767.999";
    if (fields.size() == 4 &&
        (!ParseNumber(fields[3], confidence) || confidence < 0 || confidence > 1))
      return where + "the confidence must be a number from 0 to 1";
    f.frame = static_cast<int64_t>(frame);
    f.x = x;
    f.y = y;
    f.confidence = confidence;
    // Repeats are refused as well as steps back; gaps are allowed, so 3 then 5 is accepted.
    if (!read.empty() && f.frame <= read.back().frame)
      return where + "frame " + std::to_string(f.frame) + " does not follow frame " +
             std::to_string(read.back().frame);
    if (read.size() >= media::MaxFrameCount) return where + "too many frames";
    read.push_back(f);
  }
  if (read.empty()) return path + ": no frame in the track";
  frames = std::move(read);
  return {};
}

}  // namespace kvhost::track
