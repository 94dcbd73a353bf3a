// The one place where kvhost validate knows a particular plug-in: which settings are worth
// trying. A profile only chooses cases; what a case must show is read from the plug-in itself
// (plugin_facts.h). A plug-in without a profile of its own is run with the generic one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/core/pixel_order.h"
#include "kvhost/validate/plugin_facts.h"

namespace kvhost::validate {

// One control set by its registered name (kvhost/core/pixel_order.h).
using Setting = ControlSetting;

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
};

// The profile written for the plug-in's match name, or the generic one.
const ValidationProfile& ProfileFor(const PluginFacts& facts);

// "" or one line naming a control the profile sets, or one of the settings the plug-in's render
// is known to depend on the visit order under (OrderDependentSettings), that the plug-in did not
// register.
std::string CheckProfile(const ValidationProfile& profile,
                         const std::vector<Setting>& orderDependent, const PluginFacts& facts);

// One line for the run's log: the profile, and the settings whose renders are not compared
// across threads.
std::string DescribeProfile(const ValidationProfile& profile,
                            const std::vector<Setting>& orderDependent);

}  // namespace kvhost::validate
