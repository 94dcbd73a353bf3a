// Bounded text services of the host: the printf directives effects use and plain copies, never
// writing past the destination's capacity. Knows nothing of which destination is which. And
// kvhost's one home for small text work: the one way its lines show text that came from
// outside, white space and trimming, ASCII lower case, shell quoting, numbers and pairs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvhost {

// Formats into dest (capacity bytes, terminating zero included). Directives: %s, %d, %ld, %%.
// "%ld" takes a 32-bit int on every build, as the effect passes 32-bit values; any other
// directive is copied as it stands and consumes no argument. A cut never splits a UTF-8
// sequence. Returns 0, or 1 when the text was cut.
int32_t FormatBounded(char* dest, size_t capacity, const char* format, va_list args) noexcept;

// Copies text into dest, bounded like FormatBounded. Returns 0, or 1 when the text was cut.
int32_t CopyBounded(char* dest, size_t capacity, const char* text) noexcept;

// `text` as one line may show it: control characters as \n, \t or \xNN and a backslash as
// \\, cut to `most` bytes with "..." after, so that a name or value from outside never
// breaks a line or fills a screen.
std::string PrintableText(std::string_view text, size_t most = 300);

// White space wherever kvhost trims: space, tab, line feed, carriage return, vertical tab and
// form feed, whatever the locale.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// `text` without white space at either end.
std::string_view Trim(std::string_view text);

// A-Z to a-z, every other byte as it is: names and extensions compare so on every locale.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);

// `text` as one word of a POSIX shell line, always in single quotes (a quote inside as '\'').
std::string ShellQuoted(std::string_view text);
// The same, left bare when it is made only of letters, digits and -_./,:=+ and so means the same
// unquoted, for a line a person reads.
std::string ShellWord(std::string_view word);

// A finite decimal number making up the whole text, a leading + allowed ("12.5", "-3", "1e3").
bool ParseNumber(std::string_view text, double& value);
// A whole number making up the whole text ("-12"; no + and no white space).
bool ParseWhole(std::string_view text, int64_t& value);
// "A<separator>B", split at the first separator, each side a ParseNumber: "640,360", "64x48".
bool ParsePair(std::string_view text, char separator, double& a, double& b);
// The same, each side a whole number from 1 to `most`: "1920x1080".
bool ParseSizePair(std::string_view text, char separator, int64_t most, int32_t& a, int32_t& b);
// A frame rate as people and ffprobe write it: "25", "30000/1001", or "29.97", kept exact as
// 2997/100. Both terms from 1 to `most` (at most 10^15); false for anything else ("0/0",
// "24fps").
bool ParseFrameRate(std::string_view text, int64_t most, int64_t& num, int64_t& den);

}  // namespace kvhost
