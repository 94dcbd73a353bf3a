// kvhost track end to end, as a user runs it, on clips made here with ffmpeg whose truth is
// known: the track's error on a clean clip, both directions over a sequence's range, the loss on
// a full occlusion (and --hold), the preset rendering the following lens with no other step,
// the CSV both ways, and every bad input ending in one line, a non-zero exit and no file.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kvhost/media/image_io.h"
#include "tests/kvhost/track/moving_patch.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::track {
namespace {

using ToolRun = kvhost::testing::ProgramRun;
using kvhost::testing::ShellQuote;

// Clips with a known patch position are made, the real tool is run on them, and what it writes is
// measured against that truth. MakeClip returns the truth, PointOf and BoxOf turn it into
// arguments, Track or Kvhost runs the tool, and Keys reads the preset back into these records for
// Errors to compare. Two conventions meet on the way: the truth gives a pixel's centre as its
// index, the keys count from the layer's edge, so half a pixel is added going in and taken off
// coming out. Some tests also render with the preset and measure the lens in the pictures.
struct Position {
  int64_t frame;
  double x, y;
};

class TrackCli : public kvhost::testing::ScratchDir {
 protected:
  ToolRun Kvhost(const std::vector<std::string>& args) { return kvhost::testing::RunKvhost(args); }
  // Puts the subcommand and --quiet ahead of the arguments. Tests that read the tool's standard
  // output call Kvhost instead and leave --quiet out.
  ToolRun Track(std::vector<std::string> args) {
    args.insert(args.begin(), {"track", "--quiet"});
    return Kvhost(args);
  }
  testing::Clip MakeClip(const std::string& name, testing::Trouble trouble = testing::Trouble::None,
                         int32_t frames = 60) {
    testing::ClipRecipe recipe;
    recipe.trouble = trouble;
    recipe.frames = frames;
    testing::Clip clip;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(testing::WriteMovingPatchClip(Path(name), recipe, clip), "");
    return clip;
  }
  // The point a user would give: the patch centre in layer pixels (pixel i spans i to i+1).
  static std::string PointOf(const testing::PatchTruth& t) {
    // A patch centred on pixel 40 is given as 40.5.
    return std::to_string(t.x + 0.5) + "," + std::to_string(t.y + 0.5);
  }
  static std::string BoxOf(const testing::Clip& clip) {
    return std::to_string(clip.patchSide) + "x" + std::to_string(clip.patchSide);
  }
  // The Center keys of a preset file.
  std::vector<Position> Keys(const std::string& name) {
    std::ifstream in(Path(name));
    // A missing or malformed preset makes parse throw, which fails the test.
    const nlohmann::json doc = nlohmann::json::parse(in);
    std::vector<Position> keys;
    for (const auto& c : doc["controls"]) {
      // Other controls of the preset are passed over. One without Center keys gives an empty list,
      // so callers check the size or emptiness before they use it.
      if (c["name"] != "Center") continue;
      for (const auto& k : c["keys"]) {
        // The value is one text holding both coordinates: "40.5,61.25" is split at the comma into
        // 40.5 and 61.25.
        const std::string v = k["value"];
        keys.push_back({k["frame"].get<int64_t>(), std::stod(v.substr(0, v.find(','))),
                        std::stod(v.substr(v.find(',') + 1))});
      }
    }
    return keys;
  }
  // Mean and largest distance of the keys from the truth, in pixels.
  static void Errors(const std::vector<Position>& keys, const testing::Clip& clip, int64_t first,
                     double& mean, double& max) {
    // `first` is the frame number that truth[0] stands for: 0 for a clip, 1 for pictures numbered
    // from 1, where frame 21 is looked up as truth[20]. The index is not checked, so the keys must
    // lie within the truth. With no keys both results stay 0, which would look like a perfect
    // track.
    mean = max = 0;
    for (const Position& k : keys) {
      const testing::PatchTruth& t = clip.truth[static_cast<size_t>(k.frame - first)];
      // The half pixel comes off the key here, undoing what PointOf added.
      const double e = std::hypot(k.x - 0.5 - t.x, k.y - 0.5 - t.y);
      mean += e / static_cast<double>(keys.size());
      max = std::max(max, e);
    }
  }
};

TEST_F(TrackCli, CleanClipIsTrackedWithinAPixelFromTheMiddleBothWays) {
  const testing::Clip clip = MakeClip("clip.mkv");
  // Starting at frame 30 of 60 makes one run go both ways, backwards to 0 and forwards to 59.
  const ToolRun r = Track({Path("clip.mkv"), "--at", "30", "--point", PointOf(clip.truth[30]),
                           "--box", BoxOf(clip), "-o", Path("track.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<Position> keys = Keys("track.json");
  // One key for each frame of the clip, the starting frame included once although both directions
  // begin there.
  ASSERT_EQ(keys.size(), clip.truth.size());
  EXPECT_EQ(keys.front().frame, 0);
  EXPECT_EQ(keys.back().frame, 59);
  double mean, max;
  Errors(keys, clip, 0, mean, max);
  // The mean is held tighter than the maximum, so a few frames may be up to 3 pixels off but the
  // track as a whole may not drift.
  EXPECT_LE(mean, 1.0);
  EXPECT_LE(max, 3.0);
}

TEST_F(TrackCli, SequenceRangeKeepsItsFileNumbers) {
  const testing::Clip clip = MakeClip("clip.mkv");
  std::filesystem::create_directories(Path("seq"));
  // ffmpeg numbers the pictures from 1: picture n is the clip's frame n - 1.
  const std::string split = "ffmpeg -nostdin -loglevel error -i " + ShellQuote(Path("clip.mkv")) +
                            " " + ShellQuote(Path("seq/f.%03d.png"));
  ASSERT_EQ(std::system(split.c_str()), 0);
  // Picture 31 shows the clip's frame 30, hence truth[30] with --at 31. The range cuts the track
  // short on both sides of it.
  const ToolRun r = Track({Path("seq/f.%03d.png"), "--at", "31", "--point", PointOf(clip.truth[30]),
                           "--box", BoxOf(clip), "--frames", "21-40", "-o", Path("track.json"),
                           "--csv", Path("track.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Position> keys = Keys("track.json");
  // 21 to 40 with both ends included is 20 frames. The keys carry the numbers in the file names
  // and do not start again from 0.
  ASSERT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys.front().frame, 21);
  EXPECT_EQ(keys.back().frame, 40);
  double mean, max;
  // The 1 lines picture numbers up with the truth, which counts from 0.
  Errors(keys, clip, 1, mean, max);
  EXPECT_LE(mean, 1.0);
  EXPECT_LE(max, 3.0);
  const std::string csv = ReadBytes("track.csv");
  // rfind from position 0 matches at the very start alone, so this checks the heading and that the
  // first row is picture 21.
  EXPECT_EQ(csv.rfind("frame,x,y,confidence\n21,", 0), 0u) << csv;
}

TEST_F(TrackCli, FullOcclusionStopsTheTrackOrHoldsIt) {
  // Long enough for the patch to come out from behind the board.
  const testing::Clip clip = MakeClip("clip.mkv", testing::Trouble::FullOcclusion, 100);
  // Shared by the run that stops and the run that holds, so the two differ in --hold and not in
  // where they start.
  const std::vector<std::string> args = {Path("clip.mkv"),       "--at",  "0",        "--point",
                                         PointOf(clip.truth[0]), "--box", BoxOf(clip)};
  // The loss is to be told after the board starts to cover the patch and by the time it hides
  // it whole.
  int covering = 0, hidden = 0;
  while (clip.truth[static_cast<size_t>(covering)].visible >= 0.9) ++covering;
  while (clip.truth[static_cast<size_t>(hidden)].visible > 0) ++hidden;

  // Built without --quiet, since the lowest confidence is read from standard output below.
  std::vector<std::string> stop = args;
  stop.insert(stop.begin(), "track");
  stop.insert(stop.end(), {"-o", Path("stop.json")});
  const ToolRun lost = Kvhost(stop);
  // A loss without --hold is a failure by its status, yet the preset is still written with the
  // keys found up to then.
  EXPECT_EQ(lost.status, 1);
  ASSERT_EQ(std::count(lost.err.begin(), lost.err.end(), '\n'), 1) << lost.err;
  // The frame it was lost at has no key, but its confidence is the lowest there was.
  const size_t lowest = lost.out.find("lowest confidence ");
  ASSERT_NE(lowest, std::string::npos) << lost.out;
  // 18 is the length of the text searched for, so the number starts right after it; stod stops
  // where the number ends.
  EXPECT_LT(std::stod(lost.out.substr(lowest + 18)), 0.4) << lost.out;
  const std::vector<Position> kept = Keys("stop.json");
  ASSERT_FALSE(kept.empty());
  // The first frame without a key. It has to agree with the frame named in the message.
  const int64_t lostAt = kept.back().frame + 1;
  EXPECT_NE(lost.err.find("lost the target forwards at frame " + std::to_string(lostAt)),
            std::string::npos)
      << lost.err;
  // `covering` is the first frame with under 0.9 of the patch in view and `hidden` the first with
  // none. A loss at or before the one would be too early, after the other too late.
  EXPECT_GT(lostAt, covering);
  EXPECT_LE(lostAt, hidden);

  std::vector<std::string> hold = args;
  hold.insert(hold.end(), {"--hold", "-o", Path("hold.json")});
  const ToolRun held = Track(hold);
  EXPECT_EQ(held.status, 0) << held.err;
  const std::vector<Position> all = Keys("hold.json");
  // With --hold the same loss ends in status 0 and a key for every frame of the clip.
  ASSERT_EQ(all.size(), clip.truth.size());
  // Held at the last good place while hidden. The patch comes out from behind the board far
  // from where it went in, so it is not looked for there: every later key holds that place or
  // is on the patch, never on anything else.
  const Position last = all[static_cast<size_t>(lostAt - 1)];
  // Keys start at frame 0 here, so index and frame number are the same, and this is the first lost
  // frame.
  EXPECT_EQ(all[static_cast<size_t>(lostAt)].x, last.x);
  for (size_t f = static_cast<size_t>(lostAt); f < all.size(); ++f) {
    SCOPED_TRACE(f);
    // Exact comparison is right for a held place, as it is the same number written again. Both
    // coordinates must match, or the key is judged as a found position.
    const bool holds = all[f].x == last.x && all[f].y == last.y;
    if (!holds) {
      EXPECT_NEAR(all[f].x - 0.5, clip.truth[f].x, 1.0);
      EXPECT_NEAR(all[f].y - 0.5, clip.truth[f].y, 1.0);
    }
  }
}

TEST_F(TrackCli, HoldFindsTheTargetAgainNearWhereItWasLost) {
  const testing::Clip clip = MakeClip("clip.mkv", testing::Trouble::BriefOcclusion, 60);
  int hidden = 0;
  while (clip.truth[static_cast<size_t>(hidden)].visible > 0) ++hidden;
  const ToolRun r = Track({Path("clip.mkv"), "--at", "0", "--point", PointOf(clip.truth[0]),
                           "--box", BoxOf(clip), "--hold", "-o", Path("hold.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The loss is still told on standard error with --quiet and with a status of 0, so a user learns
  // that part of the track is held.
  EXPECT_NE(r.err.find("lost forwards at frame " + std::to_string(hidden)), std::string::npos)
      << r.err;
  const std::vector<Position> all = Keys("hold.json");
  ASSERT_EQ(all.size(), clip.truth.size());
  // The first hidden frame repeats the key before it.
  EXPECT_EQ(all[static_cast<size_t>(hidden)].x, all[static_cast<size_t>(hidden - 1)].x);
  // Once the board is gone the patch is a few pixels from where it was lost, and found there.
  double mean = 0, max = 0;
  // Leaves out the frames while the board passes and the target is being found again, counted as 8
  // from the first hidden one. The keys keep their own frame numbers, so Errors still finds the
  // right truth for a list that starts late.
  const std::vector<Position> after(all.begin() + hidden + 8, all.end());
  Errors(after, clip, 0, mean, max);
  EXPECT_LE(max, 1.0);
}

TEST_F(TrackCli, RenderTakesTheTrackAsItIsOverTheBasePreset) {
  const testing::Clip clip = MakeClip("clip.mkv");
  // No input is given: this run just saves a preset. The track is to take these settings over and
  // add its own Center keys.
  const ToolRun base = Kvhost({"render", VIZOREL_PLUGIN_PATH, "--set", "Blending Mode=None",
                               "--set", "Size=6", "--save-preset", Path("base.json")});
  ASSERT_EQ(base.status, 0) << base.err;
  // The offset moves the keys and not the search: the patch is followed where it is, and the lens
  // sits 3 pixels right of it and 2 above.
  ASSERT_EQ(
      Track({Path("clip.mkv"), "--at", "0", "--point", PointOf(clip.truth[0]), "--box", BoxOf(clip),
             "--preset", Path("base.json"), "--offset", "3,-2", "-o", Path("track.json")})
          .status,
      0);
  std::filesystem::create_directories(Path("out"));
  const ToolRun r = Kvhost({"render", VIZOREL_PLUGIN_PATH, "--quiet", "-i", Path("clip.mkv"), "-o",
                            Path("out/f.%02d.png"), "--preset", Path("track.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first frame, one near the middle and the last. The names are padded to two digits to match
  // %02d.
  for (int f : {0, 29, 59}) {
    SCOPED_TRACE(f);
    media::Image out;
    ASSERT_EQ(
        media::ReadImage(
            Path("out/f." + std::string(f < 10 ? "0" : "") + std::to_string(f) + ".png"), out),
        "");
    // "None" leaves the lens alone on a transparent layer: its middle is the key.
    double sx = 0, sy = 0, area = 0;
    // The centre is the mean pixel position weighted by alpha, so soft edges count in part. Two
    // opaque pixels at x 10 and 11 give 21 / 2 = 10.5.
    for (int32_t y = 0; y < out.Height(); ++y)
      for (int32_t x = 0; x < out.Width(); ++x) {
        const double a = out.At(x, y).alpha / 255.0;
        sx += a * x;
        sy += a * y;
        area += a;
      }
    // An empty picture would make the divisions below 0 / 0.
    ASSERT_GT(area, 0);
    const testing::PatchTruth& t = clip.truth[static_cast<size_t>(f)];
    // Pixel indices are averaged, and the truth is in indices too, so no half pixel is needed
    // here.
    EXPECT_NEAR(sx / area, t.x + 3, 1.0);
    EXPECT_NEAR(sy / area, t.y - 2, 1.0);
  }
}

TEST_F(TrackCli, CsvFromElsewhereBecomesAPreset) {
  WriteBytes("in.csv", "frame,x,y\n10,100,50\n11,102,50\n12,110,56\n");
  const ToolRun r = Track({"--from-csv", Path("in.csv"), "--smooth", "3", "-o", Path("out.json"),
                           "--csv", Path("out.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Position> keys = Keys("out.json");
  ASSERT_EQ(keys.size(), 3u);
  // The ends stay; the middle is the mean of its three.
  EXPECT_DOUBLE_EQ(keys[0].x, 100);
  // (100 + 102 + 110) / 3 is 104 and (50 + 50 + 56) / 3 is 52. The tolerance allows for rounding
  // in the mean.
  EXPECT_NEAR(keys[1].x, 104, 1e-9);
  EXPECT_NEAR(keys[1].y, 52, 1e-9);
  EXPECT_DOUBLE_EQ(keys[2].y, 56);
  // The input has no confidence column, so its rows are written with 1. The smoothed values are
  // what is written, not those read.
  EXPECT_EQ(ReadBytes("out.csv"), "frame,x,y,confidence\n10,100,50,1\n11,104,52,1\n12,110,56,1\n");
}

TEST_F(TrackCli, ShotCutEndsTheTrackBothWaysUnlessAskedToGoAcross) {
  // Two shots of 30 frames: the patch over one background, then over another.
  testing::ClipRecipe recipe;
  // The recipe is used for both shots, with the seed alone changed in between.
  recipe.frames = 30;
  testing::Clip first, second;
  ASSERT_EQ(testing::WriteMovingPatchClip(Path("a.mkv"), recipe, first), "");
  recipe.seed = 2;
  ASSERT_EQ(testing::WriteMovingPatchClip(Path("b.mkv"), recipe, second), "");
  // -qp 0 makes the encoding lossless, so joining adds no damage of its own. Frame n of the second
  // shot becomes frame 30 + n.
  const std::string join = "ffmpeg -nostdin -loglevel error -i " + ShellQuote(Path("a.mkv")) +
                           " -i " + ShellQuote(Path("b.mkv")) +
                           " -filter_complex concat=n=2:v=1 -c:v libx264 -qp 0 -preset veryfast " +
                           ShellQuote(Path("clip.mkv"));
  ASSERT_EQ(std::system(join.c_str()), 0);
  // `point` refers into the truth of one of the two clips, which outlive the table.
  struct Case {
    const char* what;
    int at;
    const testing::PatchTruth& point;
    int64_t firstKey, lastKey;
    const char* says;
  };
  // Frame 45 of the joined clip is frame 15 of the second shot. Each case also runs to the clip's
  // own end on its other side: from 10 back to 0, and from 45 on to 59.
  const Case cases[] = {
      {"forwards", 10, first.truth[10], 0, 29, "another shot starts at frame 30"},
      {"backwards", 45, second.truth[15], 30, 59, "another shot ends at frame 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run without --quiet, because the note about the cut goes to standard output.
    const ToolRun r = Kvhost({"track", Path("clip.mkv"), "--at", std::to_string(c.at), "--point",
                              PointOf(c.point), "--box", BoxOf(first), "-o", Path("t.json")});
    // Ending at a cut counts as success, unlike losing the target.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    const std::vector<Position> keys = Keys("t.json");
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front().frame, c.firstKey);
    EXPECT_EQ(keys.back().frame, c.lastKey);
  }
  // Across the cut the patch is elsewhere: lost there, the track stops (and says so).
  const ToolRun across = Track({Path("clip.mkv"), "--at", "10", "--point", PointOf(first.truth[10]),
                                "--box", BoxOf(first), "--across-cuts", "-o", Path("t.json")});
  // With the cut ignored, the search goes on into frame 30 and fails there, so the same place now
  // ends the run with status 1.
  EXPECT_EQ(across.status, 1);
  EXPECT_NE(across.err.find("lost the target forwards at frame 30"), std::string::npos)
      << across.err;
}

TEST_F(TrackCli, OutsideOffSwitchesTheLensOffAroundTheTrack) {
  const testing::Clip clip = MakeClip("clip.mkv");
  const ToolRun base =
      Kvhost({"render", VIZOREL_PLUGIN_PATH, "--set", "Blending Mode=None", "--set", "Size=6",
              "--set", "Opacity=80", "--save-preset", Path("base.json")});
  ASSERT_EQ(base.status, 0) << base.err;
  // The range ends inside the clip on both sides, so there are frames before and after it for the
  // lens to be off in.
  ASSERT_EQ(Track({Path("clip.mkv"), "--at", "30", "--point", PointOf(clip.truth[30]), "--box",
                   BoxOf(clip), "--frames", "20-40", "--preset", Path("base.json"), "--outside",
                   "off", "-o", Path("track.json")})
                .status,
            0);
  std::filesystem::create_directories(Path("out"));
  // 19 and 20, and 40 and 41, are the neighbours at each end of the range, where being off by one
  // frame would show. 10 and 59 check that the lens stays off further away.
  const ToolRun r = Kvhost({"render", VIZOREL_PLUGIN_PATH, "--quiet", "-i", Path("clip.mkv"), "-o",
                            Path("out/f.%02d.png"), "--preset", Path("track.json"), "--frames",
                            "10,19,20,40,41,59"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "None" leaves the lens alone on a transparent layer: its alpha is the lens, at 80 %.
  for (const auto& [frame, lens] :
       {std::pair{10, false}, std::pair{19, false}, std::pair{20, true}, std::pair{40, true},
        std::pair{41, false}, std::pair{59, false}}) {
    SCOPED_TRACE(frame);
    media::Image out;
    char name[32];
    // Pictures are named by frame number, not by their place in the list of six.
    std::snprintf(name, sizeof name, "out/f.%02d.png", frame);
    ASSERT_EQ(media::ReadImage(Path(name), out), "");
    int most = 0;
    for (int32_t y = 0; y < out.Height(); ++y)
      for (int32_t x = 0; x < out.Width(); ++x) most = std::max<int>(most, out.At(x, y).alpha);
    // 80 % of 255 is 204, so the base preset's opacity must come back exactly inside the range.
    // Outside it the largest alpha is 0, which means the whole picture is empty.
    EXPECT_EQ(most, lens ? 204 : 0);
  }
}

TEST_F(TrackCli, SmallBoxesOnAnEdgeAreTrackedOrLostNeverACrash) {
  // The middle of a test card: a vertical edge between two flat bars, the same all the way up.
  const std::string card =
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 "
      "-t 1 -pix_fmt yuv420p " +
      ShellQuote(Path("card.mp4"));
  ASSERT_EQ(std::system(card.c_str()), 0);
  // Both even and odd sides are tried. An edge fixes the position across it but not along it, so a
  // loss is as good an answer as a track.
  for (int side = 8; side <= 11; ++side) {
    SCOPED_TRACE(side);
    const std::string box = std::to_string(side) + "x" + std::to_string(side);
    const ToolRun r = Track(
        {Path("card.mp4"), "--at", "0", "--point", "160,120", "--box", box, "-o", Path("t.json")});
    // A process that died from a signal would not end with 0 or 1.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Even when the target is lost, the preset must hold at least one key.
    EXPECT_FALSE(Keys("t.json").empty());
  }
}

TEST_F(TrackCli, NoOutputIsAnInput) {
  const testing::Clip clip = MakeClip("clip.mkv");
  WriteBytes("in.csv", "frame,x,y\n0,10,10\n1,11,10\n");
  WriteBytes("base.json", "{\"kvhostPreset\": 1}");
  // A second name for the same file, so comparing the paths as text would not reveal that the
  // output is the source.
  std::filesystem::create_symlink(Path("in.csv"), Path("link.csv"));
  const std::string point = PointOf(clip.truth[0]);
  const std::vector<std::string> tracking = {Path("clip.mkv"), "--at", "0", "--point", point};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  // Takes the list by value, so `tracking` stays unchanged for the next case.
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  // Each case has one output that meets an input or the other output, and is expected to be turned
  // down before anything is written.
  const Case cases[] = {
      {"-o and --csv one file", with(tracking, {"-o", Path("t.json"), "--csv", Path("t.json")}),
       "-o and --csv name one file"},
      {"csv over its own source",
       {"--from-csv", Path("in.csv"), "-o", Path("in.csv")},
       "is the --from-csv file"},
      {"csv through a link to its source",
       {"--from-csv", Path("in.csv"), "-o", Path("out.json"), "--csv", Path("link.csv")},
       "is the --from-csv file"},
      {"preset over the base",
       with(tracking, {"--preset", Path("base.json"), "-o", Path("base.json")}),
       "is the --preset file"},
      {"preset over the video", with(tracking, {"-o", Path("clip.mkv")}), "is the input"},
  };
  // The clip is compared once after the loop, the small text files after each case, so a change to
  // those is pinned to the case that made it.
  const std::string clipBytes = ReadBytes("clip.mkv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = Track(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("t.json")));
    EXPECT_EQ(ReadBytes("in.csv"), "frame,x,y\n0,10,10\n1,11,10\n");
    EXPECT_EQ(ReadBytes("base.json"), "{\"kvhostPreset\": 1}");
  }
  EXPECT_EQ(ReadBytes("clip.mkv"), clipBytes);
}

TEST_F(TrackCli, BadInputIsOneLineAndNoFile) {
  const testing::Clip clip = MakeClip("clip.mkv");
  media::Image still(64, 48);
  ASSERT_EQ(media::WriteImage(Path("still.png"), still), "");
  // The frame numbers go down from 5 to 4, which the reader must refuse and not sort.
  WriteBytes("bad.csv", "frame,x,y\n5,1,1\n4,2,2\n");
  WriteBytes("far.csv", "frame,x,y\n5,1,1\n6,32768,2\n");
  // Valid by itself: 32000 is taken, and it is the offset of 800 that brings it to 32800, past the
  // range. The --outside case relies on this too, so that its one fault is the word "fade".
  WriteBytes("near.csv", "frame,x,y\n5,32000,1\n");
  // Opening a FIFO for reading waits for a writer, and there is none here. The tool has to see
  // what it is first, or this test would hang.
  ASSERT_EQ(mkfifo(Path("fifo.csv").c_str(), 0600), 0);
  const std::string flat =
      "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=gray:s=160x120:d=1 " +
      ShellQuote(Path("flat.mp4"));
  ASSERT_EQ(std::system(flat.c_str()), 0);
  const std::string clipPath = Path("clip.mkv"), point = PointOf(clip.truth[0]);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  // Several cases sit right on a limit: x 320 is the first position outside a 320 wide layer, and
  // frame 60 is one past the last of 60 frames counted from 0.
  const Case cases[] = {
      {"point outside", {clipPath, "--at", "0", "--point", "320,10"}, "outside the 320x240"},
      {"box too large", {clipPath, "--at", "0", "--point", point, "--box", "400x40"}, "larger"},
      {"frame past the end", {clipPath, "--at", "60", "--point", point}, "last frame, 59"},
      {"frame outside the range",
       {clipPath, "--at", "5", "--point", point, "--frames", "10-20"},
       "outside the range 10-20"},
      {"a still", {Path("still.png"), "--at", "0", "--point", "5,5"}, "nothing to track"},
      {"nothing to follow",
       {Path("flat.mp4"), "--at", "0", "--point", "80,60"},
       "too little detail"},
      {"missing file", {Path("none.mp4"), "--at", "0", "--point", "5,5"}, "no such file"},
      {"bad range", {clipPath, "--at", "0", "--point", point, "--frames", "9-3"}, "FIRST-LAST"},
      {"bad point", {clipPath, "--at", "0", "--point", "12"}, "X,Y"},
      {"csv out of order", {"--from-csv", Path("bad.csv")}, "does not follow"},
      {"csv beyond what Center takes", {"--from-csv", Path("far.csv")}, "line 3: x and y"},
      {"offset beyond what Center takes",
       {"--from-csv", Path("near.csv"), "--offset", "800,0"},
       "beyond what Center takes"},
      {"a FIFO as the csv", {"--from-csv", Path("fifo.csv")}, "is a FIFO"},
      {"outside neither", {"--from-csv", Path("near.csv"), "--outside", "fade"}, "hold or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case is const, so its arguments are copied before the outputs are added. Both outputs
    // are asked for each time, so the absence of both files can be checked.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", Path("out.json"), "--csv", Path("out.csv")});
    const ToolRun r = Track(args);
    EXPECT_NE(r.status, 0);
    // Exactly one newline, so neither silence nor a usage text after the message would pass.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("out.json")));
    EXPECT_FALSE(std::filesystem::exists(Path("out.csv")));
  }
}

}  // namespace
}  // namespace kvhost::track
