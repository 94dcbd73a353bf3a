// A command run under the recorder and checked: the records the plug-in must leave alone, the
// output fields and flags its contract allows, and the command's own check.
#include "kvhost/validate/instance.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvhost/core/command_watch.h"
#include "kvhost/validate/contract.h"
#include "kvhost/validate/hex.h"

namespace kvhost::validate {
// Runs single commands against the host and turns each broken rule into a line in problems_
// without stopping at the first. Run builds the records, takes a snapshot, makes the call with the
// recorder active and compares: first the rules common to all commands, then the fields and flags
// of the contract, then the contract's own check. The host's records, the recorder's open handles
// and orphans_ carry over from one Run to the next, so commands depend on those before them and
// CheckEnd belongs after the last. The facts are held by reference and must outlive the instance.
Instance::Instance(const PluginFacts& facts, int32_t threads)
    : threads(threads), facts_(facts), host_(threads) {
  host_.Load(facts.plugin);
  rec_.Install(host_);
}

int32_t Instance::Run(int32_t command, const Values& values, GuardedImage* input,
                      const Layer& layer, GuardedImage* output, const Injection& injection,
                      const std::string& context) {
  kv::ImageBuffer layerRecord{};
  if (input != nullptr) {
    layerRecord = input->Buffer();
  } else {
    // The pixel pointer stays null and only the size is told. The widest layer RandomLayer draws,
    // INT32_MAX / 4, makes rowBytes 2147483644, which still fits.
    layerRecord.width = layer.width;
    layerRecord.height = layer.height;
    layerRecord.rowBytes = 4 * layer.width;
  }
  // A copy, so a plug-in that writes to its parameters cannot alter the caller's values for later
  // commands.
  params_ = values;
  params_[kv::ParamInput] = kv::ParamRecord{};
  params_[kv::ParamInput].u.layer = layerRecord;
  pointers_.resize(params_.size());
  // Rebuilt on each run, because the assignment above may have moved the records.
  for (size_t i = 0; i < params_.size(); ++i) pointers_[i] = &params_[i];
  kv::HostInput& in = host_.Input();
  kv::HostOutput& out = host_.Output();
  // Hands the handle that an earlier command left in the output record back to the plug-in as
  // input.
  in.globalData = out.globalData;
  // As a host does before each command: the flags it reads back start clear.
  out.flags &= ~(kv::OutFlagShowMessage | kv::OutFlagControlUiChanged);
  // Registration starts from an empty list, so the count compared further down covers this run
  // only.
  if (command == kv::CmdDefineParams) host_.Controls().Clear();
  // Filler that makes any write visible, even an empty message, whose single 0 byte differs from
  // 0x5A. It has to be in place before the snapshot, and the final 0 keeps the untouched text
  // terminated.
  std::memset(out.message, 0x5A, sizeof out.message);
  out.message[sizeof out.message - 1] = '\0';

  const CommandContract& contract = ContractOf(command);
  // Byte copies: the comparisons below look at every byte, padding included.
  Snapshot before;
  std::memcpy(&before.in, &in, sizeof in);
  std::memcpy(&before.out, &out, sizeof out);
  before.params = params_;
  const uint64_t inputSum = input ? input->PixelChecksum() : 0;
  // The host's fault list grows over the instance's life; only entries from this index on belong
  // to this command.
  const size_t faultsBefore = host_.Faults().size();
  const kv::HostHandle handleBefore = in.globalData;

  rec_.BeginCommand(injection, &in, output ? &output->Buffer() : nullptr,
                    input ? input->Buffer().data : nullptr);
  SetWatchCase(context.c_str());
  SetActiveRecorder(&rec_);
  const int32_t result =
      host_.Call(command, pointers_.data(), output ? &output->Buffer() : nullptr);
  SetActiveRecorder(nullptr);
  ++commands;

  const std::function<void(const std::string&)> fault = [&](const std::string& what) {
    problems_.push_back(context + ": " + what);
  };
  for (const std::string& p : rec_.problems) fault(p);
  const std::vector<std::string> hostFaults = host_.Faults();
  // A registration cut short by a failing AddParam leaves the host without its last controls;
  // the host's complaint about them on a later refresh is its own bookkeeping.
  const bool partial = host_.Controls().Controls().size() < facts_.Controls().size();
  for (size_t i = faultsBefore; i < hostFaults.size(); ++i) {
    // rfind from position 0 matches only at the start of the line, so it serves as a prefix test.
    if (partial && hostFaults[i].rfind("UpdateControlUI: no control", 0) == 0) continue;
    fault("host: " + hostFaults[i]);
  }

  if (siteCounts != nullptr) {
    for (int32_t s = 0; s < ServiceCount; ++s) {
      const int64_t n = rec_.Calls(static_cast<Service>(s));
      if (n == 0) continue;
      // A new key starts at 0, and the entry keeps the highest count of any one run: 3 calls, then
      // 5, then 2 leave 5.
      int64_t& m =
          (*siteCounts)[std::string(contract.name) + "/" + ServiceName(static_cast<Service>(s))];
      m = std::max(m, n);
    }
  }

  // The records the plug-in must leave alone (the host itself looks past their ends).
  if (std::memcmp(before.params.data(), params_.data(), params_.size() * sizeof params_[0]) != 0)
    fault("a parameter record was written");
  kv::HostInput inAfter;
  std::memcpy(&inAfter, &in, sizeof in);
  // Puts the old handle back in the copy so that the comparison covers every other byte. The
  // handle has its own test below, as start-up and shut-down may change it.
  inAfter.globalData = before.in.globalData;
  if (std::memcmp(&inAfter, &before.in, sizeof in) != 0)
    fault("HostInput changed beyond globalData");
  if (command != kv::CmdStartup && command != kv::CmdShutdown && in.globalData != handleBefore)
    fault("HostInput.globalData changed outside start-up and shut-down");
  if (input != nullptr) {
    if (input->PixelChecksum() != inputSum) fault("the input layer's pixels were written");
    if (!input->CanariesIntact()) fault("the input layer's row padding was written");
  }
  if (output != nullptr && !output->CanariesIntact())
    fault("a write outside the output's pixels (row padding or before the first row)");

  // The output record: which fields and flags this command may touch.
  const uint32_t fields = contract.fields;
  const uint32_t flags = contract.flags | (contract.globalFlags ? facts_.record.globalFlags : 0);
  const bool messageAllowed = contract.message != Message::None;
  // Only newly set bits count: 0x1 before and 0x5 after gives 0x4, which is a fault unless the
  // contract or the registered global flags allow it. Cleared bits are not reported.
  const uint32_t added = out.flags & ~before.out.flags;
  if ((added & ~flags) != 0)
    fault("output flags added that this command has no use for: " + Hex(added & ~flags));
  if (!(fields & OutVersion) && out.version != before.out.version)
    fault("HostOutput.version written");
  if (!(fields & OutGlobal) && out.globalData != before.out.globalData)
    fault("HostOutput.globalData written");
  if (!(fields & OutParamCount) && out.paramCount != before.out.paramCount)
    fault("HostOutput.paramCount written");
  if (!(fields & OutLayout) &&
      (out.width != before.out.width || out.height != before.out.height ||
       out.originX != before.out.originX || out.originY != before.out.originY))
    fault("HostOutput width, height or origin written");
  if (std::memcmp(out.hostBytes4To39, before.out.hostBytes4To39, sizeof out.hostBytes4To39) != 0 ||
      std::memcmp(out.hostBytes52To79, before.out.hostBytes52To79, sizeof out.hostBytes52To79) != 0)
    fault("bytes of HostOutput that belong to the host were written");
  const bool messageWritten = std::memcmp(out.message, before.out.message, sizeof out.message) != 0;
  if (!messageAllowed && messageWritten)
    fault("a message was written by a command that writes none");
  // Tested for every command, including those allowed to write a message; the search is bounded by
  // the array, so a missing terminator cannot lead it past the end.
  if (::memchr(out.message, 0, sizeof out.message) == nullptr)
    fault("HostOutput.message is not terminated");
  // Relies on the flag having been cleared before the snapshot; otherwise one left by an earlier
  // command would not count as added.
  if (contract.message == Message::WithFlag && !(added & kv::OutFlagShowMessage) && messageWritten)
    fault("a message was written without OutFlagShowMessage");
  // Temporary buffers must be gone after each command, whereas host handles may live on until
  // shut-down and are counted in CheckEnd.
  if (rec_.temps.size() != 0) fault("a temporary buffer was not released");

  // The outcome refers to locals of this function, so a check must not keep it. orphans_ is passed
  // for writing and carries what the check records into later commands.
  contract.check(CommandOutcome{command, result, before, handleBefore, in, out, rec_, facts_,
                                orphans_, fault});
  return result;
}

void Instance::CheckEnd(const std::string& context) {
  // Each orphaned handle accounts for one live handle and one open string table, so two orphans
  // mean exactly two of each. Fewer is reported just as more is.
  const size_t expected = orphans_.size();
  if (rec_.liveHandles.size() != expected)
    problems_.push_back(context + ": " + std::to_string(rec_.liveHandles.size()) +
                        " host handle(s) still allocated after shut-down, expected " +
                        std::to_string(expected));
  if (rec_.openTables.size() != expected)
    problems_.push_back(context + ": " + std::to_string(rec_.openTables.size()) +
                        " string table(s) still open after shut-down, expected " +
                        std::to_string(expected));
}

}  // namespace kvhost::validate
