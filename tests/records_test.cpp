// The ABI headers compile and keep their layout; offsets are asserted at compile time.
#include "host/records.h"

#include <gtest/gtest.h>

#include "host/services.h"
#include "host/string_table_records.h"

TEST(Records, FixedSizes) {
  EXPECT_EQ(sizeof(kv::ParamRecord), 176u);
  EXPECT_EQ(sizeof(kv::SamplingBlock), 104u);
  EXPECT_EQ(sizeof(kv::CompositeMode), 16u);
  EXPECT_EQ(sizeof(kv::StringEntry), 32u);
}
