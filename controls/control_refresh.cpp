// RefreshControls: greys "Resize Layer" unless Link is "None", through the host's parameter
// suite, which is acquired and released within the one call. Also the two suite routines that
// report a failure to the user. Never changes a control's value and never fails the command.
#include "controls/control_refresh.h"

#include <cstring>

#include "controls/effect_strings.h"
#include "controls/suite_access.h"
#include "host/services.h"
#include "host/suites.h"
#include "schema/control_table.h"

namespace vizorel {
namespace {

// The text goes in as an argument so that a "%" in a translation is shown, not interpreted.
void ReportFailure(const kv::HostInput* in, kv::HostOutput* out, const char* text) noexcept {
  out->flags |= kv::OutFlagShowMessage;
  in->utilities->formatText(out->message, "%s", text);
}

}  // namespace

int32_t AcquireSuiteOrReport(const kv::HostInput* in, kv::HostOutput* out, const char* name,
                             int32_t version, const char* failureText,
                             const void** suite) noexcept {
  if (in->suiteBroker != nullptr) {
    in->suiteBroker->acquireSuite(name, version, suite);
    if (*suite != nullptr) return kv::ErrNone;
  }
  ReportFailure(in, out, failureText != nullptr ? failureText : "Not able to acquire KVFX Suite.");
  return kv::ErrSuiteFailure;
}

int32_t ReleaseSuiteOrReport(const kv::HostInput* in, kv::HostOutput* out, const char* name,
                             int32_t version, const char* failureText) noexcept {
  if (in->suiteBroker != nullptr) {
    in->suiteBroker->releaseSuite(name, version);
    return kv::ErrNone;
  }
  ReportFailure(in, out, failureText != nullptr ? failureText : "Not able to release KVFX Suite.");
  return kv::ErrSuiteFailure;
}

void RefreshControls(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params) noexcept {
  if (!HasStringTable(in)) return;
  if (params == nullptr || params[ParamLink] == nullptr || params[ParamResizeLayer] == nullptr) {
    return;
  }

  const int32_t link = params[ParamLink]->u.popup.value;

  const void* suite = nullptr;
  AcquireSuiteOrReport(in, out, kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion,
                       EffectString(in, StrAcquireFailed), &suite);
  if (suite != nullptr) {
    const auto* utils = static_cast<const kv::ParamUtilsSuite*>(suite);
    kv::ParamRecord copy;
    std::memcpy(&copy, params[ParamResizeLayer], sizeof copy);
    copy.uiFlags = link == LinkNone ? 0 : kv::UiFlagGreyed;
    if (utils->updateControlUi != nullptr) {
      utils->updateControlUi(in->effectRef, ParamResizeLayer, &copy);
      out->flags |= kv::OutFlagControlUiChanged;
    }
  }
  // Given back in every case, also when nothing was obtained: with no broker this is what
  // leaves the release text in the message.
  ReleaseSuiteOrReport(in, out, kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion,
                       EffectString(in, StrReleaseFailed));
}

}  // namespace vizorel
