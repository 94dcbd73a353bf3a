// Each command's own check, and the table that gives each command its contract.
#include "kvhost/validate/contract.h"

#include <cstdio>
#include <cstring>

#include "host/services.h"
#include "kvhost/validate/hex.h"

namespace kvhost::validate {
namespace {

// Judges a finished command by comparing its result, its outputs before and after, and the host
// services it called. ContractOf picks a row from the table by command number, and the row carries
// the check to run; a command without a row gets the strictest one, which allows no result,
// service call or output. Breaches go to c.fault, and a check usually reads on after one, so a
// single command can report several. Start-up and shut-down also share the set of orphans, which
// one fills and the other empties.
std::string Got(int32_t result) { return " (got " + std::to_string(result) + ")"; }

// Three outcomes are told apart: the string table was never opened, a service failed, or both
// services did their part. Each has its own rules, and the first two return early.
void CheckStartup(const CommandOutcome& c) {
  const CallRecord* open = c.recorder.First(Service::OpenStringTable);
  const CallRecord* alloc = c.recorder.First(Service::AllocHandle);
  const uint32_t added = c.Added();
  const uint32_t global = c.facts.record.globalFlags;
  if (open == nullptr) {
    if (c.result != 0) c.fault("start-up failed without a failing service" + Got(c.result));
    return;
  }
  if (open->result != 0 || (alloc != nullptr && alloc->result != 0)) {
    // The table's own error is passed on as it is, but a failed AllocHandle must become
    // ErrOutOfMemory whatever it returned. If OpenStringTable gave 5, then 5 is expected; if it
    // gave 0 and the allocation gave 3, ErrOutOfMemory is.
    const int32_t want = open->result != 0 ? open->result : kv::ErrOutOfMemory;
    if (c.result != want)
      c.fault("failed start-up returned " + std::to_string(c.result) + ", expected " +
              std::to_string(want));
    if (!(added & kv::OutFlagShowMessage)) c.fault("failed start-up set no OutFlagShowMessage");
    if (open->result != 0 && alloc != nullptr)
      c.fault("start-up went on after OpenStringTable failed");
    // Both copies are compared, each with its own value from before the call, since a failed
    // start-up may leave a trace in either one.
    if (c.out.globalData != c.before.out.globalData || c.in.globalData != c.handleBefore)
      c.fault("failed start-up changed globalData");
    if (c.out.version != c.before.out.version) c.fault("failed start-up wrote the version");
    if (added & global) c.fault("failed start-up added the global flags");
    // The table is open only when the first service succeeded, so just this path owes a close, and
    // exactly one.
    if (open->result == 0 && c.Calls(Service::CloseStringTable) != 1)
      c.fault("start-up whose AllocHandle failed did not close the table it opened");
    return;
  }
  if (c.result != 0)
    c.fault("start-up returned an error though every service succeeded" + Got(c.result));
  // Later commands are handed the handle through these fields, so both must hold the same one and
  // it must not be null.
  if (c.out.globalData == nullptr || c.in.globalData != c.out.globalData)
    c.fault("start-up left the two globalData fields different or null");
  if (c.out.version != c.facts.record.effectVersion)
    c.fault("start-up wrote version " + Hex(c.out.version) + ", the registration record says " +
            Hex(c.facts.record.effectVersion));
  // Every global bit has to be present; further bits are not judged here. With a global of 0x30,
  // flags of 0x10 fail and 0x70 pass.
  if ((c.out.flags & global) != global)
    c.fault("start-up did not add the registration record's global flags " + Hex(global));
  if (added & kv::OutFlagShowMessage) c.fault("successful start-up set OutFlagShowMessage");
  // A start-up that succeeds over an existing handle leaves the old one without an owner. It is
  // kept here until a shut-down is given that handle.
  if (c.handleBefore != nullptr) c.orphans.insert(c.handleBefore);
}

void CheckShutdown(const CommandOutcome& c) {
  if (c.result != 0) c.fault("shut-down returned " + std::to_string(c.result));
  if (c.in.globalData != nullptr || c.out.globalData != nullptr)
    c.fault("shut-down left globalData set");
  // A handle must be freed exactly once. Without one, neither a free nor a close of the string
  // table is allowed.
  const int64_t frees = c.Calls(Service::FreeHandle);
  if (c.handleBefore != nullptr && frees != 1)
    c.fault("shut-down freed " + std::to_string(frees) + " handles, expected 1");
  if (c.handleBefore == nullptr && (frees || c.Calls(Service::CloseStringTable)))
    c.fault("shut-down without a GlobalBlock freed or closed something");
  c.orphans.erase(c.handleBefore);
}

// Held to the plug-in's own registration: the same controls, in the same order, with the same
// ids, kinds and flags (a name written past its 32 bytes would show in the flags first).
void CheckDefineParams(const CommandOutcome& c) {
  int64_t registered = 0;
  int32_t failed = 0;
  // The failing call is counted as well, and the walk ends at the first AddParam after it, since
  // registration should have stopped there.
  for (const CallRecord& call : c.recorder.calls) {
    if (call.service != Service::AddParam) continue;
    if (failed != 0) {
      c.fault("AddParam called again after it failed");
      break;
    }
    ++registered;
    if (call.result != 0) failed = call.result;
  }
  const auto expected = static_cast<int64_t>(c.facts.Controls().size());
  if (failed != 0) {
    if (c.result != failed)
      c.fault("DefineParams returned " + std::to_string(c.result) + ", AddParam failed with " +
              std::to_string(failed));
    // The count must stay as it was, so the host does not take a half-made list of controls for a
    // full one.
    if (c.out.paramCount != c.before.out.paramCount)
      c.fault("failed DefineParams wrote paramCount");
  } else if (registered == expected) {
    if (c.result != 0 || c.out.paramCount != c.facts.paramCount)
      c.fault("DefineParams succeeded with result " + std::to_string(c.result) +
              " and paramCount " + std::to_string(c.out.paramCount) + ", the plug-in's own is " +
              std::to_string(c.facts.paramCount));
  } else if (registered != 0) {
    // Some controls were registered without a failure, but not the right number. Registering none
    // is a case of its own below, where only the result is judged.
    c.fault("DefineParams registered " + std::to_string(registered) + " controls, the plug-in's " +
            "own registration " + std::to_string(expected));
  } else if (c.result != 0) {
    c.fault("DefineParams registered nothing and returned " + std::to_string(c.result));
  }
  // Runs to the end of the shorter list, so a registration that broke off is still compared as far
  // as it got; the number itself was judged above.
  for (size_t k = 0; k < c.recorder.added.size() && k < c.facts.Controls().size(); ++k) {
    const kv::ParamRecord& got = c.recorder.added[k];
    const kv::ParamRecord& own = c.facts.Controls()[k].received;
    // The search is limited to the field, because a name without a terminator would lead a string
    // function past its end.
    if (::memchr(got.name, 0, sizeof got.name) == nullptr)
      c.fault("a control's name fills its 32 bytes without a terminator");
    if (got.id != own.id || got.kind != own.kind)
      c.fault("control " + std::to_string(k + 1) + " registered as id " + std::to_string(got.id) +
              " kind " + std::to_string(got.kind) + ", first as id " + std::to_string(own.id) +
              " kind " + std::to_string(own.kind));
    if (got.flags != own.flags)
      c.fault("control " + std::to_string(k + 1) + " registered with flags " +
              std::to_string(got.flags) + ", first with " + std::to_string(own.flags) +
              " (a name written past its field?)");
  }
}

// Serves both commands that refresh the controls. The flag, the call to UpdateControlUi and the
// use of the suite are checked against each other, so each must tell the same story.
void CheckRefresh(const CommandOutcome& c) {
  const uint32_t added = c.Added();
  if (c.result != 0) c.fault("commands 13 and 14 must answer ErrNone" + Got(c.result));
  const bool updated = c.Calls(Service::UpdateControlUi) > 0;
  // Faults in both directions: the flag without the call, and the call without the flag.
  if (((added & kv::OutFlagControlUiChanged) != 0) != updated)
    c.fault("0x20000 and UpdateControlUI disagree");
  // Without a handle from start-up, neither the missing broker nor the number of acquires is held
  // against the command.
  const bool started = c.handleBefore != nullptr;
  if (started && c.in.suiteBroker == nullptr && !(added & kv::OutFlagShowMessage))
    c.fault("with no suite broker the failure was not reported");
  const int64_t acquired = c.Calls(Service::AcquireSuite);
  if (started && c.in.suiteBroker != nullptr && acquired != 1)
    c.fault("the suite was acquired " + std::to_string(acquired) + " times");
  // One release is expected after an acquire, whether or not it yielded a suite. When it yielded
  // none, the update must not happen and the user must be told.
  if (acquired > 0) {
    if (c.Calls(Service::ReleaseSuite) != 1) c.fault("the suite was not given back exactly once");
    if (c.recorder.acquiredSuite == nullptr && updated) c.fault("UpdateControlUI without a suite");
    if (c.recorder.acquiredSuite == nullptr && !(added & kv::OutFlagShowMessage))
      c.fault("a failed acquire was not reported");
  }
}

void CheckAbout(const CommandOutcome& c) {
  if (c.result != 0) c.fault("CmdAbout must answer ErrNone" + Got(c.result));
  if (c.Added() != 0) c.fault("CmdAbout set flags");
}

void CheckPrepareFrame(const CommandOutcome& c) {
  if (c.result != 0) c.fault("CmdPrepareFrame must answer ErrNone" + Got(c.result));
  if (!c.recorder.calls.empty()) c.fault("CmdPrepareFrame called a host service");
  // The input's own size is always allowed; a size the plug-in chose must be a real one.
  const kv::ImageBuffer& layer = c.before.params[kv::ParamInput].u.layer;
  // The size comes from the parameters as they were before the call. An input of 0 x 0 answered
  // with 0 x 0 therefore passes, while 0 x 10 for that input is a fault.
  const bool asInput = c.out.width == layer.width && c.out.height == layer.height;
  if (!asInput && (c.out.width < 1 || c.out.height < 1 || c.out.width > kv::MaxLayerSide ||
                   c.out.height > kv::MaxLayerSide))
    c.fault("CmdPrepareFrame stated an output of " + std::to_string(c.out.width) + " x " +
            std::to_string(c.out.height));
}

// The first failing service ends the render, and its result is the render's; only the release
// of a temporary buffer may follow it.
void CheckRender(const CommandOutcome& c) {
  // Keeps the first failure only. With results 0, 4 and then a release, the render must return 4,
  // even if that release fails too. A release that fails before anything else is itself the
  // failure. AddParam and GetString are left out altogether.
  int32_t failure = 0;
  for (const CallRecord& call : c.recorder.calls) {
    if (call.service == Service::AddParam || call.service == Service::GetString) continue;
    if (failure != 0 && call.service != Service::ReleaseBuffer) {
      c.fault(std::string(ServiceName(call.service)) + " called after " + std::to_string(failure) +
              " ended the render");
      break;
    }
    if (call.result != 0 && failure == 0) failure = call.result;
  }
  if (c.result != failure)
    c.fault("the render returned " + std::to_string(c.result) + ", the first failing service " +
            std::to_string(failure));
}

void CheckUnanswered(const CommandOutcome& c) {
  if (c.result != 0) c.fault("an unanswered command returned " + std::to_string(c.result));
  // The two sampling and maths services are asked for by their counts as well, so a use of them is
  // caught even when the list of calls is empty.
  if (!c.recorder.calls.empty() || c.Calls(Service::SampleAt) || c.Calls(Service::SquareRoot))
    c.fault("an unanswered command called a host service");
  // Compares raw bytes, padding included, so a change is seen without naming the fields one by
  // one.
  if (std::memcmp(&c.out, &c.before.out, sizeof c.out) != 0)
    c.fault("an unanswered command wrote HostOutput");
}

constexpr uint32_t RefreshFlags = kv::OutFlagShowMessage | kv::OutFlagControlUiChanged;

// The rows are positional, so their values must follow the order of the members in
// CommandContract. The first row with a matching number is used, and a command left out falls back
// to Unanswered, where its first service call is a fault.
constexpr CommandContract Contracts[] = {
    {kv::CmdStartup, "CmdStartup", OutVersion | OutGlobal, kv::OutFlagShowMessage, true,
     Message::WithFlag, CheckStartup},
    {kv::CmdShutdown, "CmdShutdown", OutGlobal, 0, false, Message::None, CheckShutdown},
    {kv::CmdDefineParams, "CmdDefineParams", OutParamCount, 0, false, Message::None,
     CheckDefineParams},
    {kv::CmdPrepareFrame, "CmdPrepareFrame", OutLayout, 0, false, Message::None, CheckPrepareFrame},
    {kv::CmdRender, "CmdRender", 0, 0, false, Message::None, CheckRender},
    {kv::CmdAbout, "CmdAbout", 0, 0, false, Message::Free, CheckAbout},
    {kv::CmdParamChanged, "CmdParamChanged", 0, RefreshFlags, false, Message::WithFlag,
     CheckRefresh},
    {kv::CmdRefreshControls, "CmdRefreshControls", 0, RefreshFlags, false, Message::WithFlag,
     CheckRefresh},
};

// The 0 is a filler: this row is reached because no other matched, not by its number.
constexpr CommandContract Unanswered{
    0, "an unanswered command", 0, 0, false, Message::None, CheckUnanswered};

}  // namespace

// The reference points into constant tables that live as long as the program, so callers may keep
// it.
const CommandContract& ContractOf(int32_t command) {
  for (const CommandContract& c : Contracts)
    if (c.command == command) return c;
  return Unanswered;
}

}  // namespace kvhost::validate
