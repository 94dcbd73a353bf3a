// Presets as the command line and the page read them: any bytes in, one line or a setup out.
// A setup that reads is written again and must read back to the same text, and its values on a
// few frames must come out whatever its keys hold.
#include <cctype>
#include <string>
#include <string_view>

#include "kvhost/engine/preset.h"

namespace {

// The effect's controls by kind, as its registry would answer (case-insensitive).
std::optional<kvhost::engine::ControlKind> LoupeKinds(std::string_view name) {
  using kvhost::engine::ControlKind;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "center") return ControlKind::Point;
  if (lower == "magnification" || lower == "size" || lower == "feather" || lower == "opacity")
    return ControlKind::Number;
  if (lower == "shape" || lower == "link" || lower == "scaling" || lower == "blending mode")
    return ControlKind::Choice;
  if (lower == "resize layer") return ControlKind::Checkbox;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvhost::engine::Preset preset(LoupeKinds);
  const std::string e = kvhost::engine::ParsePreset(text, preset);
  if (!e.empty()) {
    if (e.find('\n') != std::string::npos) __builtin_trap();  // one line, always
    return 0;
  }
  for (int64_t frame : {int64_t{0}, int64_t{7}, int64_t{999999999}})
    (void)preset.animation.ValuesAt(frame);
  const std::string written = kvhost::engine::PresetText(preset);
  kvhost::engine::Preset again(LoupeKinds);
  if (!kvhost::engine::ParsePreset(written, again).empty()) __builtin_trap();
  if (kvhost::engine::PresetText(again) != written) __builtin_trap();
  return 0;
}
