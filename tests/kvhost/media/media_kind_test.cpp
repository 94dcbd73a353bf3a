// What a path names, by its name alone.
#include "kvhost/media/media_kind.h"

#include <gtest/gtest.h>

namespace kvhost::media {
namespace {

TEST(MediaKind, TellsStillsSequencesAndVideosApartByName) {
  struct Case {
    const char* path;
    MediaKind kind;
  } cases[] = {
      {"shots/frame.%04d.png", MediaKind::Sequence},
      {"f.####.tif", MediaKind::Sequence},
      {"a/clip.MP4", MediaKind::Video},
      {"take%d.mov", MediaKind::Video},  // the extension wins over a frame field
      {"100%%.png", MediaKind::Still},
      {"photo.png", MediaKind::Still},
      {"noext", MediaKind::Still},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MediaKindOf(c.path), c.kind);
  }
  EXPECT_STREQ(MediaKindName(MediaKind::Sequence), "sequence");
}

}  // namespace
}  // namespace kvhost::media
