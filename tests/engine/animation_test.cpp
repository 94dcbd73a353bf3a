// Keys, interpolation, holding and easing.
#include "kvhost/engine/animation.h"

#include <cmath>
#include <functional>

#include "tests/engine/loupe_animation.h"

namespace kvhost::engine {
namespace {

TEST(Animation, InterpolatesNumbersAndPointsAndHoldsTheRest) {
  // `Opacity=75` has no frame and is therefore a constant, the same on every frame.
  const Animation a =
      Make({"Center@0=100,100", "Center@48=800,400", "Magnification@0=100", "Magnification@48=400",
            "Shape@0=Circle", "Shape@24=Square", "Resize Layer@10=on", "Opacity=75"});
  struct Case {
    const char* name;
    int64_t frame;
    const char* value;
  } cases[] = {
      {"Center", 0, "100,100"},
      {"Center", 12, "275,175"},
      {"Center", 24, "450,250"},
      {"Center", 48, "800,400"},
      {"Center", 60, "800,400"},  // after the last key: hold
      {"Magnification", 1, "106.25"},
      {"Magnification", 47, "393.75"},
      {"Shape", 23, "Circle"},
      {"Shape", 24, "Square"},
      {"Shape", 99, "Square"},
      {"Resize Layer", 0, "on"},  // before the first key: the first key holds
      {"Opacity", 1234, "75"},
  };
  // A quarter of the way, at frame 12 of 48, Center is 100 + 700 / 4 = 275 and 100 + 300 / 4 =
  // 175. One frame of Magnification adds 300 / 48 = 6.25. Shape cannot be blended, so it keeps
  // Circle up to frame 23 and changes on the key itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "@" + std::to_string(c.frame));
    EXPECT_EQ(ValueOf(a, c.name, c.frame), c.value);
  }
  // Order of first appearance, every control on every frame.
  std::vector<std::string> names;
  for (const ControlValue& v : a.ValuesAt(5)) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Center", "Magnification", "Shape", "Resize Layer",
                                             "Opacity"}));
}

// The ease written on a key shapes the stretch from that key to the next. In-out is 3t² - 2t³: at
// frame 2 of 10, t = 0.2 gives 0.12 - 0.016 = 0.104, hence 10.4, and t = 0.8 gives 89.6. Hold
// stays on the first value through frame 9 and jumps at the next key.
TEST(Animation, EasesShapeTheWayBetweenKeys) {
  struct Case {
    const char* firstKey;
    const char* option;  // --ease, or null
    int64_t frame;
    const char* value;
  } cases[] = {
      {"Size@0=0", nullptr, 5, "50"},         {"Size@0~linear=0", "inout", 5, "50"},
      {"Size@0~in=0", nullptr, 5, "25"},      {"Size@0~out=0", nullptr, 5, "75"},
      {"Size@0~inout=0", nullptr, 2, "10.4"}, {"Size@0=0", "inout", 8, "89.6"},
      {"Size@0~hold=0", nullptr, 9, "0"},     {"Size@0~hold=0", nullptr, 10, "100"},
      {"Size@0~InOut=0", nullptr, 5, "50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firstKey) + " frame " + std::to_string(c.frame));
    Animation a = Make({c.firstKey, "Size@10=100"});
    // The default is set after the keys were added and still reaches them, because a key without
    // an ease of its own takes the default when it is evaluated.
    if (c.option) a.SetDefaultEase(*ParseEase(c.option));
    EXPECT_EQ(ValueOf(a, "Size", c.frame), c.value);
  }
  // Both ends must be exact, or a value would jump slightly on its keys. Hold is left out, since
  // it does not travel between them.
  for (Ease e : {Ease::Linear, Ease::In, Ease::Out, Ease::InOut}) {
    EXPECT_EQ(ApplyEase(e, 0.0), 0.0);
    EXPECT_EQ(ApplyEase(e, 1.0), 1.0);
  }
}

TEST(Animation, KeysMayComeInAnyOrderAndNamesInAnyCase) {
  // The keys are given as 48, 0, 24 but must be used in frame order. Frame 12 then lies between
  // 100,100 and 0,0, and frame 36 between 0,0 and 800,400.
  const Animation a = Make({"center@48=800,400", "Center@0=100,100", "CENTER@24=0,0"});
  EXPECT_EQ(ValueOf(a, "center", 12), "50,50");
  EXPECT_EQ(ValueOf(a, "center", 36), "400,200");
  // Spellings the registry takes for one name are one track.
  Animation b(LoupeKinds);
  ASSERT_EQ(b.AddSetting("Opacity@0=10"), "");
  EXPECT_EQ(b.AddSetting("o-pacity@10=20"), "");
  EXPECT_EQ(b.Tracks().size(), 1u);
}

TEST(Animation, PerCentsInterpolateAsWrittenAndAgainstPixelsOnTheLayer) {
  Animation a =
      Make({"Magnification@0=100%", "Magnification@10=300", "Center@0=0%,10", "Center@10=50%,30"});
  // For a plain number the per cent sign changes nothing: halfway from 100% to 300 is 200.
  EXPECT_EQ(ValueOf(a, "Magnification", 5), "200");
  // Both keys in per cent: the way is in per cent, whatever the layer.
  EXPECT_EQ(ValueOf(a, "Center", 5), "25%,20");
  ASSERT_EQ(a.AddSetting("Center@20=100,0%"), "");
  // One in per cent and one in pixels: pixels of the layer it is asked for.
  std::string between;
  // On a 400 x 200 layer the key at frame 10, 50%,30, is 200,30 and the key at frame 20, 100,0%,
  // is 100,0. Halfway between them is 150,15. Each axis is converted by its own side of the layer.
  for (const ControlValue& v : a.ValuesAt(15, 400, 200))
    if (v.name == "Center") between = v.value;
  EXPECT_EQ(between, "150,15");
}

// Every key of every track as --set spells it.
std::vector<std::string> KeyTexts(const Animation& a) {
  std::vector<std::string> texts;
  for (const Track& t : a.Tracks())
    for (const Key& k : t.keys) texts.push_back(KeyText(t, k));
  return texts;
}

// Each edit is checked through the full list of keys, so a change to a key or track it should have
// left alone fails as well. `refused` means that the edit must give a reason and leave the list as
// it was.
TEST(Animation, KeysArePutInPlaceAndRemovedOneByOne) {
  struct Case {
    const char* what;
    std::vector<const char*> before;
    std::function<std::string(Animation&)> edit;  // empty, or why it did nothing
    std::vector<std::string> after;
    bool refused = false;
  };
  const Case cases[] = {
      {"a key on a new frame goes in order",
       {"Size@0=10", "Size@20=30"},
       [](Animation& a) {
         // The name is matched without regard to case, and the track keeps the spelling it was
         // first given.
         return a.PutKey("size", Key{10, "20", Ease::In});
       },
       {"Size@0=10", "Size@10~in=20", "Size@20=30"}},
      {"a key on a keyed frame replaces it",
       {"Size@0~out=10", "Size@20=30"},
       [](Animation& a) {
         // The new key replaces the old one completely: without an ease of its own, the former
         // `~out` is gone too.
         return a.PutKey("Size", Key{0, "15", std::nullopt});
       },
       {"Size@0=15", "Size@20=30"}},
      {"a key replaces a constant",
       {"Opacity=50", "Size=3"},
       [](Animation& a) {
         // The constant's track is dropped and a keyed one is added at the end, so Opacity now
         // comes after Size.
         return a.PutKey("Opacity", Key{5, "60", std::nullopt});
       },
       {"Size=3", "Opacity@5=60"}},
      {"a bad key changes nothing",
       {"Center@0=1,2"},
       [](Animation& a) {
         return a.PutKey("Center", Key{0, "12", std::nullopt});
       },
       {"Center@0=1,2"},
       true},
      {"removing a key keeps the rest",
       {"Size@0=10", "Size@20=30"},
       [](Animation& a) { return a.RemoveKey("Size", 20) ? "" : "none"; },
       {"Size@0=10"}},
      {"removing the last key drops the track",
       {"Size@0=10", "Shape=Square"},
       [](Animation& a) { return a.RemoveKey("Size", 0) ? "" : "none"; },
       {"Shape=Square"}},
      {"removing a key that is not there",
       {"Size@0=10", "Shape=Square"},
       [](Animation& a) { return a.RemoveKey("Size", 3) || a.RemoveKey("Shape", 0) ? "" : "none"; },
       {"Size@0=10", "Shape=Square"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Animation a(LoupeKinds);
    for (const char* s : c.before) ASSERT_EQ(a.AddSetting(s), "") << s;
    // Removing returns only a bool, which the edits turn into a text so that both kinds of edit
    // can be checked alike. The last case also shows that a constant does not count as a key on
    // frame 0.
    const std::string e = c.edit(a);
    EXPECT_EQ(!e.empty(), c.refused) << e;
    EXPECT_EQ(KeyTexts(a), c.after);
  }
}

// Adding a second key on a frame is an error here, whereas `PutKey` replaces the first. A constant
// and keys for one control are refused in either order.
TEST(Animation, BadSettingsAreOneLineErrors) {
  struct Case {
    std::vector<const char*> before;
    const char* setting;
    const char* mentions;
  } cases[] = {
      {{}, "Center", "expected Name=value"},
      {{}, "=5", "missing control name"},
      {{}, "Zoom@0=5", "unknown control \"Zoom\""},
      {{}, "Size@x=5", "frame must be a whole number"},
      {{}, "Size@-1=5", "frame must be a whole number"},
      {{}, "Size@=5", "frame must be a whole number"},
      {{}, "Size@3~bounce=5", "unknown ease"},
      {{}, "Size@3=big", "needs a number"},
      {{}, "Center@3=100", "needs a point"},
      {{}, "Center@3=1,2,3", "needs a point"},
      {{"Size@3=1"}, "Size@3=2", "two keys on frame 3"},
      {{"Size=1"}, "Size@3=2", "both as a constant and with keys"},
      {{"Size@3=1"}, "Size=2", "both as a constant and with keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Animation a(LoupeKinds);
    for (const char* b : c.before) ASSERT_EQ(a.AddSetting(b), "");
    const std::string error = a.AddSetting(c.setting);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    // The message must quote the setting as it was typed, so the user can tell which of several
    // was wrong.
    EXPECT_NE(error.find(c.setting), std::string::npos) << error;
  }
}

TEST(Animation, CommandLineReplacesWholePresetTracks) {
  Animation preset = Make({"Size@0=10", "Size@10=20", "Shape=Square"});
  // Tracks are replaced whole, not merged key by key: the preset alone would give Size 15 at frame
  // 5, but the constant 50 takes over. Shape is not overridden and stays, and Opacity is added.
  preset.OverrideWith(Make({"Size=50", "Opacity=30"}));
  EXPECT_EQ(ValueOf(preset, "Size", 5), "50");
  EXPECT_EQ(ValueOf(preset, "Shape", 5), "Square");
  EXPECT_EQ(ValueOf(preset, "Opacity", 5), "30");
}

}  // namespace
}  // namespace kvhost::engine
