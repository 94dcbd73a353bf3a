// The filter in a real libobs scene: an image source with the loupe on it, the output frame
// read back, byte for byte against `kvhost render` of the same picture with the same settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvhost/media/image_io.h"
#include "tests/kvhost/obs/obs_session.h"

namespace obs_test {
namespace {

namespace fs = std::filesystem;

class MatchesKvhost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = Session::Get(&why_);
    if (session_ == nullptr) return;
    dir_ = fs::temp_directory_path() / ("vizorel-obs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // An opaque picture of the canvas's size, so the scene shows it pixel for pixel.
    const std::string source = std::string(VIZOREL_SOURCE_DIR) + "/kvhost/assets/demo.png";
    RunProgram({"ffmpeg", "-loglevel", "error", "-y", "-i", source, "-vf", "scale=640:480",
                "-pix_fmt", "rgb24", (dir_ / "picture.png").string()});
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (session_ == nullptr) GTEST_SKIP() << why_;
  }

  // The output with the loupe set by `json` on the picture.
  static kvhost::engine::Frame InObs(const std::string& json) {
    obs_data_t* s = obs_data_create();
    obs_data_set_string(s, "file", (dir_ / "picture.png").c_str());
    obs_source_t* image = obs_source_create("image_source", "picture", s, nullptr);
    obs_data_release(s);
    obs_source_t* filter = AddLoupe(image, json);
    session_->Show(image);
    // The image source decodes its file on a thread of its own: wait for two equal frames.
    kvhost::engine::Frame frame = session_->Frame(3);
    for (int tries = 0; tries < 30; ++tries) {
      kvhost::engine::Frame next = session_->Frame(2);
      if (kvhost::engine::SamePixels(frame, next) && next.At(0, 0).alpha != 0) break;
      frame = std::move(next);
    }
    session_->Show(nullptr);
    obs_source_filter_remove(image, filter);
    obs_source_release(filter);
    obs_source_release(image);
    return frame;
  }

  static kvhost::engine::Frame Rendered(const std::vector<std::string>& sets) {
    std::vector<std::string> argv = {KVHOST_PATH,
                                     "render",
                                     VIZOREL_PLUGIN_PATH,
                                     "-i",
                                     (dir_ / "picture.png").string(),
                                     "-o",
                                     (dir_ / "kvhost.png").string(),
                                     "--quiet"};
    for (const std::string& s : sets) argv.insert(argv.end(), {"--set", s});
    const ProgramRun run = RunProgram(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    kvhost::media::Image image;
    EXPECT_EQ(kvhost::media::ReadImage((dir_ / "kvhost.png").string(), image), "");
    return image;
  }

  static Session* session_;
  static std::string why_;
  static fs::path dir_;
};

Session* MatchesKvhost::session_ = nullptr;
std::string MatchesKvhost::why_;
fs::path MatchesKvhost::dir_;

struct Case {
  const char* name;
  const char* obs;                // the filter's settings
  std::vector<std::string> sets;  // the same for kvhost render
};

TEST_F(MatchesKvhost, EverySettingGivesKvhostRendersBytes) {
  const std::vector<Case> cases = {
      {"defaults: the lens in the middle", "{}", {}},
      {"every control set",
       R"({"shape":"Square","center_x":180.5,"center_y":130,"magnification":320,
           "size":70,"feather":12,"opacity":85,"scaling":"Soft","blending_mode":"Multiply"})",
       {"Shape=Square", "Center=180.5,130", "Magnification=320", "Size=70", "Feather=12",
        "Opacity=85", "Scaling=Soft", "Blending Mode=Multiply"}},
      {"past the slider ends, linked",
       R"({"center_x":600,"center_y":40,"magnification":1250,"size":900,
           "link":"Size & Feather To Magnification","feather":3,"blending_mode":"Luminosity"})",
       {"Center=600,40", "Magnification=1250", "Size=900", "Link=Size & Feather To Magnification",
        "Feather=3", "Blending Mode=Luminosity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PixelDifference(Rendered(c.sets), InObs(c.obs)), "");
  }
}

}  // namespace
}  // namespace obs_test
