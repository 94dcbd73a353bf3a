// Loads the real built Vizorel.kvx into a fresh kvhost Host for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kvhost/core/host.h"

inline std::string PluginPath() { return VIZOREL_PLUGIN_PATH; }

// The build of the other platform, when it has been built beside this one.
inline std::string OtherPluginPath() {
#if defined(_WIN32)
  return std::string(VIZOREL_SOURCE_DIR) + "/build/linux/Vizorel.kvx";
#else
  return std::string(VIZOREL_SOURCE_DIR) + "/build/windows/Vizorel.kvx";
#endif
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string error = host.Load(PluginPath());
    ASSERT_EQ(error, "");
  }
  // A test that ends with faults recorded shows them.
  void TearDown() override {
    for (const std::string& f : host.Faults()) ADD_FAILURE() << "host fault: " << f;
  }
  kvhost::Host host{1};
};
