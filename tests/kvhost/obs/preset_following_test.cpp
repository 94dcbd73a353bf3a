// Center following a preset in a real libobs scene: a short clip made with ffmpeg in OBS's
// Media Source, tracked with `kvhost track`, paused and stepped to chosen times; each output
// frame byte for byte `kvhost render` of that clip frame with the key its time stands for.
// Then presets the filter must refuse, each with one line in OBS's log while the lens stays at
// its point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/media/image_io.h"
#include "tests/kvhost/obs/obs_session.h"

namespace obs_test {
namespace {

namespace fs = std::filesystem;
using kvhost::engine::Frame;

constexpr int ClipRate = 10;  // OBS runs at 30: the preset's rate is the clip's only when set
constexpr int ClipFrames = 8;

class PresetFollowing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = Session::Get(&why_);
    if (session_ == nullptr) return;
    dir_ = fs::temp_directory_path() / ("vizorel-obs-preset-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The demo picture panning left 20 px a frame, opaque, in a lossless RGBA codec that OBS and
    // kvhost both decode to the same bytes.
    const std::string picture = std::string(VIZOREL_SOURCE_DIR) + "/kvhost/assets/demo.png";
    const ProgramRun made = RunProgram(
        {"ffmpeg", "-loglevel", "error", "-y", "-loop", "1", "-framerate", std::to_string(ClipRate),
         "-i", picture, "-vf", "scale=800:480,format=rgb24,crop=640:480:20*n:0", "-frames:v",
         std::to_string(ClipFrames), "-c:v", "png", "-pix_fmt", "rgba", Path("clip.mkv")});
    ASSERT_EQ(made.status, 0) << made.err;
    const ProgramRun tracked =
        RunProgram({KVHOST_PATH, "track", Path("clip.mkv"), "--at", "0", "--point", "300,400",
                    "--quiet", "-o", Path("follow.json")});
    ASSERT_EQ(tracked.status, 0) << tracked.err;
    // What kvhost renders with the track, frame by frame: what OBS must show.
    Render({"--preset", Path("follow.json"), "--frames", "0-" + std::to_string(ClipFrames - 1)},
           Path("want.%02d.png"));
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (session_ == nullptr) GTEST_SKIP() << why_;
    obs_data_t* s = obs_data_create();
    obs_data_set_bool(s, "is_local_file", true);
    obs_data_set_string(s, "local_file", Path("clip.mkv").c_str());
    obs_data_set_bool(s, "looping", true);  // a clip that ended would take no seek
    obs_data_set_bool(s, "hw_decode", false);
    media_ = obs_source_create("ffmpeg_source", "clip", s, nullptr);
    obs_data_release(s);
  }
  void TearDown() override {
    if (media_ == nullptr) return;
    session_->Show(nullptr);
    if (filter_ != nullptr) {
      obs_source_filter_remove(media_, filter_);
      obs_source_release(filter_);
    }
    obs_source_release(media_);
  }

  static std::string Path(const std::string& name) { return (dir_ / name).string(); }

  static void Render(const std::vector<std::string>& options, const std::string& out) {
    // The lens the filter's settings below give.
    std::vector<std::string> argv = {
        KVHOST_PATH, "render", VIZOREL_PLUGIN_PATH, "-i",    Path("clip.mkv"),   "-o", out,
        "--quiet",   "--set",  "Size=60",           "--set", "Magnification=250"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProgramRun run = RunProgram(argv);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  static Frame Read(const std::string& path) {
    kvhost::media::Image image;
    EXPECT_EQ(kvhost::media::ReadImage(path, image), "");
    return image;
  }
  static Frame Wanted(int clipFrame) {
    char name[32];
    std::snprintf(name, sizeof name, "want.%02d.png", clipFrame);
    return Read(Path(name));
  }
  // kvhost render of one clip frame with Center set as given.
  static Frame RenderedAt(int clipFrame, const std::string& center) {
    const std::string out = Path("center.png");
    Render({"--frames", std::to_string(clipFrame), "--set", "Center=" + center}, out);
    return Read(out);
  }
  // The track's Center on a preset frame, as the preset's keys give it.
  static std::string KeyAt(int64_t frame) {
    kvhost::engine::Preset preset([](std::string_view name) {
      return name == "Center" ? std::optional(kvhost::engine::ControlKind::Point) : std::nullopt;
    });
    EXPECT_EQ(kvhost::engine::LoadPreset(Path("follow.json"), preset), "");
    for (const kvhost::engine::ControlValue& v : preset.animation.ValuesAt(frame))
      if (v.name == "Center") return v.value;
    return {};
  }

  void ShowPaused(const std::string& settingsJson) {
    filter_ = AddLoupe(media_, settingsJson);
    session_->Show(media_);
    for (int i = 0; i < 10; ++i) {
      // Playing first: a pause asked for while the clip opens or loops is lost.
      if (i > 0) obs_source_media_play_pause(media_, false);
      for (int j = 0; j < 150 && (obs_source_media_get_state(media_) != OBS_MEDIA_STATE_PLAYING ||
                                  session_->Frame(1).At(0, 0).alpha == 0);
           ++j) {
      }
      obs_source_media_play_pause(media_, true);
      // Frames decoded before the pause still reach the screen after it; a seek shows for sure
      // only once they have.
      session_->Frame(15);
      if (obs_source_media_get_state(media_) != OBS_MEDIA_STATE_PAUSED) continue;
      const Frame before = session_->Frame(1);
      if (before.At(0, 0).alpha == 255 && PixelDifference(before, session_->Frame(4)).empty())
        return;
    }
    ADD_FAILURE() << "the clip does not pause";
  }
  void Change(const std::string& json) {
    obs_data_t* s = obs_data_create_from_json(json.c_str());
    obs_source_update(filter_, s);
    obs_data_release(s);
  }
  // The output once it shows `want` (or the last seen after a few seconds), and still shows it
  // three frames later.
  Frame Until(const Frame& want, int seekTo = -1) {
    Frame got = session_->Frame(1);
    for (int i = 1; i <= 120 && !PixelDifference(want, got).empty(); ++i) {
      // Shortly after a pause OBS may leave the frame before a seek on screen: asked again.
      if (seekTo >= 0 && i % 20 == 0) obs_source_media_set_time(media_, seekTo);
      got = session_->Frame(1);
    }
    for (int i = 0; i < 3 && PixelDifference(want, got).empty(); ++i) got = session_->Frame(1);
    return got;
  }
  Frame AtTime(int milliseconds, const Frame& want) {
    obs_source_media_set_time(media_, milliseconds);
    return Until(want, milliseconds);
  }

  static Session* session_;
  static std::string why_;
  static fs::path dir_;
  obs_source_t* media_ = nullptr;
  obs_source_t* filter_ = nullptr;
};

Session* PresetFollowing::session_ = nullptr;
std::string PresetFollowing::why_;
fs::path PresetFollowing::dir_;

std::string PresetSettings(const std::string& path, const std::string& more = {}) {
  return R"({"center_mode":"preset","size":60,"magnification":250,"preset_path":")" + path + "\"" +
         more + "}";
}

// Paused on a clip frame, the Media Source's time is that frame's end; the lens is on the key
// of the frame it shows, at the clip's rate, whatever the millisecond within the frame.
TEST_F(PresetFollowing, EachFrameIsKvhostRenderOfTheTrack) {
  ShowPaused(PresetSettings(Path("follow.json"), R"(,"preset_frame_rate":10)"));
  struct Step {
    int milliseconds;
    int clipFrame;
  };
  for (const Step& s : {Step{0, 0}, {150, 1}, {300, 3}, {399, 3}, {400, 4}, {700, 7}, {250, 2}}) {
    SCOPED_TRACE("at " + std::to_string(s.milliseconds) + " ms");
    EXPECT_EQ(PixelDifference(Wanted(s.clipFrame), AtTime(s.milliseconds, Wanted(s.clipFrame))),
              "");
  }
}

// The rate says what a second of the source is in the preset's frames: on clip frame k (its
// end at (k + 1) / 10 s) the key of frame ceil((k + 1) / 10 x rate) - 1.
TEST_F(PresetFollowing, TheFrameRateOfThePresetMapsTimeToKeys) {
  ShowPaused(PresetSettings(Path("follow.json"), R"(,"preset_frame_rate":10)"));
  struct Case {
    const char* rate;  // the property's JSON, or empty for its default: OBS's 30 fps
    int milliseconds;
    int clipFrame;
    int presetFrame;
  };
  for (const Case& c : {Case{"20", 250, 2, 5}, {"20", 300, 3, 7}, {"", 100, 1, 5}, {"", 0, 0, 2}}) {
    SCOPED_TRACE(std::string("rate ") + (*c.rate ? c.rate : "OBS's") + ", clip frame " +
                 std::to_string(c.clipFrame));
    obs_data_t* s = obs_source_get_settings(filter_);
    if (*c.rate)
      obs_data_set_double(s, "preset_frame_rate", std::stod(c.rate));
    else
      obs_data_erase(s, "preset_frame_rate");
    obs_data_release(s);
    obs_source_update(filter_, nullptr);  // the settings changed in place
    const Frame want = RenderedAt(c.clipFrame, KeyAt(c.presetFrame));
    EXPECT_EQ(PixelDifference(want, AtTime(c.milliseconds, want)), "");
  }
}

// A preset the filter cannot follow: one line in OBS's log naming the file, and the frames go
// on with the lens at its point. A good preset afterwards is followed again.
TEST_F(PresetFollowing, APresetThatCannotBeFollowedIsOneLineAndTheLensStaysAtItsPoint) {
  const auto write = [](const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  };
  const std::string fifo = Path("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = write("huge.json", "{");
  fs::resize_file(huge, 17u << 20);  // sparse: past what a preset may be, so nothing is read
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", write("broken.json", "{\"kvhostPreset\": 1, \"controls\": [")},
      {"no such file", Path("missing.json")},
      {"a folder", dir_.string()},
      {"a FIFO", fifo},
      {"too large", huge},
      {"keys for other controls only",
       write("size.json", R"({"kvhostPreset": 1, "controls": [{"name": "Size", "keys": [
                              {"frame": 0, "value": 10}, {"frame": 5, "value": 90}]}]})")},
      {"a Center the control refuses",
       write("nowhere.json",
             R"({"kvhostPreset": 1, "controls": [{"name": "Center", "value": "nowhere"}]})")},
  };
  ShowPaused(PresetSettings("", R"(,"center_x":200,"center_y":150)"));
  const Frame atPoint = RenderedAt(3, "200,150");
  EXPECT_EQ(PixelDifference(atPoint, AtTime(300, atPoint)), "");
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    const size_t mark = LogLength();
    Change(PresetSettings(path, R"(,"center_x":200,"center_y":150)"));
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.empty(); ++i) {
      session_->Frame(1);
      for (const std::string& line : LogFrom(mark))
        if (line.find(path + ": ") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(PixelDifference(atPoint, Until(atPoint)), "");
    lines.clear();
    for (const std::string& line : LogFrom(mark))
      if (line.find(path + ": ") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines[0]);
    EXPECT_NE(lines[0].find("[vizorel-obs] 'loupe': "), std::string::npos) << lines[0];
  }
  Change(PresetSettings(Path("follow.json"), R"(,"preset_frame_rate":10)"));
  EXPECT_EQ(PixelDifference(Wanted(3), Until(Wanted(3))), "");
}

}  // namespace
}  // namespace obs_test
