// RefreshControls and the suite routines: the greying handed to the host, every failure row,
// the built-in texts, a "%" in a translation shown as written, and commands 13 and 14 through
// the built module's FilterMain.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "controls/control_refresh.h"
#include "controls/effect_strings.h"
#include "controls/suite_access.h"
#include "host/entry_point.h"
#include "host/suites.h"
#include "schema/control_table.h"
#include "tests/effect/effect_host_fake.h"

namespace {

using testhost::Broker;
using testhost::FakeEffectHost;

// The parameter array the host would pass: Link's value, and a Resize Layer record whose every
// byte is distinct so that a partial copy shows.
struct Params {
  // Slot 0 plus ten controls: the refresh tests see Resize Layer updated at position 10, which is
  // the last element here.
  std::array<kv::ParamRecord, 11> records{};
  // These addresses point into this object's own records, so a copied Params would still refer to
  // the original's; the tests build each one in place.
  std::array<kv::ParamRecord*, 11> pointers{};

  Params(int32_t link, int32_t resizeUiFlags) {
    for (size_t i = 0; i < records.size(); ++i) pointers[i] = &records[i];
    records[vizorel::ParamLink].kind = kv::KindPopup;
    records[vizorel::ParamLink].u.popup.value = link;
    // The byte pattern steps by 7 modulo 256: byte 0 is 3, byte 36 is 255, byte 37 wraps to 6. As
    // 7 is odd, no value comes back within 256 bytes, so a skipped or shifted byte cannot match by
    // chance.
    auto* bytes = reinterpret_cast<uint8_t*>(&records[vizorel::ParamResizeLayer]);
    for (size_t i = 0; i < sizeof(kv::ParamRecord); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // Set after the fill, which would otherwise overwrite the value the test case asks for.
    records[vizorel::ParamResizeLayer].uiFlags = resizeUiFlags;
  }
  kv::ParamRecord** Array() { return pointers.data(); }
};

// Starts the output with non-zero flags and a text, so a test can tell bits added from flags
// assigned, and a message left alone from one cleared.
void PrimeOutput(FakeEffectHost& host) {
  host.out.flags = 0x1200;
  std::strcpy(host.out.message, "earlier");
}

// Link 1 must give 0, Links 2 and 3 must give 32, and the host's old bits must neither survive nor
// matter: 0x7FFF becomes 0 although it contains 32, and 0x5A5A, which lacks that bit, becomes
// exactly 32.
TEST(ControlRefresh, LinkDecidesTheGreyingWhateverElseUiFlagsHeld) {
  struct Case {
    int32_t link;
    int32_t hostUiFlags;
    int32_t expected;
  } cases[] = {
      {1, 0, 0},       {1, 32, 0},          {1, 0x7FFF, 0}, {2, 0, 32},
      {2, 0x5A5A, 32}, {3, 0x40000001, 32}, {3, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Link " + std::to_string(c.link) + ", host uiFlags " +
                 std::to_string(c.hostUiFlags));
    FakeEffectHost host;
    PrimeOutput(host);
    Params params(c.link, c.hostUiFlags);
    // Taken before the call, as the reference both for the record sent to the host and for the one
    // in the host's array.
    const kv::ParamRecord before = params.records[vizorel::ParamResizeLayer];

    vizorel::RefreshControls(&host.in, &host.out, params.Array());

    ASSERT_EQ(host.updates.size(), 1u);
    const testhost::UpdateCall& call = host.updates[0];
    EXPECT_EQ(call.effect, host.EffectIdentity());
    EXPECT_EQ(call.position, vizorel::ParamResizeLayer);
    EXPECT_EQ(call.record.uiFlags, c.expected);
    // With the host's uiFlags put back, the record sent must equal the original byte for byte; any
    // other field changed or left uncopied fails the comparison.
    kv::ParamRecord sameButUi = call.record;
    sameButUi.uiFlags = before.uiFlags;
    EXPECT_EQ(std::memcmp(&sameButUi, &before, sizeof before), 0);
    // The greying belongs in a copy: the record in the host's own array has to stay as it was
    // passed.
    EXPECT_EQ(std::memcmp(&params.records[vizorel::ParamResizeLayer], &before, sizeof before), 0);
    EXPECT_EQ(host.out.flags, 0x1200u | kv::OutFlagControlUiChanged);
    EXPECT_STREQ(host.out.message, "earlier");
  }
}

// Each row fixes the message, the flags and the exact call order. The log shows that the failure
// text is fetched before the broker is tried, even when nothing fails, and that release is still
// attempted after an acquire that gave no suite.
TEST(ControlRefresh, EveryBrokerOutcomeReportsAsItShould) {
  const std::string acquire = "Acquire PF Param Utils Suite 3";
  const std::string release = "Release PF Param Utils Suite 3";
  struct Case {
    const char* what;
    Broker broker;
    // The fake returns this number whether or not it stores a suite address. The row with 9
    // therefore shows that success is judged by the address, not by the result.
    int32_t acquireResult;
    const char* message;
    // Bits expected on top of the primed 0x1200. A refresh that got no suite must not claim that a
    // control changed, so the rows carry one flag or the other.
    uint32_t flagsAdded;
    std::vector<std::string> log;
  } cases[] = {
      {"suite obtained",
       Broker::GivesSuite,
       0,
       "earlier",
       kv::OutFlagControlUiChanged,
       {"GetString 16", acquire, "UpdateControlUI 10", "GetString 17", release}},
      {"suite obtained with a non-zero result",
       Broker::GivesSuite,
       9,
       "earlier",
       kv::OutFlagControlUiChanged,
       {"GetString 16", acquire, "UpdateControlUI 10", "GetString 17", release}},
      {"acquire leaves the address null",
       Broker::LeavesNull,
       0,
       "Failed to acquire suite.",
       kv::OutFlagShowMessage,
       {"GetString 16", acquire, "FormatText", "GetString 17", release}},
      {"no broker: the release report replaces the acquire report",
       Broker::Absent,
       0,
       "Failed to release suite.",
       kv::OutFlagShowMessage,
       {"GetString 16", "FormatText", "GetString 17", "FormatText"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEffectHost host(c.broker);
    host.acquireResult = c.acquireResult;
    PrimeOutput(host);
    Params params(2, 0);
    vizorel::RefreshControls(&host.in, &host.out, params.Array());
    EXPECT_STREQ(host.out.message, c.message);
    EXPECT_EQ(host.out.flags, 0x1200u | c.flagsAdded);
    // Comparing the whole log also proves what did not happen: without a broker there is no
    // Acquire, no UpdateControlUI and no Release entry, just two texts fetched and two reports
    // formatted.
    EXPECT_EQ(host.log, c.log);
  }
}

TEST(ControlRefresh, ANullFailureTextGivesTheBuiltInText) {
  {
    // The fake's callbacks find their host through one static pointer, set by the constructor and
    // cleared by the destructor. The braces end each fake before the next is made; with
    // overlapping lives, destroying either would leave the other's callbacks without a host.
    FakeEffectHost host(Broker::LeavesNull);
    const void* suite = nullptr;
    EXPECT_EQ(vizorel::AcquireSuiteOrReport(&host.in, &host.out, "Other Suite", 7, nullptr, &suite),
              kv::ErrSuiteFailure);
    EXPECT_STREQ(host.out.message, "Not able to acquire KVFX Suite.");
    // Suite name and version must reach the broker as the caller gave them, not fixed to the suite
    // that the refresh uses.
    EXPECT_EQ(host.log.front(), "Acquire Other Suite 7");
  }
  {
    FakeEffectHost host(Broker::Absent);
    EXPECT_EQ(vizorel::ReleaseSuiteOrReport(&host.in, &host.out, "Other Suite", 7, nullptr),
              kv::ErrSuiteFailure);
    EXPECT_STREQ(host.out.message, "Not able to release KVFX Suite.");
    EXPECT_EQ(host.out.flags, kv::OutFlagShowMessage);
  }
  {  // through the refresh: a table without the failure texts
    FakeEffectHost host(Broker::Absent);
    // Both texts are missing, yet the release wording is expected: without a broker both routines
    // report, and the later report overwrites the earlier.
    host.nullText[vizorel::StrAcquireFailed] = host.nullText[vizorel::StrReleaseFailed] = true;
    Params params(1, 0);
    vizorel::RefreshControls(&host.in, &host.out, params.Array());
    EXPECT_STREQ(host.out.message, "Not able to release KVFX Suite.");
  }
}

TEST(ControlRefresh, SuccessfulSuiteRoutinesReportNothing) {
  FakeEffectHost host;
  PrimeOutput(host);
  const void* suite = nullptr;
  // The failure text "x" is passed just to prove it stays unused: the message must still read
  // "earlier" at the end.
  EXPECT_EQ(vizorel::AcquireSuiteOrReport(&host.in, &host.out, "Other Suite", 7, "x", &suite),
            kv::ErrNone);
  EXPECT_EQ(suite, host.SuiteAddress());
  EXPECT_EQ(vizorel::ReleaseSuiteOrReport(&host.in, &host.out, "Other Suite", 7, "x"), kv::ErrNone);
  EXPECT_EQ(host.log, (std::vector<std::string>{"Acquire Other Suite 7", "Release Other Suite 7"}));
  EXPECT_STREQ(host.out.message, "earlier");
  EXPECT_EQ(host.out.flags, 0x1200u);
}

// The fake formats with vsnprintf, so a translation used as the format would turn "%%" into "%"
// and make "%s" read an argument nobody passed. LeavesNull leaves the acquire report standing,
// Absent the release report, so both paths are covered.
TEST(ControlRefresh, PercentSignsInATranslationAreShownAsWritten) {
  const char* tricky = "Suite 100% indisponible: %s %d %%";
  for (Broker broker : {Broker::LeavesNull, Broker::Absent}) {
    FakeEffectHost host(broker);
    host.texts[vizorel::StrAcquireFailed] = tricky;
    host.texts[vizorel::StrReleaseFailed] = tricky;
    Params params(1, 0);
    vizorel::RefreshControls(&host.in, &host.out, params.Array());
    EXPECT_STREQ(host.out.message, tricky);
  }
}

TEST(ControlRefresh, WithoutAGlobalBlockNothingHappens) {
  FakeEffectHost host;
  // Clears the handle itself, so there is no way to the string table; the empty log shows that not
  // even a text is fetched.
  host.DropGlobalBlock();
  PrimeOutput(host);
  Params params(2, 0);
  vizorel::RefreshControls(&host.in, &host.out, params.Array());
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(host.out.flags, 0x1200u);
}

#if !defined(_WIN32)
TEST(ControlRefresh, CommandsThirteenAndFourteenAnswerNoErrorThroughTheModule) {
  // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here with
  // a dlerror text instead of in the middle of a command.
  void* module = ::dlopen(VIZOREL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto filterMain = reinterpret_cast<kv::FilterMainFn>(::dlsym(module, "FilterMain"));
  ASSERT_NE(filterMain, nullptr);
  for (int32_t command : {kv::CmdParamChanged, kv::CmdRefreshControls}) {
    for (Broker broker : {Broker::GivesSuite, Broker::Absent}) {
      SCOPED_TRACE("command " + std::to_string(command));
      FakeEffectHost host(broker);
      Params params(3, 0);
      // A missing suite is reported through the message and its flag; the command's result stays
      // ErrNone either way.
      EXPECT_EQ(filterMain(command, &host.in, &host.out, params.Array(), nullptr), kv::ErrNone);
      if (broker == Broker::Absent) {
        EXPECT_STREQ(host.out.message, "Failed to release suite.");
        // The output was not primed here, so the flags start at zero and must equal the one added
        // bit.
        EXPECT_EQ(host.out.flags, kv::OutFlagShowMessage);
      } else {
        ASSERT_EQ(host.updates.size(), 1u);
        EXPECT_EQ(host.updates[0].record.uiFlags, kv::UiFlagGreyed);
        EXPECT_EQ(host.out.flags, kv::OutFlagControlUiChanged);
      }
    }
  }
  ::dlclose(module);
}
#endif

}  // namespace
