// One validation run: the plug-in's facts and profile, the sweep and the random sequences, and
// the report they fill. Internal to kvhost/validate: validator.cpp runs it, sweep.cpp and
// sequences.cpp hold its two halves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvhost/validate/control_values.h"
#include "kvhost/validate/instance.h"
#include "kvhost/validate/layers.h"
#include "kvhost/validate/plugin_facts.h"
#include "kvhost/validate/profile.h"
#include "kvhost/validate/validator.h"

namespace kvhost::validate {

class Validator {
 public:
  Validator(const ValidateOptions& o, ValidateReport* r,
            const std::function<void(const std::string&)>& log)
      : options_(o), report_(r), log_(log) {}

  std::string Run();

 private:
  void Say(const std::string& line);
  void Fault(const std::string& line);
  void Collect(Instance& inst);
  std::string Reproduce() const;

  // A frame: PrepareFrame, then (when the stated size is reasonable) Render into a guarded
  // output, compared against one thread where the result does not depend on the visit order.
  void Frame(Instance& inst, const Values& v, const Layer& layer, const Injection& prepInj,
             const Injection& renderInj, const std::string& context, bool prepare, int32_t renderW,
             int32_t renderH, int32_t originX, int32_t originY);

  // The sweep (sweep.cpp): every call site of every service made to fail in turn.
  struct Step {
    int32_t command;  // CmdPrepareFrame means a whole frame
    Values values;
  };
  void RunScenario(const std::vector<Step>& steps, const Layer& layer, size_t injectAt,
                   const Injection& inj, const std::string& name,
                   std::map<std::string, int64_t>* sites,
                   std::vector<std::array<int64_t, ServiceCount>>* counts, bool* hit);
  void SweepScenario(const std::vector<Step>& steps, const Layer& layer, const std::string& name,
                     std::map<std::string, int64_t>* sites, size_t firstSwept);
  void Sweep();

  // The random sequences (sequences.cpp).
  void Sequence(int32_t index);

  const ValidateOptions& options_;
  ValidateReport* report_;
  const std::function<void(const std::string&)>& log_;
  PluginFacts facts_;
  const ValidationProfile* profile_ = nullptr;
  const std::vector<Setting>* orderDependent_ = nullptr;
  Values base_;  // the profile's base on the default layer
  std::unique_ptr<Instance> reference_;
  std::array<int64_t, ServiceCount> injectedBy_{};
};

}  // namespace kvhost::validate
