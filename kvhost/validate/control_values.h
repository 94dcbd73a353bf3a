// The control values one case hands the plug-in: a parameter record per registered control
// (id, kind and value set, every other byte 0), indexed by position; entry 0, the input layer,
// is filled per command. Built from the registered defaults, a profile's settings or random
// draws that reach past every range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/records.h"
#include "kvhost/validate/plugin_facts.h"
#include "kvhost/validate/profile.h"
#include "kvhost/validate/random.h"

namespace kvhost::validate {

using Values = std::vector<kv::ParamRecord>;

// The registered defaults, a point's taken as per cent of a layer of that size.
Values DefaultValues(const PluginFacts& facts, int32_t layerWidth, int32_t layerHeight);

// Sets each named control; names the plug-in does not register are skipped (CheckProfile has
// said so already).
void Apply(Values& values, const PluginFacts& facts, const std::vector<Setting>& settings);

// True when any of the settings holds.
bool AnyHolds(const Values& values, const PluginFacts& facts, const std::vector<Setting>& settings);

// Mostly in range, sometimes just outside it, sometimes the extremes of the type: popups first,
// then checkboxes, points and sliders, each in position order.
Values RandomValues(Random& r, const PluginFacts& facts, const ValidationProfile& profile,
                    int32_t layerWidth, int32_t layerHeight);

// "Name=value ..." in position order: popups and checkboxes in decimal, sliders and points in
// hexadecimal 16.16.
std::string Describe(const Values& values, const PluginFacts& facts);

}  // namespace kvhost::validate
