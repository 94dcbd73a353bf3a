// The farm's check of where its chunks start: on a 23.976 fps clip with B-frames and on an AVI
// whose B-frames are packed (Debian's opencv-doc), every chunk starts on its frame; with an
// ffmpeg that lands reads a frame early (the fault the check is for), the first chunk that does
// not start on its frame is named in one line.
#include "kvhost/farm/chunk_starts.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kvhost/farm/chunks.h"
#include "kvhost/media/video.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::farm {
namespace {

class ChunkStarts : public testing::ScratchDir {
 protected:
  void TearDown() override {
    media::SetVideoPrograms("ffmpeg", "ffprobe");
    ScratchDir::TearDown();
  }
  static void Check(const std::string& input, int64_t count, const std::string& expected) {
    std::vector<int64_t> frames;
    for (int64_t f = 0; f < count; ++f) frames.push_back(f);
    const auto chunks = SplitIntoChunks(frames, 50);
    std::vector<std::string> texts;
    for (const auto& c : chunks) texts.push_back(FramesText(c));
    media::VideoClip clip;
    ASSERT_EQ(media::OpenVideoClip(input, clip), "");
    EXPECT_EQ(CheckChunkStarts(clip, chunks, texts), expected) << input;
  }
};

TEST_F(ChunkStarts, EveryChunkStartsOnItsFrameAndOneThatDoesNotIsNamed) {
  const std::string clip = Path("clip.mp4");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "testsrc2=size=96x64:rate=24000/1001 -frames:v 271 -c:v libx264 -bf 3 "
                         "-g 48 -pix_fmt yuv420p '" +
                         clip + "'")
                            .c_str()),
            0);
  const std::string packed = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
  ASSERT_TRUE(std::filesystem::exists(packed)) << "scripts/install-deps installs opencv-doc";
  Check(clip, 271, "");
  Check(packed, 270, "");

  // Every read that drops frames drops one fewer: each piece starts a frame early.
  const std::string early = Path("early-ffmpeg");
  WriteBytes(
      "early-ffmpeg",
      "#!/bin/bash\n"
      "args=()\n"
      "for a in \"$@\"; do\n"
      "  if [[ $a == trim=start_frame=* ]]; then\n"
      "    n=${a#trim=start_frame=}; k=${n%%[:,]*}; a=\"trim=start_frame=$((k - 1))${n#$k}\"\n"
      "  fi\n"
      "  args+=(\"$a\")\n"
      "done\n"
      "exec ffmpeg \"${args[@]}\"\n");
  ASSERT_EQ(::chmod(early.c_str(), 0755), 0);
  media::SetVideoPrograms(early, "ffprobe");
  Check(clip, 271,
        "chunk 1 (frames 50-99) did not start on " + clip +
            "'s frame 50: a read from there gives other pixels than a reading in order");
}

}  // namespace
}  // namespace kvhost::farm
