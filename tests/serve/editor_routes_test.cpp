// The editor's side of the preview's API over HTTP, with the real effect: keys set, eased, moved
// and refused; frames by number with their values; presets in and out; clips opened from the
// media folder and uploaded; rendering to a file as a job, as kvhost render renders the preset;
// and the job runner's one-at-a-time rule and cancelling.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_client.h"
#include "kvhost/serve/server.h"
#include "kvhost/serve/tracking.h"
#include "tests/scratch_dir.h"
#include "tests/track/moving_patch.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;
using Result = std::optional<testing::Reply>;

// Drives a PreviewServer over loopback HTTP and checks the JSON, headers and files that come back.
// The fixture writes a twelve-frame PNG sequence, opens it in a Preview that runs the real plugin,
// and serves it from a thread of its own. Tests change state through Post and read it back through
// State and Control; the one Preview keeps its keys and clip between requests, so later steps in a
// test rely on earlier ones. Renders and tracks only start with their request, and Job waits for
// their end. The JobRunner test needs no server.
class EditorRoutes : public kvhost::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    std::filesystem::create_directories(Path("media/seq"));
    std::filesystem::create_directories(Path("out"));
    // Frames 1 to 12 of a sequence whose picture changes each frame.
    for (int n = 1; n <= 12; ++n) {
      tool::Image frame(64, 48);
      // The casts wrap at 256: at x = 63 on frame 12 the sum is 252 + 108 = 360, stored as 104.
      // The last component, n * 20, runs from 20 to 240 without wrapping, so no two frames are
      // alike.
      for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x)
          frame.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x * 4 + n * 9),
                                      static_cast<uint8_t>(y * 5), static_cast<uint8_t>(n * 20)};
      char name[64];
      std::snprintf(name, sizeof name, "media/seq/shot.%04d.png", n);
      ASSERT_EQ(tool::WriteImage(Path(name), frame), "");
    }
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
    // The second argument is the clip's name relative to the media folder, the same form the
    // listing gives and /api/open takes.
    ASSERT_EQ(preview_.OpenClip(Path("media/seq/shot.%04d.png"), "seq/shot.%04d.png"), "");
    ServerFolders folders;
    ASSERT_EQ(folders.media.Open(Path("media")), "");
    ASSERT_EQ(folders.output.Open(Path("out")), "");
    // The folders are moved into the server, so both must be opened before this point.
    server_ = std::make_unique<PreviewServer>(preview_, ServerLimits{}, std::move(folders),
                                              TrackWithTheTracker);
    // Port 0 lets the system choose a free port, which Get and Post then ask the server for.
    // Binding comes before the thread starts, so the port is settled by the first request.
    ASSERT_EQ(server_->Bind("127.0.0.1", 0), "");
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // The order matters: Stop lets Run return, join waits for that, and only then may the server
    // the thread was using be destroyed. If Bind failed in SetUp there is no thread, hence the
    // joinable check.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    ScratchDir::TearDown();
  }

  Result Get(const std::string& target) { return testing::Get(server_->Port(), target); }
  // Sends the body as serialized JSON with its content type. Tests that send raw bytes, saved text
  // or other header fields call testing::Post directly.
  Result Post(const std::string& target, const json& body) {
    return testing::Post(server_->Port(), target, body.dump(),
                         {{"Content-Type", "application/json"}});
  }
  // Control values in the state are those on the frame asked for, so a control with keys reads
  // differently from frame to frame.
  json State(int64_t frame) {
    return json::parse(Get("/api/state?frame=" + std::to_string(frame))->body);
  }
  // Looks a control up by name in a state. ADD_FAILURE does not end the test, so a missing control
  // is recorded and a null json goes back to the caller.
  static json Control(const json& state, const std::string& name) {
    for (const json& c : state["controls"])
      if (c["name"] == name) return c;
    ADD_FAILURE() << "no control " << name;
    return {};
  }
  double SizeOn(int64_t frame) { return Control(State(frame), "Size")["value"].get<double>(); }
  // Polls until the job is no longer running, up to 300 times with 50 ms between, so about 15
  // seconds. Any other state ends the wait, failure included, so callers check for "done"
  // themselves. On a timeout the result is a null json.
  json Job() {
    for (int i = 0; i < 300; ++i) {
      const json job = json::parse(Get("/api/job")->body)["job"];
      if (job["state"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  // Declared before the server, so that it is destroyed after it.
  Preview preview_{2};
  std::unique_ptr<PreviewServer> server_;
  // Must be joined before the fixture goes: destroying a std::thread that is still joinable ends
  // the process.
  std::thread thread_;
};

TEST_F(EditorRoutes, KeysInterpolateAsRenderDoesAndWhatCannotBeIsRefused) {
  // No value is sent, so the key takes the value Size has at that moment, 100, as the list of keys
  // below shows.
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Size"}, {"frame", 1}})->status, 200);
  // Size now has keys: a value on another frame keys it there.
  auto set = Post("/api/control", {{"name", "Size"}, {"value", "200"}, {"frame", 9}});
  ASSERT_EQ(set->status, 200) << set->body;
  // Key values are text, as they were sent, while the control's value on a frame is a number.
  EXPECT_EQ(Control(json::parse(set->body), "Size")["keys"],
            json::parse(R"([{"frame": 1, "value": "100"}, {"frame": 9, "value": "200"}])"));
  // Frame 5 is halfway from 1 to 9, so the value is halfway from 100 to 200.
  EXPECT_EQ(SizeOn(5), 150);
  EXPECT_EQ(SizeOn(0), 100);  // before the first key, and after the last, the nearest holds
  EXPECT_EQ(SizeOn(12), 200);
  ASSERT_EQ(
      Post("/api/key", {{"op", "ease"}, {"name", "Size"}, {"frame", 1}, {"ease", "in"}})->status,
      200);
  // The ease belongs to the key that starts the span. Halfway along, only a quarter of the change
  // has happened: 100 + 100 * 0.5 * 0.5 = 125.
  EXPECT_EQ(SizeOn(5), 125);
  ASSERT_EQ(Post("/api/key", {{"op", "move"}, {"name", "Size"}, {"frame", 9}, {"to", 5}})->status,
            200);
  // The moved key keeps its value and the first key its ease. The span is now 1 to 5 with frame 3
  // in the middle, so 125 turns up there.
  EXPECT_EQ(SizeOn(3), 125);
  // A key is written as name@frame, with ~ and the ease only where one was set; the second key has
  // none.
  EXPECT_NE(json::parse(Get("/api/command")->body)["command"].get<std::string>().find(
                "--set 'Size@1~in=100' --set 'Size@5=200'"),
            std::string::npos);

  // One request that must fail: the body, where it is posted, the status expected and a part of
  // the message.
  struct Refusal {
    json body;
    const char* route;
    int status;
    const char* says;
  };
  // At this point Size has keys on frames 1 and 5, which is why 7 has nothing to remove and 5 is
  // taken. In this table 400 marks a request of the wrong form, such as an unknown op, a negative
  // frame or a frame sent as text; 422 marks a well-formed one that the controls cannot take.
  const std::vector<Refusal> refusals = {
      {{{"op", "remove"}, {"name", "Size"}, {"frame", 7}},
       "/api/key",
       422,
       "Size has no key on frame 7"},
      {{{"op", "move"}, {"name", "Size"}, {"frame", 1}, {"to", 5}},
       "/api/key",
       422,
       "Size has a key on frame 5 already"},
      {{{"op", "ease"}, {"name", "Size"}, {"frame", 1}, {"ease", "wobbly"}},
       "/api/key",
       422,
       "ease must be"},
      {{{"op", "jump"}, {"name", "Size"}, {"frame", 1}}, "/api/key", 400, "expected"},
      {{{"op", "add"}, {"name", "Size"}, {"frame", -1}}, "/api/key", 400, "expected"},
      {{{"op", "add"}, {"name", "Warp"}, {"frame", 1}}, "/api/key", 422, "unknown control"},
      {{{"name", "Size"}, {"value", "-5"}, {"frame", 3}}, "/api/control", 422, "must be between"},
      {{{"name", "Size"}, {"value", "5"}, {"frame", "3"}}, "/api/control", 400, "frame"},
  };
  // Taken before the refusals and compared after them on the same frame, to show that a refused
  // request changes no control.
  const json before = State(3);
  for (const Refusal& r : refusals) {
    auto res = Post(r.route, r.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << r.body;
    EXPECT_NE(res->body.find(r.says), std::string::npos) << r.body << ": " << res->body;
  }
  EXPECT_EQ(State(3)["controls"], before["controls"]);

  // The last key removed leaves its value as the control's constant.
  ASSERT_EQ(Post("/api/key", {{"op", "remove"}, {"name", "Size"}, {"frame", 5}})->status, 200);
  // The order decides the constant: the key on 5, worth 200, went first, so the 100 of frame 1 is
  // what remains.
  ASSERT_EQ(Post("/api/key", {{"op", "remove"}, {"name", "Size"}, {"frame", 1}})->status, 200);
  EXPECT_EQ(Control(State(3), "Size")["keys"], json::array());
  EXPECT_EQ(SizeOn(7), 100);
}

TEST_F(EditorRoutes, FramesComeByNumberWithTheirValues) {
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Opacity"}, {"frame", 1}})->status, 200);
  // With the key on frame 1 this makes a ramp from 100 down to 0 over ten frames. Frame 6 is five
  // of them in, so 50 is expected below.
  ASSERT_EQ(Post("/api/control", {{"name", "Opacity"}, {"value", "0"}, {"frame", 11}})->status,
            200);
  // A scale of 2 halves the picture: the 64 pixel wide frame comes back 32 wide.
  auto frame = Get("/api/frame?frame=6&scale=2");
  ASSERT_EQ(frame->status, 200) << frame->body;
  EXPECT_EQ(frame->Header("x-frame-number"), "6");
  EXPECT_EQ(frame->Header("x-frame-width"), "32");
  const json values = json::parse(frame->Header("x-frame-values"));
  // Stays false both when Opacity is absent from the header and when its value is not 50, so one
  // check covers both.
  bool found = false;
  for (const json& v : values)
    if (v["name"] == "Opacity") found = v["value"] == 50;
  EXPECT_TRUE(found) << values;
  // A number outside the clip's 1 to 12 is not found; text or a negative number is a bad request.
  EXPECT_EQ(Get("/api/frame?frame=13")->status, 404);
  EXPECT_EQ(Get("/api/frame?frame=0")->status, 404);  // the sequence starts at 1
  EXPECT_EQ(Get("/api/frame?frame=x")->status, 400);
  EXPECT_EQ(Get("/api/state?frame=-2")->status, 400);
}

TEST_F(EditorRoutes, PresetsGoOutAndComeBackWhole) {
  ASSERT_EQ(Post("/api/control", {{"name", "Shape"}, {"value", "Square"}})->status, 200);
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Size"}, {"frame", 2}})->status, 200);
  const std::string saved = Get("/api/preset")->body;
  const json preset = json::parse(saved);
  EXPECT_EQ(preset["kvhostPreset"], 1);
  // Only the two controls changed above are stored, not the full set.
  EXPECT_EQ(preset["controls"].size(), 2u);

  // Moves Shape away from the saved value, so that the load has something to restore.
  ASSERT_EQ(Post("/api/control", {{"name", "Shape"}, {"value", "Circle"}})->status, 200);
  // Posted as the text that was received, not parsed and dumped again, so the round trip is of the
  // exact bytes.
  auto loaded = testing::Post(server_->Port(), "/api/preset?frame=2", saved,
                              {{"Content-Type", "application/json"}});
  ASSERT_EQ(loaded->status, 200) << loaded->body;
  // A choice is set by its label but read back as a number: Square is 2.
  EXPECT_EQ(Control(json::parse(loaded->body), "Shape")["value"], 2);
  EXPECT_EQ(Get("/api/preset")->body, saved);
  // Three ways to fail: text that is not JSON, a control that does not exist, and a value Size
  // cannot take.
  for (const char* bad : {"{", R"({"kvhostPreset": 1, "controls": [{"name": "Warp", "value": 1}]})",
                          R"({"kvhostPreset": 1, "controls": [{"name": "Size", "value": "x"}]})"}) {
    auto res = testing::Post(server_->Port(), "/api/preset", bad, {});
    EXPECT_EQ(res->status, 422) << bad;
    EXPECT_NE(res->body.find("not loaded"), std::string::npos) << res->body;
  }
  // The failed loads have left the earlier preset in place, byte for byte.
  EXPECT_EQ(Get("/api/preset")->body, saved);
}

TEST_F(EditorRoutes, ClipsOpenFromTheMediaFolderOrAnUpload) {
  const json media = json::parse(Get("/api/media")->body);
  // The twelve files are listed as one entry, named by its pattern.
  EXPECT_EQ(media["entries"], json::parse(R"([{"frames": 12, "kind": "sequence",
                                              "name": "seq/shot.%04d.png"}])"));
  auto opened = Post("/api/open", {{"name", "seq/shot.%04d.png"}});
  ASSERT_EQ(opened->status, 200) << opened->body;
  // Frames are given as ranges with both ends included, here a single one.
  EXPECT_EQ(json::parse(opened->body)["clip"]["frames"], json::parse("[[1, 12]]"));

  // Made outside the media folder, so an upload is the only way in for it. The test needs an
  // ffmpeg with libx264 on the path.
  const std::string clip = Path("tiny.mp4");
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=48x32:rate=5 "
      "-frames:v 7 -c:v libx264 -pix_fmt yuv444p '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The file name travels percent-encoded in a header; %20 must come back as a space in the clip's
  // name.
  auto uploaded = testing::Post(server_->Port(), "/api/clip", ReadBytes("tiny.mp4"),
                                {{"X-File-Name", "my%20clip.mp4"}});
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const json state = json::parse(uploaded->body);
  EXPECT_EQ(state["clip"]["kind"], "video");
  EXPECT_EQ(state["clip"]["count"], 7);
  EXPECT_EQ(state["clip"]["name"], "my clip.mp4");
  // An uploaded clip has no path the user would know, so the command carries a placeholder folder,
  // and quotes because of the space.
  EXPECT_NE(json::parse(Get("/api/command")->body)["command"].get<std::string>().find(
                "-i 'PATH/TO/my clip.mp4' -o out.mp4"),
            std::string::npos);
  auto broken =
      testing::Post(server_->Port(), "/api/clip", "not a video", {{"X-File-Name", "broken.mp4"}});
  EXPECT_EQ(broken->status, 400);
  EXPECT_NE(broken->body.find("broken.mp4"), std::string::npos) << broken->body;
  // The message must speak of the user's file name, not of the upload- name the server stores it
  // under.
  EXPECT_EQ(broken->body.find("upload-"), std::string::npos) << broken->body;
  // A failed upload leaves the clip that was open before.
  EXPECT_EQ(json::parse(Get("/api/state")->body)["clip"]["name"], "my clip.mp4");
  EXPECT_EQ(testing::Post(server_->Port(), "/api/clip", "x", {{"X-File-Name", "a.png"}})->status,
            400);
}

TEST_F(EditorRoutes, RenderingToAFileIsKvhostRenderOfThePreset) {
  // Keys on the first and last frame make the magnification change along the whole clip, so a
  // frame rendered with another frame's values would show up in the comparison.
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Magnification"}, {"frame", 1}})->status,
            200);
  ASSERT_EQ(
      Post("/api/control", {{"name", "Magnification"}, {"value", "400"}, {"frame", 12}})->status,
      200);
  auto started = Post("/api/render", {{"name", "page.%04d.png"}});
  // 202 says only that the job has started; the files are complete once Job reports "done".
  ASSERT_EQ(started->status, 202) << started->body;
  // The page is answered while the job runs.
  EXPECT_EQ(Get("/api/state?frame=4")->status, 200);
  const json job = Job();
  ASSERT_EQ(job["state"], "done") << job;
  EXPECT_EQ(job["done"], 12);

  // The command line gets the preset just as the server hands it out, so both renders start from
  // the same keys.
  WriteBytes("preset.json", Get("/api/preset")->body);
  const std::string command = std::string(KVHOST_PATH) + " render " + VIZOREL_PLUGIN_PATH +
                              " --quiet --preset '" + Path("preset.json") + "' -i '" +
                              Path("media/seq/shot.%04d.png") + "' -o '" + Path("cli.%04d.png") +
                              "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int n = 1; n <= 12; ++n) {
    char page[32], cli[32];
    std::snprintf(page, sizeof page, "out/page.%04d.png", n);
    std::snprintf(cli, sizeof cli, "cli.%04d.png", n);
    // Compares whole files, so the PNG encoding has to match as well as the pixels. The command
    // wrote beside the output folder, not into it, which keeps the two sets apart.
    EXPECT_EQ(ReadBytes(page), ReadBytes(cli)) << n;
  }
  // Again: asked first, and the answer names what is there.
  auto again = Post("/api/render", {{"name", "page.%04d.png"}});
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body)["exists"], true);
  // Counts the files that would be replaced, here the full set from the first render.
  EXPECT_EQ(json::parse(again->body)["files"], 12);
  // The clip itself, reached through the output folder, is never written over.
  std::filesystem::create_symlink(Path("media/seq/shot.0001.png"), Path("out/in.png"));
  // Even with overwrite set, the answer is a refusal.
  EXPECT_EQ(Post("/api/render", {{"name", "in.png"}, {"overwrite", true}})->status, 409);
}

TEST_F(EditorRoutes, TrackingIsAJobThatKeysTheCenterAndHoldsTheClip) {
  // A still cannot be tracked through; a frame outside the clip cannot be tracked from.
  preview_.SetImage(tool::Image(32, 32), "still.png", "", Path("media/seq/shot.0001.png"));
  EXPECT_EQ(Post("/api/track", {{"frame", 0}, {"x", 5}, {"y", 5}})->status, 409);
  track::testing::Clip truth;
  track::testing::ClipRecipe recipe;
  // The patch is hidden completely for a while, so that the tracker has frames to report as lost.
  recipe.trouble = track::testing::Trouble::FullOcclusion;
  ASSERT_EQ(track::testing::WriteMovingPatchClip(Path("media/patch.mkv"), recipe, truth), "");
  ASSERT_EQ(Post("/api/open", {{"name", "patch.mkv"}})->status, 200);
  // The clip has frames 0 to 59, so 60 is the first one past its end.
  EXPECT_EQ(Post("/api/track", {{"frame", 60}, {"x", 5}, {"y", 5}})->status, 422);
  // The frame is valid this time; what is refused is a box of 2.
  EXPECT_EQ(Post("/api/track", {{"frame", 5}, {"x", 5}, {"y", 5}, {"box", 2}})->status, 422);

  // Positions as Center takes them: pixel i spans i to i + 1; the box is the patch.
  const track::testing::PatchTruth& at = truth.truth[2];
  // The truth counts from pixel centres and Center from pixel edges, hence the half: 10 in the
  // truth is 10.5 here.
  auto started = Post(
      "/api/track", {{"frame", 2}, {"x", at.x + 0.5}, {"y", at.y + 0.5}, {"box", truth.patchSide}});
  ASSERT_EQ(started->status, 202) << started->body;
  // The clip stays while it is tracked; the page is answered meanwhile.
  auto refused = Post("/api/open", {{"name", "seq/shot.%04d.png"}});
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("tracking is running"), std::string::npos) << refused->body;
  EXPECT_EQ(Get("/api/state?frame=3")->status, 200);
  const json job = Job();
  ASSERT_EQ(job["state"], "done") << job;
  // Done, not yet put in: the page puts it in (or drops it) once it has asked.
  EXPECT_TRUE(Control(State(10), "Center")["keys"].empty());
  // Apply must name the finished job, so an id one too high is refused. The right id works once;
  // repeating it is refused because the result has already been put in.
  EXPECT_EQ(Post("/api/track/apply", {{"job", job["id"].get<uint64_t>() + 1}})->status, 409);
  ASSERT_EQ(Post("/api/track/apply", {{"job", job["id"]}})->status, 200);
  EXPECT_EQ(Post("/api/track/apply", {{"job", job["id"]}})->status, 409);
  const json state = State(10);
  // One key for each frame of the clip, the lost ones included.
  EXPECT_EQ(Control(state, "Center")["keys"].size(), 60u);
  // Without this the loop below would pass on an empty list.
  EXPECT_FALSE(state["lost"].empty());
  // Lost only where the board covers the patch.
  for (const json& f : state["lost"]) EXPECT_LT(truth.truth[f.get<size_t>()].visible, 1.0) << f;
}

TEST_F(EditorRoutes, TrackKeysOnlyItsFramesAndAsksBeforeReplacingKeys) {
  track::testing::Clip truth;
  track::testing::ClipRecipe recipe;
  ASSERT_EQ(track::testing::WriteMovingPatchClip(Path("media/patch.mkv"), recipe, truth), "");
  ASSERT_EQ(Post("/api/open", {{"name", "patch.mkv"}})->status, 200);
  // Hand keys on frames 5 and 50, then on 20 too.
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Center"}, {"frame", 5}})->status, 200);
  ASSERT_EQ(Post("/api/control", {{"name", "Center"}, {"value", "10,10"}, {"frame", 50}})->status,
            200);
  const track::testing::PatchTruth& at = truth.truth[30];
  // Tracking starts from 30, inside the range 10 to 40, so the result has to reach both ways from
  // there. The box is given as width and height here, where the test above sends a single side.
  const json ask = {{"frame", 30}, {"x", at.x + 0.5},   {"y", at.y + 0.5},
                    {"first", 10}, {"last", 40},        {"box", {truth.patchSide, truth.patchSide}},
                    {"smooth", 3}, {"offset", {2, -1}}, {"outside", "off"}};
  // Runs the same request to its end and returns the job's id. Nothing is put in yet; each caller
  // decides whether to apply or discard.
  auto track = [&] {
    EXPECT_EQ(Post("/api/track", ask)->status, 202);
    const json job = Job();
    EXPECT_EQ(job["state"], "done") << job;
    EXPECT_EQ(job["detail"], "10-40");
    return job["id"];
  };
  const json first = track();
  ASSERT_EQ(Post("/api/track/apply", {{"job", first}})->status, 200);
  json keys = Control(State(0), "Center")["keys"];
  // Frames 10 to 40 make 31 keys, and the hand keys on 5 and 50 lie outside that range and stay:
  // 33.
  ASSERT_EQ(keys.size(), 33u);
  EXPECT_EQ(keys.front()["frame"], 5);
  EXPECT_EQ(keys.back()["frame"], 50);
  // The offset and the smoothing of kvhost track: the tracked keys sit 2 px right of the patch.
  const std::string on30 = keys[21]["value"];
  // The value is text of the form x,y and the part before the comma is x. One pixel of tolerance
  // leaves room for the tracker and the smoothing.
  EXPECT_NEAR(std::stod(on30.substr(0, on30.find(','))), at.x + 0.5 + 2, 1.0);
  // Switched off outside the frames tracked.
  const json opacity = Control(State(0), "Opacity")["keys"];
  ASSERT_EQ(opacity.size(), 4u);
  // The frame just before the range, 10 - 1; the last key is on 40 + 1.
  EXPECT_EQ(opacity.front()["frame"], 9);
  EXPECT_EQ(opacity.front()["value"], "0");
  EXPECT_EQ(opacity.back()["frame"], 41);

  // A hand key inside the range: asked about, left as it was until the answer is to replace it.
  ASSERT_EQ(Post("/api/control", {{"name", "Center"}, {"value", "7,7"}, {"frame", 20}})->status,
            200);
  const json second = track();
  auto asked = Post("/api/track/apply", {{"job", second}});
  ASSERT_EQ(asked->status, 409);
  const json replaces = json::parse(asked->body)["replaces"]["Center"];
  // All 31 frames have keys by now, from the first track and the hand edit, so each is named and
  // not just frame 20.
  EXPECT_EQ(replaces.size(), 31u);
  EXPECT_EQ(Control(State(20), "Center")["value"], json::array({7, 7})) << State(20);
  // The refusal above did not use the job up: the same id is accepted once replace is given.
  ASSERT_EQ(Post("/api/track/apply", {{"job", second}, {"replace", true}})->status, 200);
  EXPECT_NE(Control(State(20), "Center")["value"], json::array({7, 7}));
  // Dropped instead: nothing changes.
  const json third = track();
  // Read after the job has ended and before the discard, so the comparison covers the discard
  // itself.
  keys = Control(State(0), "Center")["keys"];
  ASSERT_EQ(Post("/api/track/discard", {{"job", third}})->status, 200);
  EXPECT_EQ(Control(State(0), "Center")["keys"], keys);
  // A discarded result is gone, and replace does not bring it back.
  EXPECT_EQ(Post("/api/track/apply", {{"job", third}, {"replace", true}})->status, 409);
}

// Uses JobRunner directly. The first job reports progress and then blocks, which lets the test
// look at it while it is surely running.
TEST(JobRunner, OneJobAtATimeWithProgressCancelAndFailure) {
  JobRunner jobs;
  std::mutex mutex;
  std::condition_variable go;
  // Stays false throughout, so the job's wait can end only through Cancelled.
  bool release = false;
  ASSERT_EQ(jobs.Start("render",
                       [&](JobControl& c) {
                         c.Progress(3, 10);
                         std::unique_lock lock(mutex);
                         go.wait(lock, [&] { return release || c.Cancelled(); });
                         return std::string();
                       }),
            "");
  EXPECT_TRUE(jobs.Running());
  EXPECT_NE(jobs.Start("track", [](JobControl&) { return std::string(); }).find("is running"),
            std::string::npos);
  // The job runs on another thread, so its progress may not be there at once; this waits about
  // half a second at most.
  for (int i = 0; i < 100 && jobs.Status().done != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(jobs.Status().total, 10);
  // Cancel comes before the notify because the sleeping job looks at Cancelled only when woken.
  // Taking the mutex in between closes the gap in which the job has tested its condition but is
  // not yet waiting, where a notify would be lost.
  jobs.Cancel();
  {
    std::lock_guard lock(mutex);
    go.notify_all();
  }
  for (int i = 0; i < 200 && jobs.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The job returned an empty string, as a successful one does, yet the cancel decides the state.
  EXPECT_EQ(jobs.Status().state, "cancelled");

  // A text returned by the job means failure and becomes the message. Starting at all shows that
  // the cancelled job has made room.
  ASSERT_EQ(
      jobs.Start("track", [](JobControl&) { return std::string("the target left the frame"); }),
      "");
  for (int i = 0; i < 200 && jobs.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(jobs.Status().state, "failed");
  EXPECT_EQ(jobs.Status().message, "the target left the frame");
  // The refused start in between used up no id.
  EXPECT_EQ(jobs.Status().id, 2u);
}

}  // namespace
}  // namespace kvhost::serve
