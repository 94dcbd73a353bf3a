// DefineParams as the host receives it: every control's fields (carried values included), the
// choices and label passed by address, a failing AddParam, and translated names too long for
// the 32-byte field.
#include "controls/param_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "controls/effect_strings.h"
#include "tests/effect/effect_host_fake.h"

namespace {

using testhost::FakeEffectHost;

// Whole number to 16.16 fixed point: 150 becomes 9830400. The largest value used, 20000, gives
// 1310720000, which still fits; anything above 32767 would overflow int32_t.
constexpr int32_t F(int32_t whole) { return whole * 65536; }

// One row of expectations. The meaning of v depends on kind, and entries a row leaves out are
// zero.
struct ExpectedControl {
  // Independent of the position: Link is registered fourth but has id 11.
  int32_t id;
  int32_t kind;
  const char* name;
  int32_t flags;
  // Index into the fake's texts, so the pointer in the record can be compared with the table's own
  // string.
  int32_t textIndex;  // choices or label; -1: none
  // popup: value, count, default; slider: value, valid min/max, slider min/max, default,
  // precision, display flags (whole numbers); point: x, y, default x, default y.
  int32_t v[9];
};

// Rows stand in registration order, so row i describes position i + 1 and the record at
// host.added[i]. Reordering them breaks the call-order and failure tests as well.
const ExpectedControl Expected[10] = {
    {10, kv::KindPopup, "Shape", 0, vizorel::StrShapeChoices, {1, 2, 1}},
    {1, kv::KindPoint, "Center", 0, -1, {50, 50, 50, 50}},
    {3, kv::KindFixedSlider, "Magnification", 0, -1, {150, 100, 20000, 100, 600, 150, 1, 0}},
    {11, kv::KindPopup, "Link", 64, vizorel::StrLinkChoices, {1, 3, 1}},
    {2, kv::KindFixedSlider, "Size", 0, -1, {100, 1, 4000, 10, 600, 100, 1, 0}},
    {4, kv::KindFixedSlider, "Feather", 32, -1, {0, 0, 1000, 0, 50, 0, 1, 0}},
    {5, kv::KindFixedSlider, "Opacity", 32, -1, {100, 0, 100, 0, 100, 100, 1, 1}},
    {8, kv::KindPopup, "Scaling", 0, vizorel::StrScalingChoices, {1, 3, 1}},
    {12, kv::KindPopup, "Blending Mode", 0, vizorel::StrBlendingModeChoices, {2, 22, 2}},
    {9, kv::KindCheckbox, " ", 0, vizorel::StrResizeLayerLabel, {0, 0}},
};

// The last two arguments are null, so these tests also require that registration works without
// them.
int32_t Define(FakeEffectHost& host) {
  return vizorel::DefineParams(&host.in, &host.out, nullptr, nullptr);
}

TEST(ParamSet, EveryControlArrivesAsTheHostExpects) {
  FakeEffectHost host;
  // An impossible count beforehand, so the 11 below must have been written by the call. It is one
  // more than the ten records added.
  host.out.paramCount = -7;
  ASSERT_EQ(Define(host), kv::ErrNone);
  EXPECT_EQ(host.out.paramCount, 11);
  ASSERT_EQ(host.added.size(), 10u);

  for (int i = 0; i < 10; ++i) {
    const ExpectedControl& e = Expected[i];
    const kv::ParamRecord& r = host.added[i];
    SCOPED_TRACE("position " + std::to_string(i + 1) + " (" + e.name + ")");
    EXPECT_EQ(r.id, e.id);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_STREQ(r.name, e.name);
    EXPECT_EQ(r.flags, e.flags);
    EXPECT_EQ(r.uiFlags, 0);
    for (uint8_t b : r.bytes8To11) EXPECT_EQ(b, 0);
    for (uint8_t b : r.bytes52To55) EXPECT_EQ(b, 0);
    switch (e.kind) {
      case kv::KindPopup:
        EXPECT_EQ(r.u.popup.value, e.v[0]);
        EXPECT_EQ(r.u.popup.choiceCount, e.v[1]);
        EXPECT_EQ(r.u.popup.defaultChoice, e.v[2]);
        // The very text of the string table, not a copy of it.
        EXPECT_EQ(r.u.popup.choices, host.returned[e.textIndex]);
        // EXPECT_EQ on two char pointers compares addresses, so a copy with equal text would fail
        // here where EXPECT_STREQ would pass it.
        EXPECT_EQ(r.u.popup.choices, host.texts[e.textIndex].c_str());
        break;
      case kv::KindPoint:
        EXPECT_EQ(r.u.point.x, F(e.v[0]));
        EXPECT_EQ(r.u.point.y, F(e.v[1]));
        EXPECT_EQ(r.u.point.flag, 0);
        EXPECT_EQ(r.u.point.defaultX, F(e.v[2]));
        EXPECT_EQ(r.u.point.defaultY, F(e.v[3]));
        break;
      case kv::KindFixedSlider:
        EXPECT_EQ(r.u.slider.value, F(e.v[0]));
        EXPECT_EQ(r.u.slider.validMin, F(e.v[1]));
        EXPECT_EQ(r.u.slider.validMax, F(e.v[2]));
        EXPECT_EQ(r.u.slider.sliderMin, F(e.v[3]));
        EXPECT_EQ(r.u.slider.sliderMax, F(e.v[4]));
        EXPECT_EQ(r.u.slider.defaultValue, F(e.v[5]));
        // Precision and display flags are plain integers; unlike the six values above they are not
        // scaled by 65536.
        EXPECT_EQ(r.u.slider.precision, e.v[6]);
        EXPECT_EQ(r.u.slider.displayFlags, e.v[7]);
        EXPECT_EQ(r.u.slider.text60To91[0], '\0');
        EXPECT_EQ(r.u.slider.text92To123[0], '\0');
        break;
      case kv::KindCheckbox:
        EXPECT_EQ(r.u.checkbox.value, e.v[0]);
        EXPECT_EQ(r.u.checkbox.defaultValue, e.v[1]);
        EXPECT_EQ(r.u.checkbox.label, host.texts[e.textIndex].c_str());
        break;
    }
  }
}

// Each control fetches its name, copies it, then fetches its choices or label, then registers.
TEST(ParamSet, CallsComeInTheRegistrationOrder) {
  FakeEffectHost host;
  ASSERT_EQ(Define(host), kv::ErrNone);
  std::vector<std::string> expected;
  // String-table indexes of the ten names. The gaps 2, 6, 11, 13 and 15 are the choices and the
  // label, which come from textIndex. Shape thus expects GetString 1, CopyText Shape, GetString 2,
  // AddParam 10.
  const int32_t nameIndex[10] = {1, 3, 4, 5, 7, 8, 9, 10, 12, 14};
  for (int i = 0; i < 10; ++i) {
    expected.push_back("GetString " + std::to_string(nameIndex[i]));
    expected.push_back(std::string("CopyText ") + Expected[i].name);
    if (Expected[i].textIndex >= 0) {
      expected.push_back("GetString " + std::to_string(Expected[i].textIndex));
    }
    expected.push_back("AddParam " + std::to_string(Expected[i].id));
  }
  // The fake also logs an extra "bad arguments" entry when GetString or AddParam gets an
  // unexpected table, effect or index, so this comparison checks the arguments too.
  EXPECT_EQ(host.log, expected);
}

TEST(ParamSet, FailingAddParamStopsAtOnceAndLeavesTheCountAlone) {
  // The first and last calls, and some in between for both sliders and a popup.
  for (int failAt : {1, 3, 4, 5, 10}) {
    SCOPED_TRACE("AddParam fails at call " + std::to_string(failAt));
    FakeEffectHost host;
    host.failAddParamAt = failAt;
    // A different result for each case, 8 to 17, so the value returned must be the one AddParam
    // gave and not a fixed error code.
    host.failAddParamWith = 7 + failAt;
    host.out.paramCount = 1234;
    host.out.flags = 0x1200;
    EXPECT_EQ(Define(host), 7 + failAt);
    EXPECT_EQ(host.out.paramCount, 1234);
    EXPECT_EQ(host.out.flags, 0x1200u);
    EXPECT_EQ(host.out.message[0], '\0');
    // The fake stores a record before it decides to fail, so the refused one counts: a failure at
    // call 3 leaves three records.
    ASSERT_EQ(host.added.size(), static_cast<size_t>(failAt));
    for (int i = 0; i < failAt; ++i) EXPECT_EQ(host.added[i].id, Expected[i].id);
    // The refused AddParam must be the last entry: no further text is fetched and no later control
    // is tried.
    EXPECT_EQ(host.log.back(), "AddParam " + std::to_string(Expected[failAt - 1].id));
  }
}

TEST(ParamSet, WithoutAGlobalBlockNothingIsRegistered) {
  // Two ways to have no block: a null handle, and a valid handle whose block address is null. Each
  // needs its own check before the block is read.
  for (bool dropHandle : {true, false}) {
    FakeEffectHost host;
    if (dropHandle)
      host.DropGlobalBlock();
    else
      host.EmptyGlobalBlock();
    host.out.paramCount = 5;
    EXPECT_EQ(Define(host), kv::ErrNone);
    EXPECT_EQ(host.out.paramCount, 5);
    EXPECT_TRUE(host.log.empty());
  }
}

// Feather (flags 32, right after the name) shows an overrun by an unbounded CopyText.
TEST(ParamSet, LongTranslatedNamesAreCutOnACharacterBoundary) {
  // The field holds 31 bytes and a terminator, so the cases sit around that edge. After a30 a
  // two-byte character would fill bytes 31 and 32, so it goes entirely and 30 bytes remain; after
  // a29 it ends at byte 31 and stays.
  const std::string a29(29, 'a'), a30(30, 'a'), a31(31, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"31 bytes fit untouched", a31, a31},
      {"32 ASCII bytes lose the last", a31 + "b", a31},
      {"two-byte character across the cut",
       a30 + "\xC3\xA9"
             "x",
       a30},
      {"two-byte character ending at byte 31",
       a29 + "\xC3\xA9"
             "x",
       a29 + "\xC3\xA9"},
      {"three-byte character across the cut", a29 + "\xE2\x82\xAC", a29},
      {"four-byte character across the cut",
       a29 + "\xF0\x9F\x94\x8D"
             "zz",
       a29},
      {"far too long", std::string(200, 'x'), std::string(31, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEffectHost host;
    host.texts[vizorel::StrFeatherName] = c.text;
    ASSERT_EQ(Define(host), kv::ErrNone);
    // Feather is the sixth control registered, hence index 5 here and in copyTextInputs.
    const kv::ParamRecord& feather = host.added[5];
    // The bound keeps an unterminated name from being read past its field; it would come out 32
    // bytes long and fail the comparison.
    EXPECT_EQ(std::string(feather.name, ::strnlen(feather.name, 32)), c.expected);
    EXPECT_EQ(feather.flags, 32);
    EXPECT_EQ(feather.u.slider.validMax, F(1000));
    // The fake's CopyText is a plain strcpy, so the text must already be cut when it is handed
    // over; trimming the field afterwards would be too late.
    EXPECT_EQ(host.copyTextInputs[5], c.expected);
  }
}

}  // namespace
