// The random sequences: commands in any order (start-up over start-up, shut-down twice,
// numbers the plug-in does not answer), random layers, control values and downsample ratios,
// now and then a failing service, long translations or no suite broker. Each sequence has a
// seed of its own, so any one reruns alone.
#include <climits>

#include "kvhost/validate/run.h"

namespace kvhost::validate {
namespace {

void RandomRatios(Random& r, kv::HostInput& in) {
  const int32_t nums[] = {1, 1, 1, 1, 1, 3, 0, -1, 2, INT32_MAX, INT32_MIN};
  const uint32_t dens[] = {1, 1, 1, 2, 4, 7, 0, 3, 0x80000000u, 0xFFFFFFFFu};
  in.downsampleXNum = r.Pick(nums);
  in.downsampleXDen = r.Pick(dens);
  in.downsampleYNum = r.Pick(nums);
  in.downsampleYDen = r.Pick(dens);
  in.quality = r.Between(-1, 2);
  in.field = r.Between(-1, 2);
}

// The printf directives of a text, joined by ".": "%ld.%ld" for "Version %ld.%ld"; empty for a
// text that is no format.
std::string Directives(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t end = i + 1;
    while (end < text.size() &&
           std::string("diouxXeEfgGcspn%").find(text[end]) == std::string::npos)
      ++end;
    if (end == text.size()) break;
    out += (out.empty() ? "" : ".") + text.substr(i, end - i + 1);
    i = end;
  }
  return out;
}

}  // namespace

void Validator::Sequence(int32_t index) {
  const uint64_t seed = MixSeed(options_.seed, static_cast<uint64_t>(index));
  Random r(seed);
  Instance inst(facts_, options_.threads);
  ++report_->counts.sequences;
  const std::string name = "sequence " + std::to_string(index) + " (" + Reproduce() +
                           " --first-sequence " + std::to_string(index) + " --iterations 1)";

  if (r.Chance(12)) {  // translations longer than any field, with directives in them
    // A text that is a format by design (About, with the version numbers) keeps exactly its
    // directives; every other text must come out as it stands.
    for (size_t i = 0; i < facts_.texts.size(); ++i) {
      const std::string directives = Directives(facts_.texts[i]);
      std::string t = !directives.empty() ? directives + " %% " : "%s %d %ld %n %% ";
      const std::string filler = !directives.empty() ? "-\xC3\xA9 " : "-\xC3\xA9%s ";
      while (t.size() < 400) t += "Text-" + std::to_string(i) + filler;
      inst.host().Strings().SetTranslation(std::to_string(i), t);
    }
  }
  if (r.Chance(10)) inst.host().Input().suiteBroker = nullptr;

  std::vector<int32_t> plan;
  if (r.Chance(80)) plan = {kv::CmdStartup, kv::CmdDefineParams};
  const int32_t length = r.Between(3, 18);
  const int32_t unknown[] = {2,  5,   6,  7,  8,         9,         12,     15,
                             16, 100, -1, -2, INT32_MIN, INT32_MAX, 0x10000};
  for (int32_t i = 0; i < length; ++i) {
    const int32_t roll = r.Below(100);
    if (roll < 8)
      plan.push_back(kv::CmdStartup);
    else if (roll < 14)
      plan.push_back(kv::CmdShutdown);
    else if (roll < 20)
      plan.push_back(kv::CmdDefineParams);
    else if (roll < 26)
      plan.push_back(kv::CmdParamChanged);
    else if (roll < 31)
      plan.push_back(kv::CmdRefreshControls);
    else if (roll < 36)
      plan.push_back(kv::CmdAbout);
    else if (roll < 80)
      plan.push_back(kv::CmdPrepareFrame);  // a whole frame
    else if (roll < 90)
      plan.push_back(kv::CmdRender);  // a render with no PrepareFrame
    else
      plan.push_back(r.Pick(unknown));
  }

  for (size_t i = 0; i < plan.size(); ++i) {
    const int32_t command = plan[i];
    const Layer layer = RandomLayer(r);
    const Values v = RandomValues(r, facts_, *profile_, layer.width, layer.height);
    RandomRatios(r, inst.host().Input());
    Injection inj;
    if (r.Chance(12)) {
      const Service pickable[] = {
          Service::SampleAt,        Service::CopyBuffer,   Service::ClearBuffer,
          Service::ForEachPixel,    Service::CreateBuffer, Service::ReleaseBuffer,
          Service::CompositeRect,   Service::AddParam,     Service::GetString,
          Service::SquareRoot,      Service::AcquireSuite, Service::AllocHandle,
          Service::OpenStringTable, Service::CopyText,     Service::FormatText,
          Service::UpdateControlUi};
      inj.active = true;
      inj.service = r.Pick(pickable);
      inj.k = r.Between(1, 4);
      inj.result = r.Chance(50) ? 7300 + static_cast<int32_t>(inj.service)
                                : r.Pick({1, -1, 4, 516, INT32_MIN});
    }
    const kv::HostInput& hin = inst.host().Input();
    const std::string context =
        name + ", command " + std::to_string(i + 1) + " (" + std::to_string(command) + "), layer " +
        std::to_string(layer.width) + "x" + std::to_string(layer.height) + ", downsample " +
        std::to_string(hin.downsampleXNum) + "/" + std::to_string(hin.downsampleXDen) + " " +
        std::to_string(hin.downsampleYNum) + "/" + std::to_string(hin.downsampleYDen);
    if (command == kv::CmdPrepareFrame) {
      Frame(inst, v, layer, Injection{}, inj, context + " " + Describe(v, facts_), true, 0, 0, 0,
            0);
    } else if (command == kv::CmdRender) {
      Layer small = layer;
      if (!small.backed) small = Layer{};
      Frame(inst, v, small, Injection{}, inj, context + " " + Describe(v, facts_), false,
            r.Between(1, 40), r.Between(1, 40), r.Between(-20, 20), r.Between(-20, 20));
    } else {
      inst.Run(command, v, nullptr, layer, nullptr, inj, context);
      if (inj.active && inst.recorder().injectionHit) ++report_->counts.injectedFaults;
    }
  }
  // Shut down whatever is still started, then once more with nothing to shut down.
  for (int32_t i = 0; i < 4 && inst.host().Output().globalData != nullptr; ++i)
    inst.Run(kv::CmdShutdown, base_, nullptr, Layer{}, nullptr, Injection{},
             name + ", final shut-down");
  inst.Run(kv::CmdShutdown, base_, nullptr, Layer{}, nullptr, Injection{},
           name + ", extra shut-down");
  inst.CheckEnd(name);
  Collect(inst);
}

}  // namespace kvhost::validate
