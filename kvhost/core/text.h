// Bounded text services of the host: the printf directives effects use and plain copies, never
// writing past the destination's capacity. Knows nothing of which destination is which. And
// the one way kvhost's lines show text that came from outside.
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

}  // namespace kvhost
