// The store of frames for the backward pass gives back every frame as it was, whether it was
// kept in memory or moved to its file once the memory budget ran out.
#include "kvhost/track/grey_frames.h"

#include <gtest/gtest.h>

namespace kvhost::track {
namespace {

GreyFrame Numbered(int64_t number) {
  GreyFrame f;
  f.number = number;
  f.width = 7;
  f.height = 3;
  for (int i = 0; i < 21; ++i) f.pixels.push_back(static_cast<uint8_t>(number * 31 + i));
  return f;
}

TEST(FrameStore, GivesBackFramesFromMemoryAndFromItsFile) {
  for (size_t budget : {size_t{0}, size_t{50}, size_t{1000}}) {
    SCOPED_TRACE(budget);
    FrameStore store(budget);
    for (int64_t n = 10; n < 16; ++n) ASSERT_EQ(store.Add(Numbered(n)), "");
    ASSERT_EQ(store.Size(), 6u);
    for (size_t i = 6; i-- > 0;) {
      GreyFrame f;
      ASSERT_EQ(store.Get(i, f), "");
      const GreyFrame expected = Numbered(10 + static_cast<int64_t>(i));
      EXPECT_EQ(f.number, expected.number);
      EXPECT_EQ(f.width, 7);
      EXPECT_EQ(f.height, 3);
      EXPECT_EQ(f.pixels, expected.pixels);
    }
  }
}

}  // namespace
}  // namespace kvhost::track
