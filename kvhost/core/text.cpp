// The host's FormatText and CopyText behind their bounds. Owns no state.
#include "kvhost/core/text.h"

#include <cstdio>
#include <cstring>

namespace kvhost {
namespace {

class BoundedWriter {
 public:
  BoundedWriter(char* dest, size_t capacity) : dest_(dest), limit_(capacity - 1) {}
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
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
      char number[16];
      std::snprintf(number, sizeof number, "%d", va_arg(args, int));
      w.Put(number);
      p += p[1] == 'd' ? 1 : 2;
    } else {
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
    if (out.size() >= most) {
      // Never half a UTF-8 sequence: back to the start of the last character, dropping it.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
        out.pop_back();
      if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
      out += "...";
      break;
    }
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

}  // namespace kvhost
