// kvhost's strictness and test hooks, driven by small stand-in effects that misuse services.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kvhost/core/host.h"

namespace {

// The body of the stand-in effect for the current test, and the parameter array it was given.
std::function<int32_t(int32_t, kv::HostInput*, kv::HostOutput*)> EffectBody;
kv::ParamRecord** EffectParams = nullptr;

int32_t StandInEffect(int32_t command, kv::HostInput* in, kv::HostOutput* out,
                      kv::ParamRecord** params, kv::ImageBuffer*) {
  EffectParams = params;
  return EffectBody(command, in, out);
}

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override { host.UseEntryPoint(StandInEffect); }
  bool HasFault(const std::string& part) {
    for (const std::string& f : host.Faults())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }
  kvhost::Host host{1};
};

}  // namespace

TEST_F(HostServices, DoubleFreeOfAHandleIsReported) {
  EffectBody = [](int32_t, kv::HostInput* in, kv::HostOutput*) {
    kv::HostHandle h = in->utilities->allocHandle(8);
    in->utilities->freeHandle(h);
    in->utilities->freeHandle(h);
    return 0;
  };
  host.Call(1);
  EXPECT_TRUE(HasFault("freed twice"));
}

TEST_F(HostServices, LeftoversAtCommandEndAreReported) {
  EffectBody = [](int32_t, kv::HostInput* in, kv::HostOutput* out) {
    kv::ImageBuffer buffer{};
    in->utilities->createBuffer(in->effectRef, 4, 4, 0, &buffer);
    const void* suite = nullptr;
    in->suiteBroker->acquireSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion, &suite);
    out->flags = 0;
    return 0;
  };
  host.Output().flags = 0x10;
  host.Call(11);
  EXPECT_TRUE(HasFault("buffer was created and not released"));
  EXPECT_TRUE(HasFault("suite was acquired and not released"));
  EXPECT_TRUE(HasFault("flags were cleared"));
}

// A write past the end of a record the host hands over is reported after the command, and the
// host repairs what it hit, so the next command is held to the same check afresh.
TEST_F(HostServices, AWritePastARecordIsReportedAndRepaired) {
  auto past = [](void* record, size_t size) {
    std::memset(static_cast<char*>(record) + size, 0x55, 8);
  };
  struct Case {
    const char* fault;
    std::function<void(kv::HostInput*, kv::HostOutput*)> write;
  };
  const Case cases[] = {
      {"command 11: a write past the end of HostInput",
       [&](kv::HostInput* in, kv::HostOutput*) { past(in, sizeof *in); }},
      {"command 11: a write past the end of HostOutput",
       [&](kv::HostInput*, kv::HostOutput* out) { past(out, sizeof *out); }},
      {"command 11: a write past the end of the parameter array",
       [&](kv::HostInput*, kv::HostOutput*) { past(EffectParams[0], sizeof **EffectParams); }},
      {"command 11: the host's service tables were overwritten",
       [](kv::HostInput* in, kv::HostOutput*) {
         const_cast<kv::HostUtilities*>(in->utilities)->copyText = nullptr;
       }},
  };
  // A parameter array of one entry, the input layer.
  EffectBody = [](int32_t, kv::HostInput*, kv::HostOutput* out) {
    out->paramCount = 1;
    return 0;
  };
  ASSERT_EQ(host.DefineParams(), 0);
  for (const Case& c : cases) {
    const size_t before = host.Faults().size();
    EffectBody = [&](int32_t, kv::HostInput* in, kv::HostOutput* out) {
      c.write(in, out);
      return 0;
    };
    host.Call(11);
    const std::vector<std::string> faults = host.Faults();
    ASSERT_EQ(faults.size(), before + 1) << c.fault;
    EXPECT_EQ(faults.back(), c.fault);
    EffectBody = [](int32_t, kv::HostInput*, kv::HostOutput*) { return 0; };
    host.Call(11);
    EXPECT_EQ(host.Faults().size(), before + 1) << "not repaired after: " << c.fault;
  }
  EXPECT_NE(host.Utilities().copyText, nullptr);
}

TEST_F(HostServices, ABalancedCommandLeavesNoFault) {
  EffectBody = [](int32_t, kv::HostInput* in, kv::HostOutput*) {
    kv::ImageBuffer buffer{};
    if (in->utilities->createBuffer(in->effectRef, 4, 4, 0, &buffer) != 0) return 1;
    if (in->utilities->releaseBuffer(in->effectRef, &buffer) != 0) return 2;
    const void* suite = nullptr;
    in->suiteBroker->acquireSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion, &suite);
    if (suite == nullptr) return 3;
    in->suiteBroker->releaseSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion);
    return 0;
  };
  EXPECT_EQ(host.Call(11), 0);
  EXPECT_TRUE(host.Faults().empty());
}

TEST_F(HostServices, AServiceFailsAtItsKthCallOnly) {
  std::vector<int32_t> results;
  EffectBody = [&](int32_t, kv::HostInput* in, kv::HostOutput*) {
    kv::Pixel8 pixel{};
    uint8_t data[4] = {255, 1, 2, 3};
    kv::ImageBuffer source{};
    source.data = data;
    source.rowBytes = 4;
    source.width = source.height = 1;
    kv::SamplingBlock block{};
    block.source = &source;
    for (int i = 0; i < 4; ++i)
      results.push_back(in->utilities->sampleAt(in->effectRef, 0, 0, &block, &pixel));
    return 0;
  };
  host.FailAt(kvhost::Service::SampleAt, 3, 99);
  host.Call(11);
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 99, 0}));
  EXPECT_EQ(host.Calls(kvhost::Service::SampleAt), 4);
}

TEST_F(HostServices, FailedAcquireLeavesNoSuite) {
  const void* suite = &suite;
  EffectBody = [&](int32_t, kv::HostInput* in, kv::HostOutput*) {
    in->suiteBroker->acquireSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion, &suite);
    in->suiteBroker->releaseSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion);
    return 0;
  };
  host.FailAt(kvhost::Service::AcquireSuite, 1);
  host.Call(14);
  EXPECT_EQ(suite, nullptr);
  EXPECT_TRUE(host.Faults().empty());
}
