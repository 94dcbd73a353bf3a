// The track's shaping and its CSV form: smoothing that keeps the ends, the offset, and what
// the reader takes and refuses.
#include "kvhost/track/track_keys.h"

#include "tests/support/scratch_dir.h"

namespace kvhost::track {
namespace {

// Numbers the frames from 0 and makes y twice x, so one list gives both expected coordinates and
// swapped axes would show.
std::vector<TrackedFrame> Line(std::vector<double> xs) {
  std::vector<TrackedFrame> frames;
  for (size_t i = 0; i < xs.size(); ++i)
    frames.push_back({static_cast<int64_t>(i), xs[i], 2 * xs[i], 1.0, false});
  return frames;
}

TEST(TrackShape, SmoothingNarrowsEvenlyAtTheEndsAndOffsetComesAfter) {
  TrackShape shape;
  shape.smooth = 5;
  shape.offsetX = 10;
  shape.offsetY = -1;
  const std::vector<TrackedFrame> out = ShapeTrack(Line({0, 0, 0, 10, 0, 0, 0}), shape);
  // Near an end the window of 5 shrinks on both sides together. Index 1 averages only indices 0 to
  // 2 and stays 0; clipping just the left side would take in the 10 and give 2.5. Index 2 has its
  // full window, 10 / 5 = 2, so the offsets make x 12 and y 2 * 2 - 1 = 3.
  const double expected[] = {0, 0, 2, 2, 2, 0, 0};
  ASSERT_EQ(out.size(), 7u);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(out[i].x, expected[i] + 10, 1e-12);
    EXPECT_NEAR(out[i].y, 2 * expected[i] - 1, 1e-12);
    EXPECT_EQ(out[i].frame, static_cast<int64_t>(i));
  }
}

class TrackCsv : public kvhost::testing::ScratchDir {};

TEST_F(TrackCsv, WrittenTrackReadsBackAsItWas) {
  // These coordinates and confidences are exact in binary, so the values read back can be compared
  // without a tolerance.
  std::vector<TrackedFrame> frames = {{3, 10.25, -4.5, 0.75, false}, {4, 11.125, 0, 1, true}};
  ASSERT_EQ(WriteTrackCsv(Path("t.csv"), frames), "");
  std::vector<TrackedFrame> back;
  ASSERT_EQ(ReadTrackCsv(Path("t.csv"), back), "");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].frame, 4);
  EXPECT_EQ(back[0].x, 10.25);
  EXPECT_EQ(back[0].y, -4.5);
  EXPECT_EQ(back[0].confidence, 0.75);
}

TEST_F(TrackCsv, ReaderTakesPlainFormsAndNamesTheBadLine) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
    size_t frames;
  };
  const Case cases[] = {
      {"0,1,2\n1,3,4\n", "", 2},
      {"frame,x,y,confidence\r\n0,1,2,0.5\r\n\r\n7, 3 , 4 ,1\r\n", "", 2},
      {"", "no frame", 0},
      {"frame,x,y\n", "no frame", 0},
      {"0,1\n", "line 1: expected frame,x,y", 0},
      {"0,1,2\n1.5,1,2\n", "line 2: the frame must be a whole number", 0},
      {"-1,1,2\n", "line 1: the frame", 0},
      {"0,1,nan\n", "line 1: x and y", 0},
      {"0,1,2,1.5\n", "line 1: the confidence", 0},
      {"frame,x,y\n2,1,2\n2,1,2\n", "line 3: frame 2 does not follow frame 2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteBytes("t.csv", c.text);
    std::vector<TrackedFrame> frames;
    const std::string e = ReadTrackCsv(Path("t.csv"), frames);
    if (*c.error == '\0') {
      EXPECT_EQ(e, "");
      EXPECT_EQ(frames.size(), c.frames);
    } else {
      // Matching a substring lets a row give only the start of a message.
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
  }
}

}  // namespace
}  // namespace kvhost::track
