// Obtaining and giving back a host suite for the length of one command, with a failure reported
// to the user through HostOutput.message. Declarations only; control_refresh.cpp holds the code.
#pragma once

#include "host/records.h"

namespace vizorel {

// Success is a non-null suite address stored through `suite`, whatever the broker returns.
// On failure the message shows `failureText` (or a built-in text when it is null) and
// ErrSuiteFailure is returned. With no broker `*suite` is left as it was.
int32_t AcquireSuiteOrReport(const kv::HostInput* in, kv::HostOutput* out, const char* name,
                             int32_t version, const char* failureText, const void** suite) noexcept;

// Fails only when there is no broker to give the suite back to.
int32_t ReleaseSuiteOrReport(const kv::HostInput* in, kv::HostOutput* out, const char* name,
                             int32_t version, const char* failureText) noexcept;

}  // namespace vizorel
