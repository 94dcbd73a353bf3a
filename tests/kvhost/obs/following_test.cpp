// The lens following the mouse pointer over a display capture of the tests' Xvfb screen: the
// pointer moved with xdotool, the lens found in the output frames (Blending None: the lens alone,
// transparent elsewhere, so its pixels are the frame's covered ones) where the pointer went,
// within the smoothing's lag; the dead zone, the frame's edges and the hotkeys.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "tests/kvhost/obs/obs_session.h"  // obs.h, with its hotkeys

namespace obs_test {
namespace {

struct Found {
  bool any = false;
  double x = 0;  // the covered pixels' centroid, in the point units Center takes
  double y = 0;
};

Found LensIn(const kvhost::engine::Frame& f) {
  double sx = 0, sy = 0, n = 0;
  for (int32_t y = 0; y < f.Height(); ++y)
    for (int32_t x = 0; x < f.Width(); ++x)
      if (f.At(x, y).alpha > 0) {
        sx += x + 0.5;
        sy += y + 0.5;
        n += 1;
      }
  if (n == 0) return {};
  return {true, sx / n, sy / n};
}

double Distance(const Found& f, double x, double y) { return std::hypot(f.x - x, f.y - y); }

class Following : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session_ = Session::Get(&why);
    if (session_ == nullptr) GTEST_SKIP() << why;
    if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    obs_data_t* s = obs_data_create();
    obs_data_set_bool(s, "show_cursor", false);
    capture_ = obs_source_create("xshm_input", "screen", s, nullptr);
    obs_data_release(s);
    filter_ = AddLoupe(capture_, Settings(0, 0));
    session_->Show(capture_);
  }
  void TearDown() override {
    if (capture_ == nullptr) return;
    session_->Show(nullptr);
    obs_source_filter_remove(capture_, filter_);
    obs_source_release(filter_);
    obs_source_release(capture_);
  }

  static std::string Settings(double smoothing, int deadZone) {
    return R"({"center_mode":"pointer","blending_mode":"None","size":30,"magnification":200,)"
           R"("follow_smoothing":)" +
           std::to_string(smoothing) + R"(,"follow_dead_zone":)" + std::to_string(deadZone) + "}";
  }
  void Change(double smoothing, int deadZone) {
    obs_data_t* s = obs_data_create_from_json(Settings(smoothing, deadZone).c_str());
    obs_source_update(filter_, s);
    obs_data_release(s);
  }
  void MoveTo(int x, int y) {
    const ProgramRun run =
        RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)},
                   kvhost::testing::RunOptions().Set("DISPLAY", session_->DisplayName()));
    ASSERT_EQ(run.status, 0) << run.err;
  }
  Found Settled() { return LensIn(session_->Frame(4)); }
  // The lens once it has reached (x, y), or where it is after three seconds of frames: a loaded
  // machine may hand over frames rendered several frames before the pointer moved.
  Found Reaching(double x, double y) {
    Found lens;
    for (int i = 0; i < 90; ++i) {
      lens = LensIn(session_->Frame(1));
      if (lens.any && Distance(lens, x, y) < 0.5) break;
    }
    return lens;
  }

  Session* session_ = nullptr;
  obs_source_t* capture_ = nullptr;
  obs_source_t* filter_ = nullptr;
};

TEST_F(Following, TheLensIsWhereThePointerIsWithoutSmoothing) {
  for (const auto& [x, y] : {std::pair{200, 150}, {450, 300}, {320, 240}}) {
    MoveTo(x, y);
    const Found lens = Reaching(x + 0.5, y + 0.5);
    ASSERT_TRUE(lens.any);
    // The pointer's pixel is x..x+1; the lens is centred on its middle.
    EXPECT_LT(Distance(lens, x + 0.5, y + 0.5), 0.5) << x << "," << y;
  }
}

TEST_F(Following, SmoothingLagsByItsTimeConstantAndArrives) {
  const double tau = 0.3;
  MoveTo(150, 120);
  Change(tau, 0);
  session_->Frame(45);  // settled: five time constants and more
  MoveTo(450, 360);
  const std::vector<Session::Timed> frames = session_->Frames(2.2);
  ASSERT_GT(frames.size(), 20u);
  const double way = std::hypot(300.0, 240.0);
  // From the first frame that moved, the lens is never nearer than a jump and never further
  // than the exponential allows (a frame's time of slack for when the move landed).
  double start = -1;
  bool lagged = false;
  for (const Session::Timed& t : frames) {
    const Found lens = LensIn(t.frame);
    ASSERT_TRUE(lens.any);
    const double left = Distance(lens, 450.5, 360.5);
    if (start < 0) {
      if (left > way - 1) continue;
      start = t.seconds;
    }
    const double elapsed = t.seconds - start;
    EXPECT_LE(left, way * std::exp(-(elapsed - 1.0 / 30) / tau) + 2) << elapsed;
    if (elapsed < tau / 2) lagged = lagged || left > 0.3 * way;
  }
  EXPECT_GE(start, 0) << "the lens never moved";
  EXPECT_TRUE(lagged) << "the lens jumped instead of gliding";
  EXPECT_LT(Distance(LensIn(frames.back().frame), 450.5, 360.5), 1.5);
}

TEST_F(Following, TheDeadZoneHoldsTheLensUntilThePointerLeavesIt) {
  // On the pointer before the zone applies: moved there inside it, the lens would stop 40 px
  // short, on the way from wherever the pointer was before.
  MoveTo(300, 200);
  Settled();
  Change(0, 40);
  const Found start = Settled();
  EXPECT_LT(Distance(start, 300.5, 200.5), 0.5);
  MoveTo(330, 200);  // 30 px: inside the zone
  EXPECT_LT(Distance(Settled(), start.x, start.y), 0.5);
  MoveTo(400, 200);  // 100 px from where the lens is: it follows to 40 px behind the pointer
  const Found after = Settled();
  EXPECT_NEAR(after.x, 400.5 - 40, 1.0);
  EXPECT_NEAR(after.y, start.y, 1.0);
}

TEST_F(Following, TheLensStaysInsideTheFrame) {
  MoveTo(3, 470);
  const Found lens = Settled();
  // Size 30, no feather: the lens reaches 30.75 px from its centre.
  EXPECT_NEAR(lens.x, 30.75, 1.0);
  EXPECT_NEAR(lens.y, 480 - 30.75, 1.0);
}

TEST_F(Following, HotkeysPauseFollowingAndHideTheLens) {
  session_->Frame(2);  // the filter registers its keys on the capture once it runs there
  obs_key_combination_t pause{0, OBS_KEY_F9};
  obs_key_combination_t hide{0, OBS_KEY_F10};
  obs_enum_hotkeys(
      [](void* data, obs_hotkey_id id, obs_hotkey_t* key) {
        auto* combos = static_cast<obs_key_combination_t*>(data);
        const std::string name = obs_hotkey_get_name(key);
        if (name == "vizorel_loupe.toggle_following") obs_hotkey_load_bindings(id, &combos[0], 1);
        if (name == "vizorel_loupe.toggle_lens") obs_hotkey_load_bindings(id, &combos[1], 1);
        return true;
      },
      std::array{pause, hide}.data());
  // OBS takes key presses only while its window has the focus, unless told otherwise.
  obs_hotkey_enable_background_press(true);
  const auto press = [](obs_key_combination_t k) {
    obs_hotkey_inject_event(k, true);
    obs_hotkey_inject_event(k, false);
  };
  MoveTo(200, 200);
  const Found before = Settled();
  press(pause);
  MoveTo(400, 300);
  EXPECT_LT(Distance(Settled(), before.x, before.y), 0.5) << "following did not pause";
  press(pause);
  EXPECT_LT(Distance(Settled(), 400.5, 300.5), 0.5) << "following did not resume";
  // Hidden, the capture shows as it is: opaque everywhere, where the lens alone leaves the rest
  // of the frame transparent.
  const auto opaque = [](const kvhost::engine::Frame& f) {
    for (int32_t y = 0; y < f.Height(); ++y)
      for (int32_t x = 0; x < f.Width(); ++x)
        if (f.At(x, y).alpha != 255) return false;
    return true;
  };
  press(hide);
  EXPECT_TRUE(opaque(session_->Frame(4))) << "the lens did not hide";
  press(hide);
  EXPECT_FALSE(opaque(session_->Frame(4))) << "the lens did not come back";
}

}  // namespace
}  // namespace obs_test
