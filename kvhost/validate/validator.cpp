// The validator behind kvhost validate: reads what the plug-in says about itself, picks its
// profile, then runs the sweep and the random sequences and collects what they found. Each frame
// renders on the run's threads and again on one thread, and the two must agree.
#include "kvhost/validate/validator.h"

#include "kvhost/core/crash_line.h"
#include "kvhost/validate/contract.h"
#include "kvhost/validate/run.h"

namespace kvhost {
namespace validate {
namespace {

// Larger frames are skipped without a fault: 1024x1024 still renders, 1025x1024 does not.
constexpr int64_t MaxRenderPixels = 1 << 20;

}  // namespace

// Returns a line only when the run cannot begin; later findings go through Fault. The order
// matters: the facts pick the profile, the profile shapes base_, and reference_ must exist before
// any call to Frame, which compares against it.
std::string Validator::Run() {
  if (std::string e = ReadPluginFacts(options_.plugin, &facts_); !e.empty()) return e;
  for (const std::string& f : facts_.faults) Fault("reading the plug-in's own registration: " + f);
  profile_ = &ProfileFor(facts_);
  orderDependent_ = &OrderDependentSettings(facts_.record.matchName);
  if (std::string e = CheckProfile(*profile_, *orderDependent_, facts_); !e.empty()) return e;
  base_ = DefaultValues(facts_, Layer{}.width, Layer{}.height);
  Apply(base_, facts_, profile_->base);

  reference_ = std::make_unique<Instance>(facts_, 1);
  Say("kvhost validate: " + options_.plugin + ", seed " + std::to_string(options_.seed) + ", " +
      std::to_string(options_.iterations) + " sequences, " + std::to_string(options_.threads) +
      " thread(s)");
  for (const std::string& line : {facts_.Summary(), DescribeProfile(*profile_, *orderDependent_)}) {
    Say("  checked against " + line);
    report_->notes.push_back("checked against " + line);
  }
  if (options_.sweep) Sweep();
  // Sequences are numbered from firstSequence, so 37 with one iteration runs number 37 alone.
  for (int32_t i = 0; i < options_.iterations; ++i) Sequence(options_.firstSequence + i);
  ValidateCounts& c = report_->counts;
  Say("sequences " + std::to_string(c.sequences) + ", commands " + std::to_string(c.commands) +
      ", renders " + std::to_string(c.renders) + ", injected faults " +
      std::to_string(c.injectedFaults) + " at " + std::to_string(c.callSites) +
      " call sites, pixels checked " + std::to_string(c.pixelsChecked));
  // Without this, a run with the sweep off and zero iterations would end with no faults and look
  // like a pass.
  if (c.commands == 0) Fault("the run executed no case");
  return {};
}

void Validator::Say(const std::string& line) {
  if (log_) log_(line);
}

// Keeps the first 100 faults and drops the rest, so a plug-in that fails on every call cannot
// flood the report.
void Validator::Fault(const std::string& line) {
  if (report_->faults.size() < 100) report_->faults.push_back(line);
}

// Moves the instance's command count and problems into the report and clears them at the source,
// so a long-lived instance such as reference_ can be collected after each frame without counting
// anything twice.
void Validator::Collect(Instance& inst) {
  report_->counts.commands += inst.commands;
  inst.commands = 0;
  for (const std::string& p : inst.problems()) Fault(p);
  inst.problems().clear();
}

std::string Validator::Reproduce() const {
  return "kvhost validate PLUGIN --seed " + std::to_string(options_.seed);
}

// Runs one frame: optionally PrepareFrame, then the render, then the same render on reference_ for
// comparison. With `prepare` set, the size and origin come from the plug-in's answer and the last
// four arguments go unused. An image that cannot be allocated ends the frame without a fault.
void Validator::Frame(Instance& inst, const Values& v, const Layer& layer, const Injection& prepInj,
                      const Injection& renderInj, const std::string& context, bool prepare,
                      int32_t renderW, int32_t renderH, int32_t originX, int32_t originY) {
  GuardedImage input;
  GuardedImage* inputPtr = nullptr;
  if (layer.backed) {
    if (!input.Allocate(layer.width, layer.height, layer.pad)) return;
    FillContent(input, layer.contentSeed);
    inputPtr = &input;
  }
  int32_t w = renderW, h = renderH, ox = originX, oy = originY;
  if (prepare) {
    // Seeds the answer with the layer's own size and a zero origin, so stale values from an
    // earlier frame cannot pass for this one's.
    kv::HostOutput& out = inst.host().Output();
    out.width = layer.width;
    out.height = layer.height;
    out.originX = out.originY = 0;
    inst.Run(kv::CmdPrepareFrame, v, inputPtr, layer, nullptr, prepInj,
             context + ", " + ContractOf(kv::CmdPrepareFrame).name);
    w = out.width;
    h = out.height;
    ox = out.originX;
    oy = out.originY;
  }
  // A layer without pixels gets no render. The area is taken in 64 bits because two int32 sides
  // can overflow: 70000 x 70000 is 4.9 billion.
  if (!layer.backed || w < 1 || h < 1 || int64_t{w} * h > MaxRenderPixels) return;
  GuardedImage output;
  if (!output.Allocate(w, h, layer.pad)) return;
  inst.host().Input().outputOriginX = ox;
  inst.host().Input().outputOriginY = oy;
  const std::string renderContext = context + ", " + ContractOf(kv::CmdRender).name + " " +
                                    std::to_string(w) + "x" + std::to_string(h) + " origin (" +
                                    std::to_string(ox) + "," + std::to_string(oy) + ")";
  const int32_t r = inst.Run(kv::CmdRender, v, inputPtr, layer, &output, renderInj, renderContext);
  ++report_->counts.renders;
  report_->counts.pixelsChecked += input.PixelCount() + output.PixelCount();
  // A render with a failed service may rightly end differently, so it is not compared. If the
  // injection never landed, the comparison still goes ahead.
  if (renderInj.active && inst.recorder().injectionHit) {
    ++report_->counts.injectedFaults;
    return;
  }
  // Under the settings known to depend on the visit order the two would differ; every other
  // value renders the same.
  if (r != 0 || AnyHolds(v, facts_, *orderDependent_) || inst.threads == 1) return;
  GuardedImage again;
  if (!again.Allocate(w, h, layer.pad)) return;
  // The reference has its own host input. The fields set here must match the first render's, or
  // the two would be answering different requests.
  kv::HostInput& rin = reference_->host().Input();
  const kv::HostInput& tin = inst.host().Input();
  rin.outputOriginX = ox;
  rin.outputOriginY = oy;
  rin.downsampleXNum = tin.downsampleXNum;
  rin.downsampleXDen = tin.downsampleXDen;
  rin.downsampleYNum = tin.downsampleYNum;
  rin.downsampleYDen = tin.downsampleYDen;
  rin.quality = tin.quality;
  rin.field = tin.field;
  const int32_t r1 = reference_->Run(kv::CmdRender, v, inputPtr, layer, &again, Injection{},
                                     renderContext + " on 1 thread");
  if (r1 != r) {
    Fault(renderContext + ": 1 thread returned " + std::to_string(r1) + ", " +
          std::to_string(inst.threads) + " threads " + std::to_string(r));
  } else if (again.PixelChecksum() != output.PixelChecksum()) {
    Fault(renderContext + ": the output differs between 1 and " + std::to_string(inst.threads) +
          " threads with " + Describe(v, facts_));
  }
  // The second image has the same size as the first, so its pixels are counted through `output`.
  report_->counts.pixelsChecked += output.PixelCount();
  Collect(*reference_);
  reference_->CheckEnd(renderContext);
}

}  // namespace validate

std::string RunValidation(const ValidateOptions& options, ValidateReport* report,
                          const std::function<void(const std::string&)>& log) {
  *report = ValidateReport{};
  // Works on a copy, so the caller's options keep their values: 0 threads becomes 1 and a negative
  // iteration count becomes 0.
  ValidateOptions o = options;
  if (o.threads < 1) o.threads = 1;
  if (o.iterations < 0) o.iterations = 0;
  // Must come before Run, where the plug-in is first read.
  if (o.crashLine) InstallCrashLine("kvhost validate: FAULT: the plug-in");
  validate::Validator v(o, report, log);
  return v.Run();
}

}  // namespace kvhost
