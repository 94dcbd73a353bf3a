// The fault-injection sweep: fixed scenarios, each run once to count its service calls, then
// again with each call site of each service made to fail in turn. The frames come from the
// plug-in's profile; the life cycle is the same for every plug-in.
#include <set>

#include "kvhost/validate/contract.h"
#include "kvhost/validate/run.h"

namespace kvhost::validate {

// Plays the steps in order on a fresh instance, so nothing a failed run leaves behind reaches the
// next one. The failure applies at step injectAt alone. `hit` is written only when the injection
// lands, so the caller sets it to false first.
void Validator::RunScenario(const std::vector<Step>& steps, const Layer& layer, size_t injectAt,
                            const Injection& inj, const std::string& name,
                            std::map<std::string, int64_t>* sites,
                            std::vector<std::array<int64_t, ServiceCount>>* counts, bool* hit) {
  Instance inst(facts_, 1);
  inst.siteCounts = sites;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Injection use = i == injectAt ? inj : Injection{};
    const std::string context = "sweep " + name + ", step " + std::to_string(i + 1) +
                                (use.active ? std::string(", ") + ServiceName(use.service) +
                                                  " failing at call " + std::to_string(use.k)
                                            : std::string());
    const Step& s = steps[i];
    if (s.command == kv::CmdPrepareFrame) {
      // Inject into the render; PrepareFrame calls nothing.
      Frame(inst, s.values, layer, Injection{}, use, context, true, 0, 0, 0, 0);
    } else {
      inst.Run(s.command, s.values, nullptr, layer, nullptr, use,
               context + ", " + ContractOf(s.command).name);
      // Frame counts an injected render itself, so only the other commands are counted here.
      if (use.active && inst.recorder().injectionHit) ++report_->counts.injectedFaults;
    }
    if (use.active && inst.recorder().injectionHit) *hit = true;
    if (counts != nullptr) {
      std::array<int64_t, ServiceCount> c{};
      for (int32_t k = 0; k < ServiceCount; ++k) c[k] = inst.recorder().counts[k].load();
      counts->push_back(c);
    }
  }
  Collect(inst);
}

// Runs the scenario once clean to learn how many calls each step makes to each service, then
// replays the whole scenario for each call chosen to fail. Steps before firstSwept still run in
// each replay but get no failures of their own.
void Validator::SweepScenario(const std::vector<Step>& steps, const Layer& layer,
                              const std::string& name, std::map<std::string, int64_t>* sites,
                              size_t firstSwept) {
  std::vector<std::array<int64_t, ServiceCount>> counts;
  bool hit = false;
  // SIZE_MAX matches no step index, so this run injects nothing.
  RunScenario(steps, layer, SIZE_MAX, Injection{}, name, sites, &counts, &hit);
  for (size_t i = firstSwept; i < counts.size(); ++i) {
    for (int32_t s = 0; s < ServiceCount; ++s) {
      const int64_t n = counts[i][static_cast<size_t>(s)];
      std::set<int64_t> ks;
      // Up to 12 calls, each one is failed. Beyond that a sample stands for the rest: 40 calls
      // give 1, 2, 13, 20, 39 and 40, which bounds the replays per step and service.
      if (n <= 12) {
        for (int64_t k = 1; k <= n; ++k) ks.insert(k);
      } else {
        for (int64_t k : {int64_t{1}, int64_t{2}, n / 3, n / 2, n - 1, n}) ks.insert(k);
      }
      for (int64_t k : ks) {
        Injection inj;
        inj.active = true;
        inj.service = static_cast<Service>(s);
        inj.k = k;
        // The result differs by service: index 0 gives 7100, index 3 gives 7103.
        inj.result = 7100 + s;  // recognisable when passed on
        bool injected = false;
        RunScenario(steps, layer, i, inj, name, nullptr, nullptr, &injected);
        // Only a replay in which the failure really took place counts as a call site.
        if (injected) {
          ++report_->counts.callSites;
          ++injectedBy_[static_cast<size_t>(s)];
        }
      }
    }
  }
}

void Validator::Sweep() {
  std::map<std::string, int64_t> sites;
  Layer layer;
  // One content seed for the whole sweep keeps the input pixels the same in the counting run and
  // its replays.
  layer.contentSeed = MixSeed(options_.seed, 0xFFFF);
  Values linked = base_;
  Apply(linked, facts_, profile_->refresh);
  SweepScenario({{kv::CmdStartup, base_},
                 {kv::CmdDefineParams, base_},
                 {kv::CmdParamChanged, base_},
                 {kv::CmdRefreshControls, linked},
                 {kv::CmdAbout, base_},
                 {kv::CmdShutdown, base_}},
                layer, "life cycle", &sites, 0);
  // Starts at 1 for the life cycle; the loop adds one per combination, the last included. Axes of
  // 2 and 3 choices give 1 + 6 = 7.
  int32_t scenarios = 1;
  // Every combination of one choice per axis, the first axis outermost.
  std::vector<size_t> pick(profile_->axes.size(), 0);
  for (bool more = true; more; ++scenarios) {
    Values v = base_;
    Apply(v, facts_, profile_->frame);
    std::string name;
    for (size_t a = 0; a < pick.size(); ++a) {
      const SweepChoice& choice = profile_->axes[a][pick[a]];
      Apply(v, facts_, choice.settings);
      if (*choice.label != '\0') name += (name.empty() ? "" : " ") + std::string(choice.label);
    }
    if (name.empty()) name = "the registered defaults";
    // Startup and parameter definition were swept in the life cycle, so the failures start at
    // index 2, the frame.
    SweepScenario({{kv::CmdStartup, base_},
                   {kv::CmdDefineParams, base_},
                   {kv::CmdPrepareFrame, v},
                   {kv::CmdShutdown, base_}},
                  layer, name, &sites, 2);
    more = false;
    // Counts up like an odometer, last axis fastest. With axes of 2 and 3 choices, (0,2) resets
    // the last axis and carries to (1,0); when the carry runs off the first axis, `more` stays
    // false and the loop ends. With no axes the body runs once.
    for (size_t a = pick.size(); a-- > 0;) {
      if (++pick[a] < profile_->axes[a].size()) {
        more = true;
        break;
      }
      pick[a] = 0;
    }
  }
  std::string covered;
  std::string never;
  for (int32_t s = 0; s < ServiceCount; ++s) {
    const int64_t n = injectedBy_[static_cast<size_t>(s)];
    if (n == 0) {
      never += std::string(never.empty() ? "" : ", ") + ServiceName(static_cast<Service>(s));
    } else {
      covered += std::string(covered.empty() ? "" : ", ") + ServiceName(static_cast<Service>(s)) +
                 " " + std::to_string(n);
    }
  }
  Say("fault-injection sweep: " + std::to_string(scenarios) + " scenarios, " +
      std::to_string(report_->counts.callSites) + " call sites made to fail");
  Say("  failed per service: " + covered);
  report_->notes.push_back("failed per service: " + covered);
  if (!never.empty()) {
    Say("  never called by this plug-in in the sweep: " + never);
    report_->notes.push_back("never called in the sweep: " + never);
  }
}

}  // namespace kvhost::validate
