// What the animation and preset tests share: the effect's controls by kind, as a registry
// lookup would answer, an animation made from --set texts, and one control's value on a frame.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>

#include "kvhost/engine/animation.h"

namespace kvhost::engine {

// The effect's controls by kind, as a registry lookup would answer (case-insensitive).
inline std::optional<ControlKind> LoupeKinds(std::string_view name) {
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

inline Animation Make(std::initializer_list<const char*> settings) {
  Animation a(LoupeKinds);
  for (const char* s : settings) EXPECT_EQ(a.AddSetting(s), "") << s;
  return a;
}

inline std::string ValueOf(const Animation& a, const std::string& name, int64_t frame) {
  for (const ControlValue& v : a.ValuesAt(frame))
    if (v.name == name) return v.value;
  return "<unset>";
}

}  // namespace kvhost::engine
