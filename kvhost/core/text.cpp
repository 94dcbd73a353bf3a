// The host's FormatText and CopyText behind their bounds, and the small text helpers. Owns no
// state.
#include "kvhost/core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kvhost {
namespace {

// Appends bytes to a caller's buffer and keeps the last byte free for the terminator. The capacity
// must be at least 1, since 0 would wrap the limit round to a huge value; FormatBounded and
// CopyBounded both turn 0 away first. Finish must come last, as nothing is terminated before it.
class BoundedWriter {
 public:
  BoundedWriter(char* dest, size_t capacity) : dest_(dest), limit_(capacity - 1) {}
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // The cut is recorded only when a further byte arrives, so text of exactly capacity - 1
      // bytes counts as whole.
      if (used_ == limit_) {
        cut_ = true;
        return;
      }
      dest_[used_++] = s[i];
    }
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  int32_t Finish() {
    // Drop a UTF-8 sequence the cut left incomplete.
    if (cut_) {
      // Steps back over continuation bytes to the last lead byte and compares the length it
      // announces with the bytes stored. With capacity 3, "a" and a three-byte character store "a"
      // and one lead byte; 1 is less than 3, so used_ falls back to 1 and the result is "a".
      size_t start = used_;
      while (start > 0 && (static_cast<unsigned char>(dest_[start - 1]) & 0xC0) == 0x80) --start;
      if (start > 0) {
        const auto lead = static_cast<unsigned char>(dest_[start - 1]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > 1 && used_ - (start - 1) < need) used_ = start - 1;
      }
    }
    dest_[used_] = '\0';
    return cut_ ? 1 : 0;
  }

 private:
  char* dest_;
  size_t limit_;
  size_t used_ = 0;
  bool cut_ = false;
};

}  // namespace

int32_t FormatBounded(char* dest, size_t capacity, const char* format, va_list args) noexcept {
  if (dest == nullptr || capacity == 0) return 1;
  BoundedWriter w(dest, capacity);
  // A null format gives an empty string and counts as uncut.
  if (format == nullptr) return w.Finish();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      w.Put(p, 1);
      continue;
    }
    if (p[1] == '%') {
      w.Put("%", 1);
      ++p;
    } else if (p[1] == 's') {
      const char* s = va_arg(args, const char*);
      w.Put(s != nullptr ? s : "(null)");
      ++p;
    } else if (p[1] == 'd' || (p[1] == 'l' && p[2] == 'd')) {
      // The longest value, "-2147483648", takes 12 bytes with its terminator.
      char number[16];
      std::snprintf(number, sizeof number, "%d", va_arg(args, int));
      w.Put(number);
      // Skips the directive's letters except the last step, which the loop's own ++p makes.
      p += p[1] == 'd' ? 1 : 2;
    } else {
      // Only the percent sign is written here; the characters after it pass through the loop as
      // plain text, so "%5d" comes out unchanged and a lone % at the end does not run past the
      // terminator.
      w.Put(p, 1);
    }
  }
  return w.Finish();
}

int32_t CopyBounded(char* dest, size_t capacity, const char* text) noexcept {
  if (dest == nullptr || capacity == 0) return 1;
  BoundedWriter w(dest, capacity);
  if (text != nullptr) w.Put(text);
  return w.Finish();
}

std::string PrintableText(std::string_view text, size_t most) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The limit counts escaped output and is tested before each input byte, so a final escape may
    // overshoot it by up to three bytes, with "..." on top.
    if (out.size() >= most) {
      // Never half a UTF-8 sequence: back to the start of the last character, dropping it.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
        out.pop_back();
      if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
      out += "...";
      break;
    }
    // Unsigned, so that bytes of 0x80 and above are not taken for control characters where char is
    // signed.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  return quoted + "'";
}

std::string ShellWord(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-_./,:=+", c) != nullptr;
  };
  bool bare = !word.empty();
  // The zero byte is excluded first because strchr would find it as the set's own terminator. An
  // empty word is not bare either and becomes ''.
  for (char c : word) bare = bare && c != '\0' && plain(c);
  return bare ? std::string(word) : ShellQuoted(word);
}

bool ParseNumber(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", which isfinite rejects. The output may have been
  // changed even when the result is false.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool ParseWhole(std::string_view text, int64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool ParsePair(std::string_view text, char separator, double& a, double& b) {
  const size_t at = text.find(separator);
  return at != std::string_view::npos && ParseNumber(text.substr(0, at), a) &&
         ParseNumber(text.substr(at + 1), b);
}

bool ParseSizePair(std::string_view text, char separator, int64_t most, int32_t& a, int32_t& b) {
  const size_t at = text.find(separator);
  int64_t x = 0, y = 0;
  if (at == std::string_view::npos || !ParseWhole(text.substr(0, at), x) ||
      !ParseWhole(text.substr(at + 1), y) || x < 1 || y < 1 || x > most || y > most)
    return false;
  // The narrowing loses nothing as long as `most` fits in an int32_t. Both outputs stay untouched
  // on failure.
  a = static_cast<int32_t>(x);
  b = static_cast<int32_t>(y);
  return true;
}

bool ParseFrameRate(std::string_view text, int64_t most, int64_t& num, int64_t& den) {
  auto term = [most](std::string_view s, int64_t& v) {
    return !s.empty() && s.front() != '-' && ParseWhole(s, v) && v >= 1 && v <= most;
  };
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    int64_t n = 0, d = 0;
    if (!term(text.substr(0, slash), n) || !term(text.substr(slash + 1), d)) return false;
    // The fraction is kept as written, not reduced.
    num = n;
    den = d;
    return true;
  }
  // A decimal: its digits over the power of ten its places make, trailing zeros dropped.
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view places =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  while (!places.empty() && places.back() == '0') places.remove_suffix(1);
  auto digitsOnly = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  int64_t n = 0, d = 1;
  // A sign or a second point fails digitsOnly.
  if (whole.empty() || !digitsOnly(whole) || !digitsOnly(places) || places.size() > 9 ||
      !ParseWhole(whole, n) || n > most)
    return false;
  for (char c : places) {
    // For "29.97", n goes 29, 299, 2997 while d goes 1, 10, 100. Checking against `most` after
    // each digit keeps the next multiplication within 64 bits.
    n = n * 10 + (c - '0');
    d *= 10;
    if (n > most || d > most) return false;
  }
  if (n < 1) return false;
  num = n;
  den = d;
  return true;
}

}  // namespace kvhost
