// Suites: tables of services the host hands out by name and version through the SuiteBroker
// (HostInput.suiteBroker, which may be null), and the one suite the effect uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace kv {

// (name, version, &suite): *suite set to the named suite's table. Success is a non-null *suite,
// whatever the result says. A suite obtained must be given back with ReleaseSuite in the same
// command (a suite still out when a command returns is a fault in kvhost). Command thread.
using AcquireSuiteFn = int32_t (*)(const char* name, int32_t version, const void** suite) noexcept;

// (name, version): gives back a suite; the result is not looked at. Giving back one that was
// never obtained (after a failed acquire) is allowed.
using ReleaseSuiteFn = int32_t (*)(const char* name, int32_t version) noexcept;

struct SuiteBroker {
  AcquireSuiteFn acquireSuite;  // slot 0
  ReleaseSuiteFn releaseSuite;  // slot 1
};
static_assert(offsetof(SuiteBroker, acquireSuite) == 0);
static_assert(offsetof(SuiteBroker, releaseSuite) == 8);

constexpr const char* ParamUtilsSuiteName = "PF Param Utils Suite";
constexpr int32_t ParamUtilsSuiteVersion = 3;

// (effect, position, record): the host takes over the UI state (uiFlags) of the control at
// `position` of the parameter array from `record`, which it reads during the call only. The
// result is not looked at.
using UpdateControlUiFn = int32_t (*)(EffectRef effect, int32_t position,
                                      const ParamRecord* record) noexcept;

struct ParamUtilsSuite {
  UpdateControlUiFn updateControlUi;  // slot 0
};
static_assert(offsetof(ParamUtilsSuite, updateControlUi) == 0);

}  // namespace kv
