// The filter in the minimal frei0r host gives, byte for byte, what kvhost render gives for the
// same frame and the same settings: each case names the settings both ways, as a frei0r host
// and as a kvhost user would write them, so the parameter mapping is checked with the pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "kvhost/core/controls.h"
#include "tests/frei0r/support.h"

namespace frei0r_test {
namespace {

struct Case {
  std::string name;
  std::vector<Setting> frei0r;
  std::vector<std::string> kvhost;  // --set arguments
  int width = 64;
  int height = 48;
};

std::vector<Case> Cases() {
  // Frames are 64x48 unless a case says otherwise: a share of 0.25 is 16 px across.
  std::vector<Case> cases = {
      {"defaults", {}, {}},
      {"center_off_middle", {Number("center-x", 0.25), Number("center-y", 0.75)}, {"Center=16,36"}},
      {"center_in_a_corner", {Number("center-x", 0), Number("center-y", 1)}, {"Center=0,48"}},
      {"shape_square", {Text("shape", "square")}, {"Shape=Square"}},
      {"link_size",
       {Text("link", "Size To Magnification"), Number("magnification", 0.25),
        Number("size-share", 0.1875)},
       {"Link=Size To Magnification", "Magnification=300", "Size=12"}},
      {"link_size_and_feather",
       {Text("link", "size-feather-to-magnification"), Number("feather-share", 0.03125),
        Number("size-share", 0.1875)},
       {"Link=Size & Feather To Magnification", "Feather=2", "Size=12"}},
      {"scaling_soft",
       {Text("scaling", "SOFT"), Number("magnification", 0.25)},
       {"Scaling=Soft", "Magnification=300"}},
      {"magnification_min", {Number("magnification", 0)}, {"Magnification=100"}},
      {"magnification_upper_half", {Number("magnification", 0.75)}, {"Magnification=10300"}},
      {"magnification_max", {Number("magnification", 1)}, {"Magnification=20000"}},
      {"size_min", {Number("size-share", 0)}, {"Size=1"}},
      {"size_whole_frame", {Number("size-share", 1)}, {"Size=64"}},
      {"feather_whole_frame", {Number("feather-share", 1)}, {"Feather=64"}},
      {"feather_some",
       {Number("feather-share", 0.1), Number("size-share", 0.2)},
       {"Feather=6.4", "Size=12.8"}},
      // A project saved before lengths were shares keeps its pixels.
      {"old_size_max", {Number("size", 1)}, {"Size=4000"}},
      {"old_feather_some",
       {Number("feather", 0.1), Number("size", 0.015)},
       {"Feather=10", "Size=18"}},
      {"opacity_min", {Number("opacity", 0)}, {"Opacity=0"}},
      {"opacity_half_square",
       {Number("opacity", 0.5), Text("shape", "Square"), Text("blending-mode", "Screen")},
       {"Opacity=50", "Shape=Square", "Blending Mode=Screen"}},
      {"odd_size",
       {Number("center-x", 0.25), Number("size-share", 0.25)},
       {"Center=9.25,11.5", "Size=9.25"},
       37,
       23},
      {"one_pixel", {}, {}, 1, 1},
  };
#ifndef VIZOREL_FILTER_SANITIZED  // a full HD frame takes a sanitized build too long
  cases.push_back({"large",
                   {Number("center-x", 0.75), Number("magnification", 0.25),
                    Number("size-share", 0.15625), Number("feather-share", 0.0125)},
                   {"Center=1440,540", "Magnification=300", "Size=300", "Feather=24"},
                   1920,
                   1080});
#endif
  for (const char* mode : {"None", "Normal", "Add", "Multiply", "Screen", "Overlay", "Soft Light",
                           "Hard Light", "Color Dodge", "Color Burn", "Darken", "Lighten",
                           "Difference", "Exclusion", "Hue", "Saturation", "Color", "Luminosity"}) {
    std::string id = "blending_";
    for (const char* c = mode; *c; ++c) id += *c == ' ' ? '_' : *c;
    cases.push_back(
        {id,
         {Text("blending-mode", mode), Number("magnification", 0.25), Number("size-share", 0.25)},
         {std::string("Blending Mode=") + mode, "Magnification=300", "Size=16"}});
  }
  return cases;
}

class MatchesKvhost : public kvhost::testing::ScratchDir {
 protected:
  // kvhost render of `frame` with the --set arguments, as RGBA.
  Rgba Kvhost(const Rgba& frame, int width, int height, const std::vector<std::string>& sets,
              const std::string& tag) {
    return KvhostFrames(frame, width, height, 1, sets, tag)[0];
  }
  // `count` frames of one still, through one kvhost render (starting it costs more than the
  // small frames do), with the keys given.
  std::vector<Rgba> KvhostFrames(const Rgba& frame, int width, int height, int count,
                                 const std::vector<std::string>& sets, const std::string& tag) {
    WritePng(Path(tag + "-in.png"), frame, width, height);
    std::vector<std::string> argv = {KVHOST_PATH,
                                     "render",
                                     VIZOREL_PLUGIN_PATH,
                                     "-i",
                                     tag + "-in.png",
                                     "-o",
                                     tag + "-out.%04d.png",
                                     "--frames",
                                     "0-" + std::to_string(count - 1),
                                     "--quiet"};
    for (const std::string& s : sets) {
      if (s.rfind("--", 0) == 0) {
        argv.push_back(s);  // an option of its own
      } else {
        argv.insert(argv.end(), {"--set", s});
      }
    }
    const ProgramRun r = RunProgram(argv, {}, dir_.string());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Rgba> out;
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "-out.%04d.png", i);
      out.push_back(ReadPng(Path(tag + name)));
    }
    return out;
  }
};

// Every case of one frame size through one kvhost render: frame k of the still carries case k's
// values as held keys, every other control at the value kvhost gives it by itself.
TEST_F(MatchesKvhost, EveryCaseGivesKvhostRendersBytes) {
  std::map<std::pair<int, int>, std::vector<Case>> bySize;
  for (const Case& c : Cases()) bySize[{c.width, c.height}].push_back(c);
  for (const auto& [size, cases] : bySize) {
    const auto [w, h] = size;
    const std::string center =
        kvhost::FixedText(w * 32768) + "," + kvhost::FixedText(h * 32768);  // the middle
    // The filter's Size by default: 0.05 of the width, at least 1 px.
    const std::string defaultSize = kvhost::FixedText(
        std::max<kv::Fixed16>(65536, static_cast<kv::Fixed16>(std::lround(0.05 * w * 65536))));
    const std::map<std::string, std::string> unset = {
        {"Shape", "Circle"}, {"Center", center},      {"Magnification", "150"},
        {"Link", "None"},    {"Size", defaultSize},   {"Feather", "0"},
        {"Opacity", "100"},  {"Scaling", "Standard"}, {"Blending Mode", "Normal"}};
    std::vector<std::string> keys;
    for (const auto& [control, fallback] : unset) {
      for (size_t k = 0; k < cases.size(); ++k) {
        std::string value = fallback;
        for (const std::string& set : cases[k].kvhost) {
          if (set.rfind(control + "=", 0) == 0) value = set.substr(control.size() + 1);
        }
        keys.push_back(control + "@" + std::to_string(k) + "~hold=" + value);
      }
    }
    const Rgba frame = PatternFrame(w, h);
    const std::vector<Rgba> expected =
        KvhostFrames(frame, w, h, static_cast<int>(cases.size()), keys,
                     std::to_string(w) + "x" + std::to_string(h));
    for (size_t k = 0; k < cases.size(); ++k) {
      const Rgba actual = RenderInMinimalHost({frame}, w, h, cases[k].frei0r)[0];
      EXPECT_EQ(Difference(expected[k], actual, w), "") << cases[k].name;
    }
  }
}

// The ways a host may hand a frame over: through f0r_update2, in the buffer it is read from,
// and several frames through one instance whose values change between them, all with one time
// (ffmpeg gives frames without timestamps so).
TEST_F(MatchesKvhost, Update2InPlaceAndChangingValuesGiveTheSameBytes) {
  const int w = 48, h = 32;
  const Rgba frame = PatternFrame(w, h, 3);
  const std::vector<Rgba> both =
      KvhostFrames(frame, w, h, 2,
                   {"Magnification=300", "Size=2.4", "Shape@0=Circle", "Shape@1=Square"}, "shapes");
  const Rgba& plain = both[0];
  const Rgba& square = both[1];

  Instance instance(Filter(), w, h);
  instance.Set(Number("magnification", 0.25));
  EXPECT_EQ(Difference(plain, instance.Update(frame, 0, /*update2=*/true), w), "") << "update2";
  Rgba inPlace = frame;
  instance.UpdateInPlace(inPlace);
  EXPECT_EQ(Difference(plain, inPlace, w), "") << "in place";
  instance.Set(Text("shape", "square"));
  EXPECT_EQ(Difference(square, instance.Update(frame, 0), w), "") << "after a change";
  instance.Set(Text("shape", "circle"));
  EXPECT_EQ(Difference(plain, instance.Update(frame, 0), w), "") << "changed back";
}

// Two instances of different sizes and settings, used in turn and then from two threads at
// once (MLT runs one instance per thread), each keep their own values and frames.
TEST_F(MatchesKvhost, TwoInstancesInTurnAndAtOnce) {
  const int wa = 64, ha = 48, wb = 40, hb = 30;
  const Rgba frameA = PatternFrame(wa, ha, 1), frameB = PatternFrame(wb, hb, 2);
  const Rgba expectedA =
      Kvhost(frameA, wa, ha, {"Center=16,12", "Size=3.2", "Blending Mode=Multiply"}, "a");
  const Rgba expectedB = Kvhost(frameB, wb, hb, {"Shape=Square", "Size=24"}, "b");

  Instance a(Filter(), wa, ha), b(Filter(), wb, hb);
  a.Set(Number("center-x", 0.25));
  a.Set(Number("center-y", 0.25));
  a.Set(Text("blending-mode", "multiply"));
  b.Set(Text("shape", "square"));
  b.Set(Number("size-share", 0.6));
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(Difference(expectedA, a.Update(frameA, turn), wa), "") << "a, turn " << turn;
    EXPECT_EQ(Difference(expectedB, b.Update(frameB, turn), wb), "") << "b, turn " << turn;
  }
  std::string failA, failB;
  std::thread ta([&] {
    for (int i = 0; i < 10 && failA.empty(); ++i)
      failA = Difference(expectedA, a.Update(frameA, i), wa);
  });
  std::thread tb([&] {
    for (int i = 0; i < 10 && failB.empty(); ++i)
      failB = Difference(expectedB, b.Update(frameB, i), wb);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(failA, "");
  EXPECT_EQ(failB, "");
}

// Scatter draws from the effect's process-wide generator, so it matches only one pixel at a
// time from a fresh start: one thread on both sides, and this test in a process of its own
// (ctest runs each test alone).
TEST_F(MatchesKvhost, ScatterWithOneThreadFromAFreshStart) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1) {
    GTEST_SKIP() << "needs a process of its own: run it alone with --gtest_filter";
  }
  const int w = 32, h = 24;
  const Rgba frame = PatternFrame(w, h, 4);
  const Rgba expected = KvhostFrames(
      frame, w, h, 1, {"Scaling=Scatter", "Magnification=300", "Size=1.6", "--threads=1"},
      "scatter")[0];
  ::setenv("VIZOREL_THREADS", "1", 1);  // before the filter's pool is made
  const Rgba actual = RenderInMinimalHost(
      {frame}, w, h, {Text("scaling", "scatter"), Number("magnification", 0.25)})[0];
  EXPECT_EQ(Difference(expected, actual, w), "");
}

}  // namespace
}  // namespace frei0r_test
