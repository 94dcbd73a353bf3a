// Preset files: a whole setup saved and read back, hand-written ones, and the refusals.
#include "kvhost/engine/preset.h"

#include <sys/stat.h>

#include <algorithm>

#include "tests/engine/loupe_animation.h"
#include "tests/scratch_dir.h"

namespace kvhost::engine {
namespace {

using PresetFile = kvhost::testing::ScratchDir;

// Saves a setup holding two keyed controls and one fixed value, loads it into a fresh Preset, and
// compares the two by evaluated values and then by text. The text comparison catches a difference
// that the sampled frames would not show.
TEST_F(PresetFile, RoundTripKeepsKeysEasesAndSettings) {
  Preset saved(LoupeKinds);
  saved.animation = Make({"Shape=Square", "Center@0~inout=100,100", "Center@48=800,400",
                          "Blending Mode@0=Normal", "Blending Mode@20=Screen"});
  saved.animation.SetDefaultEase(Ease::Out);
  saved.frames = "0-48x2";
  saved.downsample = "1/2";
  saved.threads = 3;
  saved.pixelOrder = "raster";
  ASSERT_EQ(SavePreset(Path("p.json"), saved), "");
  // The folder holds the preset and nothing else, so a save that left a working file behind would
  // fail here.
  EXPECT_EQ(Listing(), std::vector<std::string>{"p.json"});

  Preset loaded(LoupeKinds);
  ASSERT_EQ(LoadPreset(Path("p.json"), loaded), "");
  EXPECT_EQ(loaded.frames, "0-48x2");
  EXPECT_EQ(loaded.downsample, "1/2");
  EXPECT_EQ(loaded.threads, 3);
  EXPECT_EQ(loaded.pixelOrder, "raster");
  EXPECT_EQ(loaded.animation.DefaultEase(), Ease::Out);
  // 0 and 48 are Center's keys and 20 is Blending Mode's second one; 7 and 33 fall between
  // Center's keys, where a lost ease would change the value.
  for (int64_t f : {0, 7, 20, 33, 48}) {
    SCOPED_TRACE(f);
    const auto a = saved.animation.ValuesAt(f), b = loaded.animation.ValuesAt(f);
    // Must stop the test on a mismatch, because the loop below indexes b by a's size.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].name, b[i].name);
      EXPECT_EQ(a[i].value, b[i].value);
    }
  }
  // Saving what was loaded gives the same file.
  ASSERT_EQ(SavePreset(Path("q.json"), loaded), "");
  EXPECT_EQ(ReadBytes("p.json"), ReadBytes("q.json"));
  // The text form is the file's, both ways.
  EXPECT_EQ(PresetText(loaded), ReadBytes("p.json"));
  Preset parsed(LoupeKinds);
  ASSERT_EQ(ParsePreset(ReadBytes("p.json"), parsed), "");
  EXPECT_EQ(PresetText(parsed), ReadBytes("p.json"));
  // The whole message is compared: ParsePreset is given only text, so its error carries no path.
  EXPECT_EQ(ParsePreset("{\"kvhostPreset\": 1, \"controls\": [{\"name\": \"Warp\", \"value\": 1}]}",
                        parsed),
            "unknown control \"Warp\"");
}

TEST_F(PresetFile, HandWrittenPresetAcceptsNumbers) {
  WriteBytes("hand.json", R"({"kvhostPreset": 1, "controls": [
      {"name": "Magnification", "keys": [{"frame": 0, "value": 100}, {"frame": 4, "value": 300.5}]},
      {"name": "Size", "value": 80}]})");
  Preset p(LoupeKinds);
  ASSERT_EQ(LoadPreset(Path("hand.json"), p), "");
  // Frame 2 is halfway between the keys: 100 + (300.5 - 100) / 2 = 200.25.
  EXPECT_EQ(ValueOf(p.animation, "Magnification", 2), "200.25");
  EXPECT_EQ(ValueOf(p.animation, "Size", 2), "80");
  // The file gives no thread count, so the field keeps 0, a value the file itself may not state
  // (see the refusals below).
  EXPECT_EQ(p.threads, 0);
}

TEST_F(PresetFile, BadPresetsAreOneLineErrors) {
  using namespace std::string_literals;
  // The text is a std::string because one case has a NUL inside it, which would cut a C string
  // short. There the JSON takes offsets 0 to 18, so the NUL is at 19.
  struct Case {
    std::string json;
    const char* mentions;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a preset"},
      {R"({"controls": []})", "kvhostPreset"},
      {R"({"kvhostPreset": 2})", "kvhostPreset"},
      {R"({"kvhostPreset": 1, "threads": 0})", "threads"},
      {R"({"kvhostPreset": 1, "ease": "wobble"})", "ease"},
      {R"({"kvhostPreset": 1, "pixelOrder": "spiral"})", "auto, raster or any"},
      {R"({"kvhostPreset": 1, "controls": [{"value": 1}]})", "needs a \"name\""},
      {R"({"kvhostPreset": 1, "controls": [{"name": "Zoom", "value": 1}]})", "unknown control"},
      {R"({"kvhostPreset": 1, "controls": [{"name": "Size"}]})", "either \"value\" or \"keys\""},
      {R"({"kvhostPreset": 1, "controls": [{"name": "Size", "keys": [{"frame": -1, "value": 1}]}]})",
       "frame"},
      {R"({"kvhostPreset": 1, "controls": [{"name": "Size", "keys": [{"frame": 1, "value": "x"}]}]})",
       "needs a number"},
      // JSON and nothing after it: the parser would stop reading at a NUL.
      {"{\"kvhostPreset\": 1}\0garbage"s, "a NUL byte at offset 19"},
      {R"({"kvhostPreset": 1, "controls": [{"name": "Si\u0000ze", "value": 1}]})",
       "control \"Si\\x00ze\": a name holds no NUL"},
      {R"({"kvhostPreset": 1, "controls": [{"name": "Size", "keys": [{"frame": 4, "value": 1},
                                                      {"frame": 4, "value": 2}]}]})",
       "two keys on frame 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteBytes("bad.json", c.json);
    Preset p(LoupeKinds);
    // 7 is neither the initial 0 nor a number in any case, so a load that reset or partly filled
    // the preset before failing would show.
    p.threads = 7;
    const std::string error = LoadPreset(Path("bad.json"), p);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(p.threads, 7);  // nothing taken from a bad file
  }
  Preset p(LoupeKinds);
  EXPECT_NE(LoadPreset(Path("absent.json"), p).find("no such preset"), std::string::npos);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(LoadPreset(Path("fifo.json"), p),
            Path("fifo.json") + ": is a FIFO (named pipe), not a preset");
  EXPECT_NE(SavePreset(Path("nofolder/p.json"), p).find("does not exist"), std::string::npos);
}

// Keys come in any order and are sorted once: a long list in descending order is read as fast
// as an ascending one (bench/micro_bench.cpp, PresetKeys) and gives the same animation.
TEST_F(PresetFile, KeysInAnyOrderAreReadSorted) {
  // Enough keys for quadratic work to be felt: inserting each at the front of a sorted vector
  // would move about 20 billion elements.
  constexpr int64_t Keys = 200000;
  std::string json = R"({"kvhostPreset": 1, "controls": [{"name": "Size", "keys": [)";
  // Key f sits on frame 2f with value f % 1000, written from frame 399998 down to 0. The odd
  // frames stay free for checking interpolation.
  for (int64_t f = Keys - 1; f >= 0; --f)
    json += "{\"frame\": " + std::to_string(f * 2) + ", \"value\": " + std::to_string(f % 1000) +
            "}" + (f > 0 ? "," : "");
  json += "]}]}";
  Preset p(LoupeKinds);
  ASSERT_EQ(ParsePreset(json, p), "");
  const std::vector<Key>& keys = p.animation.Tracks().at(0).keys;
  ASSERT_EQ(keys.size(), static_cast<size_t>(Keys));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                             [](const Key& a, const Key& b) { return *a.frame < *b.frame; }));
  EXPECT_EQ(ValueOf(p.animation, "Size", 0), "0");
  EXPECT_EQ(ValueOf(p.animation, "Size", 2001), "0.5");  // between frames 2000 (0) and 2002 (1)
  // Between frame 6 (value 3) and frame 8 (value 4).
  EXPECT_EQ(ValueOf(p.animation, "Size", 7), "3.5");
  // Frame 400048 is 50 past the last key, whose value holds: 199999 % 1000 = 999.
  EXPECT_EQ(ValueOf(p.animation, "Size", (Keys - 1) * 2 + 50), std::to_string((Keys - 1) % 1000));
}

}  // namespace
}  // namespace kvhost::engine
