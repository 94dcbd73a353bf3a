// Frame patterns, --frames lists, and finding or missing frames on disk.
#include "kvhost/media/sequence.h"

#include "tests/support/scratch_dir.h"

namespace kvhost::media {
namespace {

// The digits in a field are a minimum width: under %04d frame 7 becomes 0007, while 123456 keeps
// all six digits. A run of # pads to its own length, so #### turns 3 into 0003 and a single #
// leaves 12 as it is. %% comes out as one percent sign beside the real field.
TEST(FramePattern, ExpandsEachFieldStyle) {
  struct Case {
    const char* pattern;
    int64_t frame;
    const char* path;
  } cases[] = {
      {"shots/frame.%04d.png", 7, "shots/frame.0007.png"},
      {"shots/frame.%04d.png", 123456, "shots/frame.123456.png"},
      {"f%d.exr", 42, "f42.exr"},
      {"f.####.tif", 3, "f.0003.tif"},
      {"f#.png", 12, "f12.png"},
      {"100%%_%03d.png", 5, "100%_005.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    FramePattern p;
    ASSERT_EQ(p.Parse(c.pattern), "");
    EXPECT_EQ(p.PathOf(c.frame), c.path);
    EXPECT_TRUE(IsFramePattern(c.pattern));
  }
  // An escaped percent sign is not a frame field, so a path with nothing else in it is no pattern.
  EXPECT_FALSE(IsFramePattern("clip.mp4"));
  EXPECT_FALSE(IsFramePattern("100%%.png"));
}

// A pattern needs exactly one decimal field, in the file name and not in a folder, with a sane
// width. Two runs of # count as two fields, just like two %04d.
TEST(FramePattern, RejectsWhatItCannotNumber) {
  for (const char* bad : {"plain.png", "f%s.png", "f%04x.png", "f%04d_%04d.png", "f##_#.png",
                          "f%.png", "shot%02d/frame.png", "f%099d.png"}) {
    SCOPED_TRACE(bad);
    FramePattern p;
    const std::string error = p.Parse(bad);
    // Finding the pattern in the message also proves that there is a message, since an empty
    // string contains none of these.
    EXPECT_NE(error.find(bad), std::string::npos) << error;
  }
}

// Order is the order written, not numeric: "10, 1-3,2" starts with 10, and the final 2 is dropped
// because 1-3 already gave it. A step need not land on the end: 1-8x3 stops at 7, as 10 would pass
// 8.
TEST(Frames, ParsesListsInOrderWithoutDuplicates) {
  struct Case {
    const char* text;
    std::vector<int64_t> frames;
  } cases[] = {
      {"5", {5}},
      {"1-4", {1, 2, 3, 4}},
      {"1-9x2", {1, 3, 5, 7, 9}},
      {"0-10x5", {0, 5, 10}},
      {"1-8x3", {1, 4, 7}},
      {"10, 1-3,2", {10, 1, 2, 3}},
      {"7-7", {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int64_t> frames;
    ASSERT_EQ(ParseFrames(c.text, frames), "");
    EXPECT_EQ(frames, c.frames);
  }
}

// The last two are well formed but name too many frames to expand into a vector; ParseFrameRange
// accepts 0-99999999 because it returns only the ends.
TEST(Frames, BadListsAreErrors) {
  for (const char* bad : {"", "a", "1-", "-5", "5-1", "1-9x0", "1-9x", "1-9y2", "1,,2", "1.5",
                          "0-2000000000", "0-99999999"}) {
    SCOPED_TRACE(bad);
    // Filled beforehand, so that the last check shows a failed parse emptying the list and not
    // merely leaving it alone.
    std::vector<int64_t> frames{1};
    const std::string error = ParseFrames(bad, frames);
    EXPECT_NE(error.find("--frames"), std::string::npos) << error;
    EXPECT_TRUE(frames.empty());
  }
}

// Tracking's one range: the list's grammar, one run of consecutive frames, never expanded.
TEST(Frames, OneRangeIsOneRunOfTheSameGrammar) {
  struct Case {
    const char* text;
    int64_t first, last;  // -1: refused
  } cases[] = {
      {"20-40", 20, 40}, {" 7 ", 7, 7},       {"0-99999999", 0, 99999999},
      {"3-9x1", 3, 9},   {"1-3,5-9", -1, -1}, {"1-9x2", -1, -1},
      {"9-3", -1, -1},   {"-5", -1, -1},      {"", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t first = -1, last = -1;
    const std::string error = ParseFrameRange(c.text, first, last);
    // A negative first stands for a refusal, which cannot clash with a real frame because "-5" is
    // refused as well.
    EXPECT_EQ(error.empty(), c.first >= 0) << error;
    if (c.first >= 0) {
      EXPECT_EQ(std::pair(first, last), std::pair(c.first, c.last));
    }
  }
}

using SequenceOnDisk = testing::ScratchDir;

TEST_F(SequenceOnDisk, FindsFramesAndNamesTheFirstMissingOne) {
  // Decoys: f.003.png has fewer digits than the field asks for, and the others differ in prefix or
  // ending. f.10000.png does count, as four digits is only the minimum.
  for (const char* name : {"f.0001.png", "f.0002.png", "f.0010.png", "f.10000.png", "f.003.png",
                           "f.0004.png.tmp", "g.0005.png", ".f.0006.kvtmp1-0.png"})
    WriteBytes(name, "x");
  FramePattern p;
  ASSERT_EQ(p.Parse(Path("f.%04d.png")), "");
  std::vector<int64_t> found;
  ASSERT_EQ(FindFrames(p, found), "");
  EXPECT_EQ(found, (std::vector<int64_t>{1, 2, 10, 10000}));

  EXPECT_EQ(CheckFramesExist(p, {1, 2, 10}), "");
  // Frame 4 is missing too, its only file being the .tmp one, but the error stops at the first
  // gap.
  EXPECT_EQ(CheckFramesExist(p, {1, 2, 3, 4}), "missing input frame 3: " + Path("f.0003.png"));

  FramePattern none;
  ASSERT_EQ(none.Parse(Path("h.####.png")), "");
  EXPECT_NE(FindFrames(none, found).find("no frames found"), std::string::npos);
  ASSERT_EQ(none.Parse(Path("nofolder/h.####.png")), "");
  EXPECT_NE(FindFrames(none, found).find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace kvhost::media
