// The editor's side of the preview's API over HTTP, with the real effect: keys set, eased, moved
// and refused; frames by number with their values; presets in and out; clips opened from the
// media folder and uploaded; rendering to a file as a job, as kvhost render renders the preset;
// and the job runner's one-at-a-time rule and cancelling.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "kvhost/serve/server.h"
#include "kvhost/serve/tracking.h"
#include "tests/kvhost/serve/http_client.h"
#include "tests/kvhost/track/moving_patch.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;
using Result = std::optional<testing::Reply>;

// Runs a PreviewServer on a thread of its own over a Preview that the fixture also holds, with the
// media and output folders inside a scratch directory. Tests speak to it over HTTP through Get and
// Post, and a few change preview_ directly to reach a state sooner; the server sees such changes
// because both work on the same Preview.
class EditorRoutes : public kvhost::testing::ScratchDir {
 protected:
  // The clip is opened before the server exists, so every test starts with frames 1 to 12 on hand
  // and, as the history tests rely on, nothing to undo.
  void SetUp() override {
    ScratchDir::SetUp();
    std::filesystem::create_directories(Path("media/seq"));
    std::filesystem::create_directories(Path("out"));
    // Frames 1 to 12 of a sequence whose picture changes each frame.
    for (int n = 1; n <= 12; ++n) {
      media::Image frame(64, 48);
      // The last channel is n * 20, at most 240, so it never wraps and no two frames are alike.
      // The second channel may wrap, which does no harm.
      for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x)
          frame.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x * 4 + n * 9),
                                      static_cast<uint8_t>(y * 5), static_cast<uint8_t>(n * 20)};
      char name[64];
      std::snprintf(name, sizeof name, "media/seq/shot.%04d.png", n);
      ASSERT_EQ(media::WriteImage(Path(name), frame), "");
    }
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
    // The first argument is where the frames are on disk, the second the name the API gives the
    // clip; the tests expect that name in titles and media entries.
    ASSERT_EQ(preview_.OpenClip(Path("media/seq/shot.%04d.png"), "seq/shot.%04d.png"), "");
    ServerFolders folders;
    ASSERT_EQ(folders.media.Open(Path("media")), "");
    ASSERT_EQ(folders.output.Open(Path("out")), "");
    server_ = std::make_unique<PreviewServer>(preview_, ServerLimits{}, std::move(folders),
                                              TrackWithTheTracker);
    // Port 0 lets the system pick a free port, so tests can run side by side. Binding comes before
    // the thread starts, so Port() is settled by the first request.
    ASSERT_EQ(server_->Bind("127.0.0.1", 0), "");
    // Run does not return until Stop is called, so it needs its own thread while the test acts as
    // the client.
    thread_ = std::thread([this] { server_->Run(); });
  }
  // The order matters: Stop makes Run return, the join waits for that, and only then may the
  // server and the folders it serves go away.
  void TearDown() override {
    server_->Stop();
    // If binding failed, SetUp returned before the thread was made, and joining an empty thread
    // would throw.
    if (thread_.joinable()) thread_.join();
    server_.reset();
    ScratchDir::TearDown();
  }

  Result Get(const std::string& target) { return testing::Get(server_->Port(), target); }
  Result Post(const std::string& target, const json& body) {
    return testing::Post(server_->Port(), target, body.dump(),
                         {{"Content-Type", "application/json"}});
  }
  json State(int64_t frame) {
    return json::parse(Get("/api/state?frame=" + std::to_string(frame))->body);
  }
  // Gives the control's entry in a state reply. An unknown name fails the test and returns a null
  // value, so the caller's own checks fail as well.
  static json Control(const json& state, const std::string& name) {
    for (const json& c : state["controls"])
      if (c["name"] == name) return c;
    ADD_FAILURE() << "no control " << name;
    return {};
  }
  // The value is worked out for the given frame, so for a keyed control this reads the
  // interpolation and not a stored number.
  double SizeOn(int64_t frame) { return Control(State(frame), "Size")["value"].get<double>(); }
  // Polls for up to 300 x 50 ms, or 15 s, and returns as soon as the state is anything but
  // "running". A failed or cancelled job is returned too, so callers check the state. Call it only
  // after a job has been started: before that the reply's job is null.
  json Job() {
    for (int i = 0; i < 300; ++i) {
      const json job = json::parse(Get("/api/job")->body)["job"];
      if (job["state"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  // Declared before server_ so that it is destroyed after it; the server works on this object for
  // as long as it lives.
  Preview preview_{2};
  std::unique_ptr<PreviewServer> server_;
  std::thread thread_;
};

TEST_F(EditorRoutes, KeysInterpolateAsRenderDoesAndWhatCannotBeIsRefused) {
  // No value is sent, so the key takes the one Size has now, 100.
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Size"}, {"frame", 1}})->status, 200);
  // Size now has keys: a value on another frame keys it there.
  auto set = Post("/api/control", {{"name", "Size"}, {"value", "200"}, {"frame", 9}});
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(Control(json::parse(set->body), "Size")["keys"],
            json::parse(R"([{"frame": 1, "value": "100"}, {"frame": 9, "value": "200"}])"));
  // Frame 5 is 4 of the 8 frames from key 1 to key 9: 100 + (200 - 100) x 4/8 = 150.
  EXPECT_EQ(SizeOn(5), 150);
  EXPECT_EQ(SizeOn(0), 100);  // before the first key, and after the last, the nearest holds
  EXPECT_EQ(SizeOn(12), 200);
  ASSERT_EQ(
      Post("/api/key", {{"op", "ease"}, {"name", "Size"}, {"frame", 1}, {"ease", "in"}})->status,
      200);
  // Easing in covers a quarter of the change at the halfway frame: 100 + 100 x 0.25 = 125.
  EXPECT_EQ(SizeOn(5), 125);
  ASSERT_EQ(Post("/api/key", {{"op", "move"}, {"name", "Size"}, {"frame", 9}, {"to", 5}})->status,
            200);
  // With the second key moved from 9 to 5, frame 3 is now the halfway frame and gets the 125 that
  // frame 5 had. The ease stays with the key on frame 1.
  EXPECT_EQ(SizeOn(3), 125);
  EXPECT_NE(json::parse(Get("/api/command")->body)["command"].get<std::string>().find(
                "--set 'Size@1~in=100' --set 'Size@5=200'"),
            std::string::npos);

  struct Refusal {
    json body;
    const char* route;
    int status;
    const char* says;
  };
  // These rely on Size having keys on frames 1 and 5 only. Status 400 is for a request that is
  // malformed in itself, such as an unknown op, a negative frame or a frame sent as a string; 422
  // is for one that reads well but that the keys or the control refuse.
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
  const json before = State(3);
  for (const Refusal& r : refusals) {
    auto res = Post(r.route, r.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << r.body;
    EXPECT_NE(res->body.find(r.says), std::string::npos) << r.body << ": " << res->body;
  }
  // A refusal must leave no trace: all controls with their keys are as they were before the first
  // bad request.
  EXPECT_EQ(State(3)["controls"], before["controls"]);

  // The last key removed leaves its value as the control's constant.
  ASSERT_EQ(Post("/api/key", {{"op", "remove"}, {"name", "Size"}, {"frame", 5}})->status, 200);
  // The key on frame 5, worth 200, went first, so the last one removed holds 100, and that becomes
  // the value on every frame.
  ASSERT_EQ(Post("/api/key", {{"op", "remove"}, {"name", "Size"}, {"frame", 1}})->status, 200);
  EXPECT_EQ(Control(State(3), "Size")["keys"], json::array());
  EXPECT_EQ(SizeOn(7), 100);
}

// Each kind of change, undone, gives back the command line from before it exactly, and redone
// the one after it; every tab reads the same history.
TEST_F(EditorRoutes, EveryChangeUndoesToTheCommandBeforeItAndRedoes) {
  const auto command = [&] {
    return json::parse(Get("/api/command")->body)["command"].get<std::string>();
  };
  // Besides a control, the preset sets the ease, downsample and pixel order, so undoing its load
  // has to bring back those settings too.
  const std::string preset =
      R"({"kvhostPreset": 1, "ease": "out", "downsample": "1/2", "pixelOrder": "raster",
          "controls": [{"name": "Opacity", "value": 40}]})";
  // Each change returns an HTTP status, so steps that go through a route and steps that call code
  // directly are checked alike.
  struct Step {
    const char* what;  // the history's name for it
    std::function<int()> change;
  };
  // Captures by copy because the request is sent later from the loop, when the body passed in here
  // is long gone.
  const auto post = [&](const char* route, const json& body) {
    return [=, this] { return Post(route, body)->status; };
  };
  // The steps build on each other and cannot be reordered: setting Size on frame 9 makes a key
  // only because the step before gave it one on frame 2, the move then needs the key on 9, the
  // deletion the key on 6, and the clearing the track's keys.
  const std::vector<Step> steps = {
      {"Shape set to Square", post("/api/control", {{"name", "Shape"}, {"value", "Square"}})},
      {"key of Size added on frame 2",
       post("/api/key", {{"op", "add"}, {"name", "Size"}, {"frame", 2}})},
      {"Size set to 300", post("/api/control", {{"name", "Size"}, {"value", "300"}, {"frame", 9}})},
      {"key of Size moved from frame 9 to 6",
       post("/api/key", {{"op", "move"}, {"name", "Size"}, {"frame", 9}, {"to", 6}})},
      {"ease of the key of Size on frame 2",
       post("/api/key", {{"op", "ease"}, {"name", "Size"}, {"frame", 2}, {"ease", "inout"}})},
      {"key of Size deleted on frame 6",
       post("/api/key", {{"op", "remove"}, {"name", "Size"}, {"frame", 6}})},
      {"track of Center (3 keys)",
       [&] {
         // Puts the track straight into the shared Preview, without running a tracking job. An
         // empty result means success and is turned into the status the loop expects.
         TrackOverwrite overwrite;
         return preview_.PutTrack({{1, "10,10", false}, {2, "12,11", true}, {3, "14,12", false}},
                                  false, false, overwrite)
                        .empty()
                    ? 200
                    : 500;
       }},
      {"keys of Center cleared",
       post("/api/key", {{"op", "clear"}, {"name", "Center"}, {"frame", 3}})},
      {"preset loaded",
       [&] {
         return testing::Post(server_->Port(), "/api/preset", preset,
                              {{"Content-Type", "application/json"}})
             ->status;
       }},
      {"key of Center added on frame 4",
       post("/api/key", {{"op", "add"}, {"name", "Center"}, {"frame", 4}})},
      {"Center reset by opening seq/shot.%04d.png",
       post("/api/open", {{"name", "seq/shot.%04d.png"}})},
  };
  // Entry i of both lists is what was seen just before step i, so it is also what undoing step i
  // must give back.
  std::vector<std::string> before;
  std::vector<json> lost;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    before.push_back(command());
    // The lost frames are compared on their own, next to the command, since the track step changes
    // them as well.
    lost.push_back(State(1)["lost"]);
    ASSERT_EQ(step.change(), 200);
    EXPECT_EQ(State(1)["history"]["undo"], step.what);
  }
  const std::string last = command();
  // Opening the clip as the last step resets Center but keeps the render settings the preset
  // brought in.
  EXPECT_NE(last.find("--ease out --downsample 1/2 --pixel-order raster"), std::string::npos)
      << last;
  // The test comes before the decrement, so the body sees the last index down to 0 and the
  // unsigned counter ends the loop without being used again.
  for (size_t i = steps.size(); i-- > 0;) {
    SCOPED_TRACE(steps[i].what);
    const std::string after = command();
    // Each pass undoes, redoes and undoes, so it moves back one step in all and the next pass
    // starts from the command before step i.
    auto undone = Post("/api/undo", {{"at", 1}});
    ASSERT_EQ(undone->status, 200) << undone->body;
    EXPECT_EQ(command(), before[i]);
    EXPECT_EQ(json::parse(undone->body)["lost"], lost[i]);
    EXPECT_EQ(json::parse(undone->body)["history"]["redo"], steps[i].what);
    // Redone and undone again: the same two commands.
    ASSERT_EQ(Post("/api/redo", {{"at", 1}})->status, 200);
    EXPECT_EQ(command(), after);
    ASSERT_EQ(Post("/api/undo", {{"at", 1}})->status, 200);
    EXPECT_EQ(command(), before[i]);
  }
  // As many undos as steps leave an empty history: opening the clip in SetUp is not a step, and
  // one more undo is a conflict.
  EXPECT_EQ(Post("/api/undo", json::object())->status, 409);
  // A change after an undo: there is nothing left to redo.
  ASSERT_EQ(Post("/api/control", {{"name", "Feather"}, {"value", "4"}})->status, 200);
  EXPECT_EQ(State(1)["history"]["redo"], nullptr);
  EXPECT_EQ(Post("/api/redo", json::object())->status, 409);
}

TEST_F(EditorRoutes, ADragIsOneStepOfTheHistory) {
  const std::string start = json::parse(Get("/api/command")->body)["command"];
  // Three values under one gesture and one control become a single step, named after the newest
  // value. Undoing it goes back to the value before the drag, not to 120.
  for (const char* size : {"110", "120", "130"})
    ASSERT_EQ(
        Post("/api/control", {{"name", "Size"}, {"value", size}, {"gesture", "drag-1"}})->status,
        200);
  ASSERT_EQ(
      Post("/api/control", {{"name", "Feather"}, {"value", "5"}, {"gesture", "drag-1"}})->status,
      200);
  // The same gesture on another control is not merged: Feather gets a step of its own on top of
  // the one for Size.
  EXPECT_EQ(State(1)["history"]["undo"], "Feather set to 5");
  ASSERT_EQ(Post("/api/undo", json::object())->status, 200);
  EXPECT_EQ(State(1)["history"]["undo"], "Size set to 130");
  ASSERT_EQ(Post("/api/undo", json::object())->status, 200);
  EXPECT_EQ(json::parse(Get("/api/command")->body)["command"], start);
  // A gesture id is limited in length; 65 characters are refused as a bad request.
  EXPECT_EQ(
      Post("/api/control", {{"name", "Size"}, {"value", "1"}, {"gesture", std::string(65, 'g')}})
          ->status,
      400);
}

// The result goes into a quoted download header, so quotes, semicolons, spaces and brackets must
// not survive. "my clip (final)" has each such character turned into an underscore and the ones at
// the ends dropped, giving my_clip__final. A leading dot does not count as the start of an
// extension, and an empty name falls back to a fixed one.
TEST(SavedFrameName, IsTheClipsNameWithoutFolderExtensionOrFrameField) {
  for (const auto& [clip, name] : std::vector<std::pair<const char*, const char*>>{
           {"Megamind.avi", "Megamind-frame-7.png"},
           {"shots/frame.%04d.png", "frame-frame-7.png"},
           {"plate.####.exr", "plate-frame-7.png"},
           {"my clip (final).mov", "my_clip__final-frame-7.png"},
           {"\"quoted\";.png", "quoted-frame-7.png"},
           {"", "vizorel-frame-7.png"},
           {".hidden", "hidden-frame-7.png"}})
    EXPECT_EQ(SavedFrameName(clip, 7), name) << clip;
}

TEST(History, KeepsTheNewestWithinItsBounds) {
  // Makes a snapshot with the given number of keys, on frames 0 to keys - 1. Keys are what the
  // history's second bound counts.
  const auto setup = [](int keys) {
    SetupSnapshot s{engine::Preset([](std::string_view) { return engine::ControlKind::Number; }),
                    {}};
    for (int k = 0; k < keys; ++k)
      s.preset.animation.AddKey("Size", engine::Key{k, "1", std::nullopt});
    return s;
  };
  // At most 3 steps, and at most 9 keys over all of them.
  History history(HistoryLimits{3, 9});
  for (const char* what : {"a", "b", "c", "d"}) history.Record(what, setup(1));
  EXPECT_EQ(history.UndoCount(), 3u);  // "a" went
  // Dropping "b" would already satisfy the limit of 3 steps, but "c", "d" and "big" still hold 1 +
  // 1 + 8 = 10 keys, so "c" goes too and leaves exactly 9.
  history.Record("big", setup(8));     // 3 + 8 keys: "b" and "c" go
  EXPECT_EQ(history.UndoCount(), 2u);
  EXPECT_EQ(history.UndoName(), "big");
  // Undo is handed the present setup. After two undos, first of "big" and then of "d", the next
  // redo is the one undone last, "d".
  ASSERT_TRUE(history.Undo(setup(0)));
  ASSERT_TRUE(history.Undo(setup(0)));
  EXPECT_EQ(history.UndoName(), "");
  EXPECT_EQ(history.RedoName(), "d");
  // Recording also throws away what could be redone, so the redo name is empty afterwards.
  history.Record("huge", setup(50));  // alone over the bound, it stays: the newest always does
  EXPECT_EQ(history.UndoName(), "huge");
  EXPECT_EQ(history.RedoName(), "");
}

TEST_F(EditorRoutes, FramesComeByNumberWithTheirValues) {
  // Opacity is keyed at its present 100 on frame 1 and at 0 on frame 11, so frame 6, 5 of 10
  // frames along, must read 50.
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Opacity"}, {"frame", 1}})->status, 200);
  ASSERT_EQ(Post("/api/control", {{"name", "Opacity"}, {"value", "0"}, {"frame", 11}})->status,
            200);
  auto frame = Get("/api/frame?frame=6&scale=2");
  ASSERT_EQ(frame->status, 200) << frame->body;
  EXPECT_EQ(frame->Header("x-frame-number"), "6");
  // Scale divides the size: 64 pixels wide at scale 2 is 32.
  EXPECT_EQ(frame->Header("x-frame-width"), "32");
  const json values = json::parse(frame->Header("x-frame-values"));
  // Turns true only when Opacity is listed and is 50, so one check covers both a control left out
  // and a wrong value.
  bool found = false;
  for (const json& v : values)
    if (v["name"] == "Opacity") found = v["value"] == 50;
  EXPECT_TRUE(found) << values;
  // A part of it: cut to the frame, its place in the headers, the PNG that size.
  auto part = Get("/api/frame?frame=6&scale=1&region=60,40,10,20");
  ASSERT_EQ(part->status, 200) << part->body;
  // This stays the width of the whole frame. Only the region headers describe the part: 10 x 20
  // asked for at 60,40 of a 64 x 48 frame leaves 4 x 8.
  EXPECT_EQ(part->Header("x-frame-width"), "64");
  EXPECT_EQ(part->Header("x-region-x") + "," + part->Header("x-region-y") + "," +
                part->Header("x-region-width") + "," + part->Header("x-region-height"),
            "60,40,4,8");
  media::Image decoded;
  ASSERT_EQ(DecodeImage(part->body, DecodeLimits{}, decoded), "");
  EXPECT_EQ(decoded.Width(), 4);
  EXPECT_EQ(decoded.Height(), 8);
  // In turn: too few numbers, an empty width, a negative corner, too many numbers, and no numbers
  // at all.
  for (const char* bad : {"1,2,3", "0,0,0,5", "-1,0,4,4", "0,0,4,4,4", "a,b,c,d"})
    EXPECT_EQ(Get(std::string("/api/frame?frame=6&region=") + bad)->status, 400) << bad;
  // Saved, it is named after the clip and the frame.
  EXPECT_EQ(Get("/api/frame?frame=6&scale=1&download=1")->Header("content-disposition"),
            "attachment; filename=\"shot-frame-6.png\"");
  // A well-formed number that the clip does not have is 404; one that is negative or does not
  // parse, as below, is 400.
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
  // Only what was changed or keyed is written, here Shape and Size.
  EXPECT_EQ(preset["controls"].size(), 2u);

  // Both changes must be undone by the load: Shape is in the preset and gets its value from there,
  // while Feather is not in it and has to fall back.
  ASSERT_EQ(Post("/api/control", {{"name", "Shape"}, {"value", "Circle"}})->status, 200);
  ASSERT_EQ(Post("/api/control", {{"name", "Feather"}, {"value", "3"}})->status, 200);
  auto loaded = testing::Post(server_->Port(), "/api/preset?frame=2", saved,
                              {{"Content-Type", "application/json"}});
  ASSERT_EQ(loaded->status, 200) << loaded->body;
  // The state gives a choice as its number, and 2 is Square.
  EXPECT_EQ(Control(json::parse(loaded->body), "Shape")["value"], 2);
  // What the preset does not set is what a render of it gives: the registered value.
  EXPECT_EQ(Control(json::parse(loaded->body), "Feather")["value"], 0);
  EXPECT_EQ(json::parse(Get("/api/command")->body)["command"].get<std::string>().find("Feather"),
            std::string::npos);
  // Saved again after the load, the preset is the same byte for byte, so a round trip loses
  // nothing.
  EXPECT_EQ(Get("/api/preset")->body, saved);
  // Cut-off JSON, a control the effect does not have, and a value that is no number. Each is
  // refused as a whole, and the comparison after the loop shows the setup was not touched.
  for (const char* bad : {"{", R"({"kvhostPreset": 1, "controls": [{"name": "Warp", "value": 1}]})",
                          R"({"kvhostPreset": 1, "controls": [{"name": "Size", "value": "x"}]})"}) {
    auto res = testing::Post(server_->Port(), "/api/preset", bad, {});
    EXPECT_EQ(res->status, 422) << bad;
    EXPECT_NE(res->body.find("not loaded"), std::string::npos) << res->body;
  }
  EXPECT_EQ(Get("/api/preset")->body, saved);
}

TEST_F(EditorRoutes, ClipsOpenFromTheMediaFolderOrAnUpload) {
  const json media = json::parse(Get("/api/media")->body);
  // The twelve files come back as one entry with a frame count, under a name relative to the media
  // folder. That same name is what opening takes.
  EXPECT_EQ(media["entries"], json::parse(R"([{"frames": 12, "kind": "sequence",
                                              "name": "seq/shot.%04d.png"}])"));
  auto opened = Post("/api/open", {{"name", "seq/shot.%04d.png"}});
  ASSERT_EQ(opened->status, 200) << opened->body;
  EXPECT_EQ(json::parse(opened->body)["clip"]["frames"], json::parse("[[1, 12]]"));

  // Made outside the media folder, so the server can get it only through the upload.
  const std::string clip = Path("tiny.mp4");
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=48x32:rate=5 "
      "-frames:v 7 -c:v libx264 -pix_fmt yuv444p '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The file name travels percent-encoded in a header, because the body is the clip's bytes; the
  // state must show it decoded, with its space.
  auto uploaded = testing::Post(server_->Port(), "/api/clip", ReadBytes("tiny.mp4"),
                                {{"X-File-Name", "my%20clip.mp4"}});
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const json state = json::parse(uploaded->body);
  EXPECT_EQ(state["clip"]["kind"], "video");
  EXPECT_EQ(state["clip"]["count"], 7);
  EXPECT_EQ(state["clip"]["name"], "my clip.mp4");
  // The server does not know where an uploaded file lies on the user's disk, so the command has a
  // placeholder folder, quoted because of the space in the name.
  EXPECT_NE(json::parse(Get("/api/command")->body)["command"].get<std::string>().find(
                "-i 'PATH/TO/my clip.mp4' -o out.mp4"),
            std::string::npos);
  auto broken =
      testing::Post(server_->Port(), "/api/clip", "not a video", {{"X-File-Name", "broken.mp4"}});
  EXPECT_EQ(broken->status, 400);
  EXPECT_NE(broken->body.find("broken.mp4"), std::string::npos) << broken->body;
  // The message must name the file as the user knows it, not the name the server stored it under.
  EXPECT_EQ(broken->body.find("upload-"), std::string::npos) << broken->body;
  // A failed upload leaves the clip opened before it in place.
  EXPECT_EQ(json::parse(Get("/api/state")->body)["clip"]["name"], "my clip.mp4");
  EXPECT_EQ(testing::Post(server_->Port(), "/api/clip", "x", {{"X-File-Name", "a.png"}})->status,
            400);
}

TEST_F(EditorRoutes, RenderingToAFileIsKvhostRenderOfThePreset) {
  // Keys on the first and last frame make the job and the command line each interpolate over the
  // whole clip, so equal files also mean equal interpolation.
  ASSERT_EQ(Post("/api/key", {{"op", "add"}, {"name", "Magnification"}, {"frame", 1}})->status,
            200);
  ASSERT_EQ(
      Post("/api/control", {{"name", "Magnification"}, {"value", "400"}, {"frame", 12}})->status,
      200);
  auto started = Post("/api/render", {{"name", "page.%04d.png"}});
  // Accepted means the job has started, not that files exist yet; Job() below waits for the end.
  ASSERT_EQ(started->status, 202) << started->body;
  // The page is answered while the job runs.
  EXPECT_EQ(Get("/api/state?frame=4")->status, 200);
  const json job = Job();
  ASSERT_EQ(job["state"], "done") << job;
  EXPECT_EQ(job["done"], 12);

  // The preset is taken from the same setup the job rendered, and nothing changes it in between.
  WriteBytes("preset.json", Get("/api/preset")->body);
  const kvhost::testing::ProgramRun cli = kvhost::testing::RunKvhost(
      {"render", VIZOREL_PLUGIN_PATH, "--quiet", "--preset", Path("preset.json"), "-i",
       Path("media/seq/shot.%04d.png"), "-o", Path("cli.%04d.png")});
  ASSERT_EQ(cli.status, 0) << cli.err;
  for (int n = 1; n <= 12; ++n) {
    // Inside the loop cli is a file name and hides the program run of the same name above.
    char page[32], cli[32];
    std::snprintf(page, sizeof page, "out/page.%04d.png", n);
    std::snprintf(cli, sizeof cli, "cli.%04d.png", n);
    EXPECT_EQ(ReadBytes(page), ReadBytes(cli)) << n;
  }
  // Again: asked first, and the answer names what is there.
  auto again = Post("/api/render", {{"name", "page.%04d.png"}});
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body)["exists"], true);
  EXPECT_EQ(json::parse(again->body)["files"], 12);
  // The clip itself, reached through the output folder, is never written over.
  std::filesystem::create_symlink(Path("media/seq/shot.0001.png"), Path("out/in.png"));
  // The link leads to the clip's first frame, so the target has to be judged by the file it
  // resolves to; even asking to overwrite does not help.
  EXPECT_EQ(Post("/api/render", {{"name", "in.png"}, {"overwrite", true}})->status, 409);
}

TEST_F(EditorRoutes, MarksAndTheRenderFormsOptionsAreCheckedAndSaidAsTheCommandLine) {
  auto marked = Post("/api/marks", {{"in", 3}, {"out", 8}});
  ASSERT_EQ(marked->status, 200) << marked->body;
  EXPECT_EQ(json::parse(marked->body)["marks"], json::parse(R"({"in": 3, "out": 8})"));
  // A mark past the last frame, 12; an out mark before the in mark, 2 before 3; and a frame sent
  // as a string.
  for (const json& bad : {json{{"in", 13}}, json{{"out", 2}}, json{{"in", "3"}}}) {
    const auto refused = Post("/api/marks", bad);
    EXPECT_NE(refused->status, 200) << bad;
  }
  EXPECT_EQ(State(1)["marks"], json::parse(R"({"in": 3, "out": 8})"));
  // A null clears one mark, and a mark the request does not mention stays as it was.
  ASSERT_EQ(Post("/api/marks", {{"out", nullptr}})->status, 200);
  EXPECT_EQ(State(1)["marks"], json::parse(R"({"in": 3, "out": null})"));

  // Checked, the request says the command it would run and starts nothing.
  const auto checked = Post(
      "/api/render",
      {{"name", "cut.mp4"}, {"frames", "3-8"}, {"codec", "libx265"}, {"crf", 28}, {"check", true}});
  ASSERT_EQ(checked->status, 200) << checked->body;
  const std::string command = json::parse(checked->body)["command"];
  EXPECT_NE(command.find("-o " + Path("out") + "/cut.mp4 --frames 3-8 --codec libx265 --crf 28"),
            std::string::npos)
      << command;
  // No job has run in this test so far, so a null here proves that checking started none.
  EXPECT_EQ(json::parse(Get("/api/job")->body)["job"], nullptr);
  struct Refusal {
    json body;
    const char* says;
  };
  // In turn: a range that does not parse, a codec that is no plain name, a quality for an encoder
  // without one, a quality over the limit, and a frame outside the clip's 1 to 12. Each message
  // must point at the offending part.
  for (const Refusal& r : std::vector<Refusal>{
           {{{"name", "a.mp4"}, {"frames", "9-x"}, {"check", true}}, "9-x"},
           {{{"name", "a.mp4"}, {"codec", "-f null"}, {"check", true}}, "encoder's name"},
           {{{"name", "a.mp4"}, {"codec", "prores_ks"}, {"crf", 20}, {"check", true}},
            "takes no constant-rate quality"},
           {{{"name", "a.mp4"}, {"crf", 64}, {"check", true}}, "0 to 63"},
           {{{"name", "a.png"}, {"frames", "40"}, {"check", true}}, "40"}}) {
    const auto refused = Post("/api/render", r.body);
    EXPECT_EQ(refused->status, 422) << r.body;
    EXPECT_NE(refused->body.find(r.says), std::string::npos) << refused->body;
  }
  // Rendered, the range is the frames written.
  ASSERT_EQ(Post("/api/render", {{"name", "cut.%04d.png"}, {"frames", "3-5"}})->status, 202);
  ASSERT_EQ(Job()["state"], "done");
  // The prefix pads the number to four digits: "000" with 3 gives 0003, "00" with 12 gives 0012.
  // Frames outside 3 to 5 must have no file.
  for (int n = 1; n <= 12; ++n)
    EXPECT_EQ(std::filesystem::exists(Path("out/cut." + std::string(n < 10 ? "000" : "00") +
                                           std::to_string(n) + ".png")),
              n >= 3 && n <= 5)
        << n;
}

TEST_F(EditorRoutes, TrackingIsAJobThatKeysTheCenterAndHoldsTheClip) {
  // A still cannot be tracked through; a frame outside the clip cannot be tracked from.
  preview_.SetImage(media::Image(32, 32), "still.png", "", Path("media/seq/shot.0001.png"));
  EXPECT_EQ(Post("/api/track", {{"frame", 0}, {"x", 5}, {"y", 5}})->status, 409);
  track::testing::Clip truth;
  track::testing::ClipRecipe recipe;
  // The patch is hidden completely for a while, which is what makes the tracker report lost frames
  // further down.
  recipe.trouble = track::testing::Trouble::FullOcclusion;
  ASSERT_EQ(track::testing::WriteMovingPatchClip(Path("media/patch.mkv"), recipe, truth), "");
  ASSERT_EQ(Post("/api/open", {{"name", "patch.mkv"}})->status, 200);
  // The clip's frames are 0 to 59, so 60 is the first number outside it.
  EXPECT_EQ(Post("/api/track", {{"frame", 60}, {"x", 5}, {"y", 5}})->status, 422);
  EXPECT_EQ(Post("/api/track", {{"frame", 5}, {"x", 5}, {"y", 5}, {"box", 2}})->status, 422);

  // Positions as Center takes them: pixel i spans i to i + 1; the box is the patch.
  const track::testing::PatchTruth& at = truth.truth[2];
  auto started = Post(
      "/api/track", {{"frame", 2}, {"x", at.x + 0.5}, {"y", at.y + 0.5}, {"box", truth.patchSide}});
  ASSERT_EQ(started->status, 202) << started->body;
  // The clip stays while it is tracked; the page is answered meanwhile.
  auto refused = Post("/api/open", {{"name", "seq/shot.%04d.png"}});
  // Sent right after the start and before Job() waits, because the clip is held only while the job
  // runs.
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("tracking is running"), std::string::npos) << refused->body;
  EXPECT_EQ(Get("/api/state?frame=3")->status, 200);
  const json job = Job();
  ASSERT_EQ(job["state"], "done") << job;
  // Done, not yet put in: the page puts it in (or drops it) once it has asked.
  EXPECT_TRUE(Control(State(10), "Center")["keys"].empty());
  // Applying names the job, so a page holding an outdated id cannot put in another job's track.
  // The right id works once; the second time there is nothing left to apply.
  EXPECT_EQ(Post("/api/track/apply", {{"job", job["id"].get<uint64_t>() + 1}})->status, 409);
  ASSERT_EQ(Post("/api/track/apply", {{"job", job["id"]}})->status, 200);
  EXPECT_EQ(Post("/api/track/apply", {{"job", job["id"]}})->status, 409);
  const json state = State(10);
  // One key for each of the clip's 60 frames, so the frames where the patch was lost have one too.
  EXPECT_EQ(Control(state, "Center")["keys"].size(), 60u);
  // Without this the loop below would pass on an empty list and check nothing.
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
  // Center already has a key, so this value becomes a second key on frame 50 and not a constant.
  // Both keys lie outside the range tracked below.
  ASSERT_EQ(Post("/api/control", {{"name", "Center"}, {"value", "10,10"}, {"frame", 50}})->status,
            200);
  const track::testing::PatchTruth& at = truth.truth[30];
  // Tracks frames 10 to 40 starting from 30, so it has to work both backwards and forwards from
  // the starting frame.
  const json ask = {{"frame", 30}, {"x", at.x + 0.5},   {"y", at.y + 0.5},
                    {"first", 10}, {"last", 40},        {"box", {truth.patchSide, truth.patchSide}},
                    {"smooth", 3}, {"offset", {2, -1}}, {"outside", "off"}};
  // Runs the same request to its end and returns the job's id without applying anything; each
  // caller then decides what becomes of the result.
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
  // Frames 10 to 40 are 31 keys, and the hand keys on 5 and 50 make 33. Nothing was asked first
  // because no hand key lay inside the range.
  ASSERT_EQ(keys.size(), 33u);
  EXPECT_EQ(keys.front()["frame"], 5);
  EXPECT_EQ(keys.back()["frame"], 50);
  // The offset and the smoothing of kvhost track: the tracked keys sit 2 px right of the patch.
  const std::string on30 = keys[21]["value"];
  // Index 0 is frame 5 and index 1 is frame 10, so frame 30 is index 21. The tolerance of 1 px
  // leaves room for the smoothing and the tracker's own error.
  EXPECT_NEAR(std::stod(on30.substr(0, on30.find(','))), at.x + 0.5 + 2, 1.0);
  // Switched off outside the frames tracked.
  const json opacity = Control(State(0), "Opacity")["keys"];
  // Frame 9 is the last before the range and 41 the first after it. Since the nearest key holds
  // beyond the ends, the 0 on frame 9 also covers frames 0 to 8.
  ASSERT_EQ(opacity.size(), 4u);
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
  // Every Center key from 10 to 40 is listed, those of the first track as well as the hand key
  // that took the place of one on frame 20.
  EXPECT_EQ(replaces.size(), 31u);
  EXPECT_EQ(Control(State(20), "Center")["value"], json::array({7, 7})) << State(20);
  ASSERT_EQ(Post("/api/track/apply", {{"job", second}, {"replace", true}})->status, 200);
  EXPECT_NE(Control(State(20), "Center")["value"], json::array({7, 7}));
  // Dropped instead: nothing changes.
  const json third = track();
  keys = Control(State(0), "Center")["keys"];
  ASSERT_EQ(Post("/api/track/discard", {{"job", third}})->status, 200);
  EXPECT_EQ(Control(State(0), "Center")["keys"], keys);
  // A discarded result is gone for good; permission to replace keys does not bring it back.
  EXPECT_EQ(Post("/api/track/apply", {{"job", third}, {"replace", true}})->status, 409);
}

TEST(JobRunner, OneJobAtATimeWithProgressCancelAndFailure) {
  JobRunner jobs;
  // The job uses these locals by reference from another thread, so it has to end before the test
  // returns.
  std::mutex mutex;
  std::condition_variable go;
  bool release = false;
  ASSERT_EQ(jobs.Start("render",
                       [&](JobControl& c) {
                         c.Progress(3, 10);
                         std::unique_lock lock(mutex);
                         // Nothing sets release, so cancelling is the one way out of this wait.
                         go.wait(lock, [&] { return release || c.Cancelled(); });
                         return std::string();
                       }),
            "");
  EXPECT_TRUE(jobs.Running());
  // Starting a second job is refused with a message while the first is held in its wait.
  EXPECT_NE(jobs.Start("track", [](JobControl&) { return std::string(); }).find("is running"),
            std::string::npos);
  // Progress is reported from the job's own thread, so the test waits up to 100 x 5 ms for it to
  // show.
  for (int i = 0; i < 100 && jobs.Status().done != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(jobs.Status().total, 10);
  jobs.Cancel();
  {
    // Cancel does not wake this condition variable. Taking the mutex first makes sure the job is
    // not between testing its condition and going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    go.notify_all();
  }
  for (int i = 0; i < 200 && jobs.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The job returned an empty string, which would otherwise mean success; having been cancelled
  // decides the state.
  EXPECT_EQ(jobs.Status().state, "cancelled");

  ASSERT_EQ(
      jobs.Start("track", [](JobControl&) { return std::string("the target left the frame"); }),
      "");
  for (int i = 0; i < 200 && jobs.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A job fails by returning text, and that text becomes the message unchanged.
  EXPECT_EQ(jobs.Status().state, "failed");
  EXPECT_EQ(jobs.Status().message, "the target left the frame");
  // The start that was refused used up no id, so the second job that ran is number 2.
  EXPECT_EQ(jobs.Status().id, 2u);
}

}  // namespace
}  // namespace kvhost::serve
