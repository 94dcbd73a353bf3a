// Reading a video from any frame on, through each reader that does it (the job's video source,
// which render's --frames and the farm's chunks read with; the preview's clip reader; tracking's
// grey frames), gives byte for byte the frames a reading from the start gives there, on every
// kind of file: B-frames packed into an AVI, open groups of pictures, HEVC, VP9, MPEG-2 in a
// transport stream, ProRes, MJPEG, a variable rate, an edit list; from key frames, just after
// and just before them, and the last frame. Where the packets state each frame's time, a key
// frame is reached by a seek; where they do not, by decoding from the start.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "kvhost/tool/clip_reader.h"
#include "kvhost/tool/frame_files.h"
#include "kvhost/tool/video.h"
#include "kvhost/track/grey_frames.h"
#include "tests/scratch_dir.h"

namespace kvhost::tool {
namespace {

// Debian's opencv-doc: an MPEG-4 part 2 AVI whose B-frames are packed into the packet before
// them, with 7-byte placeholders where they were (270 frames at 23.976 a second, key frames 0,
// 1, 98, 154 and 200). ffmpeg cannot write such a file.
constexpr const char* OpencvData = "/usr/share/doc/opencv-doc/examples/data/";

struct Kind {
  const char* name;
  const char* file;
  // ffmpeg's output options for 48 frames of a 160x90 test card at 24 a second; empty: the
  // file is opencv-doc's.
  const char* make;
  const char* cut;  // then copied from this time on, by stream copy (an edit list); or empty
  std::vector<int64_t> starts;
  bool seeks;  // the packets state their times, so a key frame after the first is sought
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind Kinds[] = {
    {"PackedBFramesAvi",
     "Megamind.avi",
     "",
     "",
     {1, 2, 3, 97, 98, 99, 154, 155, 200, 201, 269},
     false},
    {"Mpeg4BFramesAvi",
     "bf.avi",
     "-c:v mpeg4 -bf 2 -g 12 -q:v 4",
     "",
     {1, 2, 11, 12, 13, 25, 47},
     false},
    {"H264OpenGop",
     "open.mp4",
     "-c:v libx264 -bf 3 -x264-params keyint=12:min-keyint=12:scenecut=0:open-gop=1 -pix_fmt "
     "yuv420p",
     "",
     {1, 11, 12, 13, 23, 24, 25, 47},
     true},
    {"Hevc",
     "hevc.mp4",
     "-c:v libx265 -x265-params keyint=12:min-keyint=12:bframes=3:log-level=error -tag:v hvc1 "
     "-pix_fmt yuv420p",
     "",
     {1, 11, 12, 13, 24, 25, 47},
     true},
    {"Vp9Webm",
     "vp9.webm",
     "-c:v libvpx-vp9 -g 12 -deadline realtime -b:v 300k",
     "",
     {1, 11, 12, 13, 36, 37, 47},
     true},
    {"Mpeg2Ts",
     "mpeg2.ts",
     "-c:v mpeg2video -bf 2 -g 12 -q:v 4",
     "",
     {1, 11, 12, 13, 35, 36, 47},
     true},
    {"ProresMov", "prores.mov", "-c:v prores_ks -profile:v 0", "", {1, 20, 47}, true},
    {"MjpegAvi", "mjpeg.avi", "-c:v mjpeg -q:v 4 -pix_fmt yuvj420p", "", {1, 20, 47}, true},
    // 20 frames at 24 a second, 20 at 12, 8 at 16.
    {"VariableRateMkv",
     "vfr.mkv",
     "-vf \"setpts='if(lt(N,20),N,if(lt(N,40),2*N-20,3*N/2))/24/TB'\" -fps_mode vfr -c:v libx264 "
     "-bf 2 -g 10 -pix_fmt yuv420p",
     "",
     {1, 9, 10, 11, 29, 30, 31, 47},
     true},
    // From 0.3 s: the first frames kept come from a key frame the edit list drops.
    {"EditListMp4",
     "edit.mp4",
     "-c:v libx264 -bf 3 -x264-params keyint=12:min-keyint=12:scenecut=0 -pix_fmt yuv420p",
     "0.3",
     {1, 4, 5, 15, 16, 17, 39},
     true},
};

using FramePtr = std::shared_ptr<const engine::Frame>;

class SeekTable : public testing::ScratchDir, public ::testing::WithParamInterface<Kind> {
 protected:
  static int Run(const std::string& command) { return std::system(command.c_str()); }

  // The kind's file: made here, or opencv-doc's (compressed or not).
  std::string Clip(const Kind& k) {
    if (*k.make == '\0') {
      const std::string plain = std::string(OpencvData) + k.file;
      if (std::filesystem::exists(plain)) return plain;
      const std::string packed = plain + ".gz";
      if (!std::filesystem::exists(packed)) return {};
      EXPECT_EQ(Run("gzip -dc '" + packed + "' > '" + Path(k.file) + "'"), 0);
      return Path(k.file);
    }
    const std::string made = *k.cut == '\0' ? Path(k.file) : Path(std::string("whole-") + k.file);
    EXPECT_EQ(Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                  "testsrc2=size=160x90:rate=24 -frames:v 48 " +
                  std::string(k.make) + " '" + made + "'"),
              0);
    if (*k.cut != '\0') {
      EXPECT_EQ(Run("ffmpeg -nostdin -loglevel error -y -ss " + std::string(k.cut) + " -i '" +
                    made + "' -c copy '" + Path(k.file) + "'"),
                0);
    }
    return Path(k.file);
  }

  // The frames a reading from the start gives at `wanted`, in both kinds of pixels.
  struct InOrder {
    int64_t count = 0;
    std::map<int64_t, engine::Frame> argb;
    std::map<int64_t, std::vector<uint8_t>> grey;
  };
  static InOrder ReadInOrder(const std::string& path, const std::set<int64_t>& wanted) {
    InOrder out;
    VideoReader reader;
    EXPECT_EQ(reader.Open(path), "");
    for (int64_t n = 0;; ++n) {
      engine::Frame frame;
      bool atEnd = false;
      const std::string e = reader.ReadFrame(frame, atEnd);
      EXPECT_EQ(e, "");
      if (atEnd || !e.empty()) break;
      out.count = n + 1;
      if (wanted.count(n) != 0) out.argb.emplace(n, std::move(frame));
    }
    VideoReadOptions grey;
    grey.pixels = VideoPixels::Grey;
    EXPECT_EQ(reader.Open(path, grey), "");
    std::vector<uint8_t> luma(reader.FrameBytes());
    for (int64_t n = 0;; ++n) {
      bool atEnd = false;
      const std::string e = reader.ReadRaw(luma.data(), atEnd);
      EXPECT_EQ(e, "");
      if (atEnd || !e.empty()) break;
      if (wanted.count(n) != 0) out.grey.emplace(n, luma);
    }
    return out;
  }
};

TEST_P(SeekTable, EveryReaderFromAnyFrameGivesTheFramesOfAReadingInOrder) {
  const Kind& k = GetParam();
  const std::string path = Clip(k);
  ASSERT_FALSE(path.empty()) << OpencvData << k.file
                             << " is missing: scripts/install-deps installs opencv-doc";
  std::set<int64_t> wanted;
  for (int64_t n : k.starts)
    for (int64_t d = 0; d < 3; ++d) wanted.insert(n + d);
  const InOrder truth = ReadInOrder(path, wanted);
  ASSERT_EQ(truth.count, k.starts.back() + 1) << "the table's last start is the last frame";
  VideoFrameTimes times;
  ASSERT_EQ(ProbeFrameTimes(path, times), "");
  auto sought = [&](int64_t n) {
    for (int64_t f = 1; f <= n && k.seeks; ++f)
      if (times.keyframe[static_cast<size_t>(f)]) return true;
    return false;
  };

  for (int64_t n : k.starts) {
    SCOPED_TRACE("from frame " + std::to_string(n));
    const int64_t last = std::min(n + 2, truth.count - 1);
    // render --frames N-M, and a farm's chunk from N: the job's video source.
    std::vector<int64_t> numbers;
    for (int64_t f = n; f <= last; ++f) numbers.push_back(f);
    VideoSource source;
    ASSERT_EQ(source.Open(path, numbers), "");
    for (size_t i = 0; i < numbers.size(); ++i) {
      engine::JobFrame frame;
      frame.index = static_cast<int64_t>(i);
      bool atEnd = false;
      ASSERT_EQ(source.Read(frame, atEnd), "");
      ASSERT_FALSE(atEnd);
      EXPECT_TRUE(engine::SamePixels(*frame.input, truth.argb.at(numbers[i])))
          << "render: frame " << numbers[i];
    }
    EXPECT_EQ(source.Seeked(), sought(n)) << "render";

    // track --frames N-M: the luma plane.
    track::GreyFrameSource grey;
    ASSERT_EQ(grey.Open(path, n, last), "");
    for (int64_t f = n; f <= last; ++f) {
      track::GreyFrame frame;
      bool atEnd = false;
      ASSERT_EQ(grey.Next(frame, atEnd), "");
      ASSERT_FALSE(atEnd);
      EXPECT_EQ(frame.number, f);
      EXPECT_TRUE(frame.pixels == truth.grey.at(f)) << "track: frame " << f;
    }
  }

  // The preview: one clip reader, the starts from the last to the first, so that each is a
  // jump back, then the frames after each (read on, or read ahead while nobody asked).
  ClipReader clip;
  ASSERT_EQ(clip.Open(path), "");
  ASSERT_EQ(clip.Count(), truth.count);
  for (auto at = k.starts.rbegin(); at != k.starts.rend(); ++at) {
    for (int64_t f = *at; f <= std::min(*at + 2, truth.count - 1); ++f) {
      FramePtr frame;
      ASSERT_EQ(clip.Get(f, 1, frame), "");
      EXPECT_TRUE(engine::SamePixels(*frame, truth.argb.at(f))) << "preview: frame " << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeekTable, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kvhost::tool
