// kvhost's bounded FormatText and CopyText.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "kvhost/core/host.h"
#include "kvhost/core/text.h"

namespace {

std::string Format(size_t capacity, const char* format, ...) {
  std::string dest(capacity + 8, '#');  // guard bytes past the capacity
  va_list args;
  va_start(args, format);
  kvhost::FormatBounded(dest.data(), capacity, format, args);
  va_end(args);
  EXPECT_EQ(dest.substr(capacity), std::string(8, '#')) << "wrote past the capacity";
  return std::string(dest.c_str());
}

}  // namespace

TEST(HostText, FormatsTheDirectivesTheEffectUses) {
  EXPECT_EQ(Format(256, "v%ld.%ld", int32_t{1}, int32_t{1}), "v1.1");
  EXPECT_EQ(Format(256, "%d|%ld", int32_t{-7}, int32_t{INT32_MIN}), "-7|-2147483648");
  EXPECT_EQ(Format(256, "%s and %s", "one", "two"), "one and two");
  EXPECT_EQ(Format(256, "100%% %s", "50% off"), "100% 50% off");  // an argument is not a format
  EXPECT_EQ(Format(256, "odd %q %"), "odd %q %");
}

TEST(HostText, NeverWritesPastTheCapacity) {
  const std::string longText(300, 'a');
  EXPECT_EQ(Format(256, "%s", longText.c_str()), std::string(255, 'a'));
  EXPECT_EQ(Format(32, "%s%ld", longText.c_str(), int32_t{5}), std::string(31, 'a'));
  EXPECT_EQ(Format(4, "%ld", int32_t{123456}), "123");
  EXPECT_EQ(Format(1, "x"), "");
  // A cut keeps whole UTF-8 sequences: "é" is two bytes and does not fit after "abcd".
  EXPECT_EQ(Format(6, "abcd\xC3\xA9"), "abcd");
  char small[8];
  EXPECT_EQ(kvhost::CopyBounded(small, sizeof small, "Magnification"), 1);
  EXPECT_STREQ(small, "Magnifi");
  EXPECT_EQ(kvhost::CopyBounded(small, sizeof small, "Size"), 0);
  EXPECT_STREQ(small, "Size");
}

TEST(HostText, MessageHasTheHostCapacityAndOtherTextsThirtyTwo) {
  kvhost::Host host(1);
  EXPECT_EQ(host.CapacityOf(host.Output().message), 256u);
  kv::ParamRecord record{};
  EXPECT_EQ(host.CapacityOf(record.name), 32u);
  kvhost::CurrentHostScope current(&host);
  const std::string longName(40, 'n');
  host.Utilities().copyText(record.name, longName.c_str());
  EXPECT_EQ(std::string(record.name), std::string(31, 'n'));
  EXPECT_EQ(record.flags, 0);  // the byte after the name stayed untouched
}
