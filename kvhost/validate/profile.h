// The one place where kvhost validate knows a particular plug-in: which settings are worth
// trying. A profile only chooses cases; what a case must show is read from the plug-in itself
// (plugin_facts.h). A plug-in without a profile of its own is run with the generic one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/validate/plugin_facts.h"

namespace kvhost::validate {

// One control set by its registered name: a popup's or a checkbox's value, a slider's value in
// whole units, a point's x and y in whole pixels.
struct Setting {
  const char* control;
  int32_t value;
  int32_t y = 0;
};

// One alternative of a sweep axis, named as the cases that use it are.
struct SweepChoice {
  const char* label;
  std::vector<Setting> settings;
};

struct ValidationProfile {
  const char* name;
  const char* matchName;  // the registration record's match name it is written for
  // Over the registered defaults (points as per cent of the layer) in every fixed case.
  std::vector<Setting> base;
  // The life cycle's second control refresh.
  std::vector<Setting> refresh;
  // Over `base` in every swept frame, then one choice of each axis: every combination is swept,
  // the first axis outermost.
  std::vector<Setting> frame;
  std::vector<std::vector<SweepChoice>> axes;
  // Random slider values stay at or below this value 70 % of the time (the slider's own maximum
  // for a slider not named here), so most lenses stay cheap to render.
  std::vector<Setting> smallRanges;
  // Settings whose render depends on the order in which the pixels are visited: such renders
  // are not compared between thread counts.
  std::vector<Setting> orderDependent;
};

// The profile written for the plug-in's match name, or the generic one.
const ValidationProfile& ProfileFor(const PluginFacts& facts);

// "" or one line naming a control the profile sets that the plug-in did not register.
std::string CheckProfile(const ValidationProfile& profile, const PluginFacts& facts);

// One line for the run's log.
std::string DescribeProfile(const ValidationProfile& profile);

}  // namespace kvhost::validate
