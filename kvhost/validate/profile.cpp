// The profiles kvhost validate knows. Vizorel's picks frames on a 16 x 12 layer that show each
// render path: every Blending Mode kind (none, normal, a transfer mode, a divider), the layer
// grown around a lens at its corner, both shapes, each scaling and the soft mix just above 100 %.
#include "kvhost/validate/profile.h"

namespace kvhost::validate {
namespace {

const ValidationProfile& Vizorel() {
  static const ValidationProfile profile{
      "Vizorel",
      "QORT Vizorel",
      {{"Size", 5}},
      {{"Link", 2}},
      {{"Feather", 2}},
      {
          {{"Blend 1", {{"Blending Mode", 1}}},
           {"Blend 2", {{"Blending Mode", 2}}},
           {"Blend 5", {{"Blending Mode", 5}}},
           {"Blend 10", {{"Blending Mode", 10}}}},
          {{"", {}}, {"grown", {{"Resize Layer", 1}, {"Center", 2, 1}, {"Size", 6}}}},
          {{"Shape 1", {{"Shape", 1}}}, {"Shape 2", {{"Shape", 2}}}},
          {{"Scaling 1 Magnification 200", {{"Scaling", 1}, {"Magnification", 200}}},
           {"Scaling 2 Magnification 200", {{"Scaling", 2}, {"Magnification", 200}}},
           {"Scaling 3 Magnification 200", {{"Scaling", 3}, {"Magnification", 200}}},
           {"Scaling 2 Magnification 125", {{"Scaling", 2}, {"Magnification", 125}}}},
      },
      {{"Size", 60}, {"Feather", 20}},
  };
  return profile;
}

// Registered defaults only, and every render compared between thread counts.
const ValidationProfile& Generic() {
  static const ValidationProfile profile{"generic", "", {}, {}, {}, {}, {}};
  return profile;
}

}  // namespace

const ValidationProfile& ProfileFor(const PluginFacts& facts) {
  if (facts.record.matchName == Vizorel().matchName) return Vizorel();
  return Generic();
}

std::string CheckProfile(const ValidationProfile& profile,
                         const std::vector<Setting>& orderDependent, const PluginFacts& facts) {
  std::vector<const std::vector<Setting>*> lists = {&profile.base, &profile.refresh, &profile.frame,
                                                    &profile.smallRanges, &orderDependent};
  for (const auto& axis : profile.axes)
    for (const SweepChoice& choice : axis) lists.push_back(&choice.settings);
  for (const std::vector<Setting>* list : lists) {
    for (const Setting& s : *list) {
      if (facts.Find(s.control) == nullptr)
        return std::string("profile ") + profile.name + " sets \"" + s.control +
               "\", which the plug-in does not register";
    }
  }
  return {};
}

std::string DescribeProfile(const ValidationProfile& profile,
                            const std::vector<Setting>& orderDependent) {
  int64_t frames = 1;
  for (const auto& axis : profile.axes) frames *= static_cast<int64_t>(axis.size());
  std::string line =
      std::string("profile ") + profile.name + ": " + std::to_string(frames) + " swept frame(s)";
  if (orderDependent.empty()) return line + ", every render compared across threads";
  line += "; not compared across threads:";
  for (const Setting& s : orderDependent)
    line += std::string(" ") + s.control + "=" + std::to_string(s.value);
  return line;
}

}  // namespace kvhost::validate
