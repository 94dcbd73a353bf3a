// What the animation and preset tests share: the effect's controls by kind, as a registry
// lookup would answer, an animation made from --set texts, and one control's value on a frame.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "kvhost/core/controls.h"
#include "kvhost/engine/animation.h"

namespace kvhost::engine {

// The effect's controls by kind, as a registry lookup would answer (names in any spelling).
inline std::optional<ControlKind> LoupeKinds(std::string_view name) {
  const std::string key = SpellingKey(name);
  if (key == "center") return ControlKind::Point;
  if (key == "magnification" || key == "size" || key == "feather" || key == "opacity")
    return ControlKind::Number;
  if (key == "shape" || key == "link" || key == "scaling" || key == "blendingmode")
    return ControlKind::Choice;
  if (key == "resizelayer") return ControlKind::Checkbox;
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
