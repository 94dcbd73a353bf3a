// kvhost's strictness and test hooks, driven by small stand-in effects that misuse services.
#include <gtest/gtest.h>

#include <functional>

#include "kvhost/core/host.h"

namespace {

// The body of the stand-in effect for the current test.
std::function<int32_t(int32_t, kv::HostInput*, kv::HostOutput*)> EffectBody;

// A plain function carries no captures, so this one forwards to EffectBody, which lets a test use
// a lambda that writes to its own locals. Assign EffectBody before host.Call: an empty
// std::function throws when called, and one left by an earlier test may refer to locals that are
// gone.
int32_t StandInEffect(int32_t command, kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord**,
                      kv::ImageBuffer*) {
  return EffectBody(command, in, out);
}

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override { host.UseEntryPoint(StandInEffect); }
  // Matches any part of a fault's text, so a test pins the telling phrase and not the whole
  // wording.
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
  // Sets a flag before the command runs, so that the effect's own out->flags = 0 has something to
  // clear.
  host.Output().flags = 0x10;
  host.Call(11);
  EXPECT_TRUE(HasFault("buffer was created and not released"));
  EXPECT_TRUE(HasFault("suite was acquired and not released"));
  EXPECT_TRUE(HasFault("flags were cleared"));
}

TEST_F(HostServices, ABalancedCommandLeavesNoFault) {
  EffectBody = [](int32_t, kv::HostInput* in, kv::HostOutput*) {
    kv::ImageBuffer buffer{};
    // Each step that can fail returns its own number, so a failed check on the result tells which
    // step it was.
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
  // One command makes four sampleAt calls. The third gives 99 and the fourth works again, so the
  // failure does not stick, and the failed call still counts towards the 4.
  host.Call(11);
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 99, 0}));
  EXPECT_EQ(host.Calls(kvhost::Service::SampleAt), 4);
}

TEST_F(HostServices, FailedAcquireLeavesNoSuite) {
  // Starts out non-null, pointing at itself, so the null seen at the end must have been written by
  // the failed acquire.
  const void* suite = &suite;
  EffectBody = [&](int32_t, kv::HostInput* in, kv::HostOutput*) {
    in->suiteBroker->acquireSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion, &suite);
    // Releasing after a failed acquire must not be reported as a fault either.
    in->suiteBroker->releaseSuite(kv::ParamUtilsSuiteName, kv::ParamUtilsSuiteVersion);
    return 0;
  };
  host.FailAt(kvhost::Service::AcquireSuite, 1);
  host.Call(14);
  EXPECT_EQ(suite, nullptr);
  EXPECT_TRUE(host.Faults().empty());
}
