// kvhost validate on the built plug-in: a seeded run finds nothing, reaches every service at one
// call site or more, and refuses to call a file that is not a plug-in a success.
#include <gtest/gtest.h>

#include "kvhost/core/host.h"
#include "kvhost/validate/validator.h"
#include "tests/support/plugin_fixture.h"

namespace {

kvhost::ValidateReport Validate(uint64_t seed, int32_t iterations, int32_t threads, bool sweep) {
  kvhost::ValidateOptions o;
  o.plugin = PluginPath();
  o.seed = seed;
  o.iterations = iterations;
  o.threads = threads;
  o.sweep = sweep;
  kvhost::ValidateReport report;
  EXPECT_EQ(kvhost::RunValidation(o, &report, {}), "");
  return report;
}

}  // namespace

TEST(Validate, SweepAndSequencesFindNoFault) {
  const kvhost::ValidateReport r = Validate(1, 120, 4, true);
  for (const std::string& f : r.faults) ADD_FAILURE() << f;
  EXPECT_GT(r.counts.sequences, 0);
  EXPECT_GT(r.counts.renders, 0);
  EXPECT_GT(r.counts.callSites, 0);
  EXPECT_GT(r.counts.pixelsChecked, 0);
  // Every service the effect uses was made to fail somewhere.
  for (const std::string& note : r.notes)
    EXPECT_EQ(note.rfind("never called", 0), std::string::npos) << note;
}

// Seeds that once showed something, and a spread of others; sequences only.
TEST(Validate, MoreSeedsFindNoFault) {
  for (uint64_t seed : {2ull, 3ull, 0xC0FFEEull, 20240611ull}) {
    const kvhost::ValidateReport r = Validate(seed, 60, 3, false);
    for (const std::string& f : r.faults) ADD_FAILURE() << "seed " << seed << ": " << f;
  }
}

TEST(Validate, ANonPluginIsAnErrorNotARun) {
  kvhost::ValidateOptions o;
  o.plugin = std::string(VIZOREL_SOURCE_DIR) + "/README.md";
  kvhost::ValidateReport report;
  EXPECT_NE(kvhost::RunValidation(o, &report, {}), "");
}

TEST(Validate, ARunOfNothingIsAFault) {
  kvhost::ValidateOptions o;
  o.plugin = PluginPath();
  o.iterations = 0;
  o.sweep = false;
  kvhost::ValidateReport report;
  ASSERT_EQ(kvhost::RunValidation(o, &report, {}), "");
  EXPECT_FALSE(report.faults.empty());
}
