// The preview's server against a hostile page and a hostile folder, over HTTP with the real
// effect: a job that throws, links put under a running render and under an open clip, a clip
// changed under a job, frames the clip does not hold, and Host and Origin from elsewhere on every
// way of writing an address. Each case is refused or harmless, and the server goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "http_client.h"
#include "kvhost/serve/server.h"
#include "kvhost/serve/tracking.h"
#include "tests/scratch_dir.h"

namespace kvhost::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Result = std::optional<testing::Reply>;

// Pixel8 takes alpha first, then red, green and blue, so Pixel8{255, 40, 160, 90} is an opaque
// green.
tool::Image Filled(int32_t width, int32_t height, kv::Pixel8 colour) {
  tool::Image image(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) image.At(x, y) = colour;
  return image;
}

// Thresholds rather than an exact match, since red.mp4 goes through yuv420p and an encoder and
// need not come back as 255, 0, 0. The fixture's own plain colours stay well clear: the sequence
// has red 40 and green 160, the clip red 0x20.
bool Reddish(const kv::Pixel8& p) { return p.red > 200 && p.green < 60 && p.blue < 60; }

// Gives each test its own folders, a preview and a server on its own thread. A case acts through
// HTTP and through the files on disk; the one thing it changes directly inside the server is the
// track function.
class ServerHostile : public kvhost::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // "outside" lies beside the two folders the server is given, so a link to it from media or out
    // leads out of both.
    for (const char* dir : {"media/seq", "out", "outside"}) fs::create_directories(Path(dir));
    // Frames 1 to 12 exist and no others: the preset case counts on 13 being the first frame the
    // clip lacks.
    for (int n = 1; n <= 12; ++n) {
      char name[64];
      std::snprintf(name, sizeof name, "media/seq/shot.%04d.png", n);
      ASSERT_EQ(tool::WriteImage(Path(name), Filled(64, 48, kv::Pixel8{255, 40, 160, 90})), "");
    }
    // The pictures and clips searched for red hold none of their own, so a red pixel in an answer
    // means a file from outside was read.
    ASSERT_EQ(tool::WriteImage(Path("outside/red.png"), Filled(64, 48, kv::Pixel8{255, 255, 0, 0})),
              "");
    WriteBytes("outside/victim.txt", "not the server's");
    // The path stands in single quotes for the shell, so the scratch path must hold none itself. A
    // failed ASSERT here leaves only the lambda; SetUp goes on to its next step.
    auto ffmpeg = [&](const std::string& source, const std::string& out) {
      ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source +
                             " -pix_fmt yuv420p '" + Path(out) + "'")
                                .c_str()),
                0);
    };
    ffmpeg("color=c=0x2050a0:size=64x48:rate=25 -frames:v 30", "media/clip.mp4");
    ffmpeg("color=red:size=64x48:rate=25 -frames:v 30", "outside/red.mp4");
    // 600 frames, numbered 0 to 599, keep a render busy long enough for a link to be put at its
    // last name, seq.0599.png.
    ffmpeg("testsrc2=size=64x48:rate=25 -frames:v 600", "media/long.mp4");
    ffmpeg("testsrc=size=320x240:rate=25 -frames:v 30", "media/testsrc.mp4");
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
    preview_.SetImage(Filled(64, 48, kv::Pixel8{255, 10, 20, 30}), "in.png");
  }
  void TearDown() override {
    // The server's thread has to end before the base class tears down the folders it works in.
    StopServer();
    ScratchDir::TearDown();
  }

  // The track function the server runs: the test's, or the real tracker.
  std::string Track(const TrackAsk& ask, JobControl& control, std::vector<TrackedKey>& keys) {
    if (!track_) return TrackWithTheTracker(ask, control, keys);
    return track_(ask, control, keys);
  }
  void StartServer(const std::string& address = "127.0.0.1",
                   const std::vector<std::string>& allowed = {}) {
    // The host test starts one server after another in the same fixture, so a running one is
    // stopped first.
    StopServer();
    ServerFolders folders;
    ASSERT_EQ(folders.media.Open(Path("media")), "");
    ASSERT_EQ(folders.output.Open(Path("out")), "");
    server_ = std::make_unique<PreviewServer>(
        preview_, ServerLimits{}, std::move(folders),
        [this](const TrackAsk& a, JobControl& c, std::vector<TrackedKey>& k) {
          // The lambda goes through the fixture instead of copying track_, so a function assigned
          // after the server has started is the one the next job runs.
          return Track(a, c, k);
        });
    for (const std::string& name : allowed) server_->AllowHost(name);
    // Port 0 lets the system pick a free port, which Port() then reports. The error is kept, not
    // asserted, so that the host test can name the address that failed and go on to its next row.
    bound_ = server_->Bind(address, 0);
    if (!bound_.empty()) return;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void StopServer() {
    // The order matters: Stop ends Run, join waits for the thread to leave it, and only then is
    // the server destroyed. Both guards let this run before any start, after a failed Bind and
    // twice in a row.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  int Port() const { return server_->Port(); }
  Result Get(const std::string& target) { return testing::Get(Port(), target); }
  Result Post(const std::string& target, const json& body) {
    return testing::Post(Port(), target, body.dump(), {{"Content-Type", "application/json"}});
  }
  json Job() {
    // 1200 polls 25 ms apart give a job at least 30 seconds. On a timeout the failure is recorded
    // and a null value returned, so the caller's own checks still run.
    for (int i = 0; i < 1200; ++i) {
      const json job = json::parse(Get("/api/job")->body)["job"];
      if (!job.is_null() && job["state"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }
  void Open(const std::string& name) {
    const Result r = Post("/api/open", {{"name", name}});
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Whether any pixel of a PNG answer is red.
  static bool AnyRed(const std::string& png) {
    tool::Image image;
    // A picture that does not decode fails the test here, so the false returned for it cannot pass
    // for "no red".
    EXPECT_EQ(DecodeImage(png, {}, image), "");
    for (int32_t y = 0; y < image.Height(); ++y)
      for (int32_t x = 0; x < image.Width(); ++x)
        if (Reddish(image.At(x, y))) return true;
    return false;
  }

  // Declared before server_, so it is destroyed after the server that uses it.
  Preview preview_{2};
  std::unique_ptr<PreviewServer> server_;
  std::string bound_;
  std::thread thread_;
  // Empty means the real tracker. Nothing guards it against the thread that runs a job, so a case
  // assigns it only while no job is running.
  TrackFunction track_;
};

// All cases share one server and run in order, so each has to end its job and put back the files
// that later cases open.
TEST_F(ServerHostile, EveryAttackIsRefusedOrHarmlessAndTheServerGoesOn) {
  StartServer();
  // A track function that waits to be let go, for the cases that need a job running.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  auto blocking = [&](const TrackAsk&, JobControl& c, std::vector<TrackedKey>&) {
    std::unique_lock lock(mutex);
    // The predicate is checked before the first sleep too, so a release set before the job got
    // here is not missed.
    released.wait(lock, [&] { return release || c.Cancelled(); });
    return std::string("let go");
  };
  auto letGo = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    // The job must have ended before release is cleared: cleared earlier, the job could wake, find
    // it false and wait on. Clearing it lets the next case block again.
    Job();
    std::lock_guard lock(mutex);
    release = false;
  };
  // By default the point is the centre of a 64x48 frame.
  auto track = [&](int64_t frame, int32_t box = 16) {
    return Post("/api/track", {{"frame", frame}, {"x", 32}, {"y", 24}, {"box", box}});
  };

  const struct Case {
    const char* name;
    // An ASSERT that fails inside a case returns from its lambda alone, so the remaining cases
    // still run.
    std::function<void()> run;
  } cases[] = {
      {"a library's exception in a track job",
       [&] {
         // The return type is written out because a body that only throws would be deduced as
         // void, which does not fit TrackFunction.
         track_ = [](const TrackAsk&, JobControl&, std::vector<TrackedKey>&) -> std::string {
           // Two lines on purpose: the job's message must keep the first and drop "in warpAffine".
           throw std::runtime_error("OpenCV(4.6.0) imgwarp.cpp:2595: error\nin warpAffine");
         };
         Open("seq/shot.%04d.png");
         ASSERT_EQ(Post("/api/control", {{"name", "Size"}, {"value", "77"}})->status, 200);
         ASSERT_EQ(track(1)->status, 202);
         const json job = Job();
         EXPECT_EQ(job["state"], "failed");
         EXPECT_EQ(job["message"], "OpenCV(4.6.0) imgwarp.cpp:2595: error");
         // The session stays: the value set before, and a job after.
         const json state = json::parse(Get("/api/state")->body);
         for (const json& c : state["controls"]) {
           if (c["name"] == "Size") {
             EXPECT_EQ(c["value"], 77);
           }
         }
         track_ = [](const TrackAsk&, JobControl&, std::vector<TrackedKey>&) -> std::string {
           // An int is no std::exception, so only a catch-all handler can turn it into a failed
           // job.
           throw 42;
         };
         ASSERT_EQ(track(1)->status, 202);
         EXPECT_EQ(Job()["message"], "the job failed (an exception of unknown type)");
       }},
      {"the real tracker on the smallest box",
       [&] {
         track_ = nullptr;
         Open("testsrc.mp4");
         ASSERT_EQ(Post("/api/track", {{"frame", 0}, {"x", 160}, {"y", 120}, {"box", 8}})->status,
                   202);
         const json job = Job();
         // Whether the tracker succeeds on so small a box is left open; the job only has to end,
         // with a message of one line.
         EXPECT_NE(job["state"], "running");
         EXPECT_EQ(job["message"].get<std::string>().find('\n'), std::string::npos);
         EXPECT_EQ(Get("/api/state")->status, 200);
       }},
      {"an upload while a job runs",
       [&] {
         track_ = blocking;
         Open("seq/shot.%04d.png");
         ASSERT_EQ(track(1)->status, 202);
         std::vector<unsigned char> png;
         // A valid picture, so that the 409 can only come from the running job and not from a
         // failed decode.
         ASSERT_EQ(EncodePng(Filled(8, 8, kv::Pixel8{255, 1, 2, 3}), png), "");
         const Result image =
             testing::Post(Port(), "/api/image", std::string(png.begin(), png.end()),
                           {{"X-File-Name", "new.png"}});
         EXPECT_EQ(image->status, 409) << image->body;
         const Result clip = testing::Post(Port(), "/api/clip", ReadBytes("media/clip.mp4"),
                                           {{"X-File-Name", "new.mp4"}});
         EXPECT_EQ(clip->status, 409) << clip->body;
         EXPECT_EQ(json::parse(Get("/api/state")->body)["clip"]["name"], "seq/shot.%04d.png");
         letGo();
       }},
      {"an upload still decoding when a job starts",
       [&] {
         track_ = blocking;
         Open("seq/shot.%04d.png");
         // A large smooth picture: small to send, long to decode.
         std::vector<unsigned char> png;
         // 5600 x 5600 is over 31 million pixels, meant to keep the decoder busy past the pause
         // below and the start of the job.
         tool::Image big(5600, 5600);
         for (int32_t y = 0; y < big.Height(); ++y)
           for (int32_t x = 0; x < big.Width(); ++x)
             big.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7};
         ASSERT_EQ(EncodePng(big, png), "");
         const std::string bytes(png.begin(), png.end());
         // Marks the moment the whole request has been handed over. The request is built by hand
         // because sending and reading the answer must be separate steps, with the job started
         // between them.
         std::promise<void> sent;
         auto upload = std::async(std::launch::async, [&] {
           testing::Socket s(Port(), 30000);
           const std::string head =
               "POST /api/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
               "\r\nX-File-Name: big.png\r\n" + "Content-Length: " + std::to_string(bytes.size()) +
               "\r\n\r\n";
           s.Send(head + bytes);
           sent.set_value();
           return s.Read();
         });
         sent.get_future().wait();
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         // The job starts on the sequence (a still could not be tracked), so the upload, whose
         // answer comes after, found a job running when its picture was decoded.
         ASSERT_EQ(track(1)->status, 202);
         const Result reply = upload.get();
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->status, 409) << reply->body;
         EXPECT_EQ(json::parse(Get("/api/state")->body)["clip"]["name"], "seq/shot.%04d.png");
         letGo();
       }},
      {"a link put where a frame is written, while the render runs",
       [&] {
         Open("long.mp4");
         ASSERT_EQ(Post("/api/render", {{"name", "seq.%04d.png"}})->status, 202);
         // The last frame's name, long before the render reaches it.
         ASSERT_EQ(::symlink(Path("outside/victim.txt").c_str(), Path("out/seq.0599.png").c_str()),
                   0);
         const json job = Job();
         EXPECT_EQ(job["state"], "failed");
         // Refused at the job's own check or at the rename, whichever the link met.
         const std::string said = job["message"].get<std::string>();
         EXPECT_NE(said.find("seq.0599.png: "), std::string::npos) << said;
         EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
         EXPECT_EQ(said.find("/proc/"), std::string::npos) << said;
         // The link was not written through, and the next check shows it was not replaced by a
         // frame either.
         EXPECT_EQ(ReadBytes("outside/victim.txt"), "not the server's");
         EXPECT_TRUE(fs::is_symlink(Path("out/seq.0599.png")));
         for (const auto& e : fs::directory_iterator(Path("out")))
           EXPECT_EQ(e.path().filename().string().find(".kv"), std::string::npos) << e.path();
         for (const auto& e : fs::directory_iterator(Path("outside")))
           EXPECT_EQ(e.path().filename().string().find(".kv"), std::string::npos) << e.path();
         // Removes the link itself, not its target, along with the frames already rendered. The
         // folder is made anew while the server runs, and later renders have to write into the new
         // one.
         fs::remove_all(Path("out"));
         fs::create_directories(Path("out"));
       }},
      {"a sequence's frame replaced by a link out of the folder",
       [&] {
         Open("seq/shot.%04d.png");
         fs::remove(Path("media/seq/shot.0007.png"));
         fs::create_symlink(Path("outside/red.png"), Path("media/seq/shot.0007.png"));
         const Result frame = Get("/api/frame?frame=7");
         // Both answers are right: a frame read before the swap may still be served, but one read
         // now must be refused.
         if (frame->status == 200) {
           EXPECT_FALSE(AnyRed(frame->body));  // read before the link came
         } else {
           EXPECT_NE(frame->body.find("leads out of"), std::string::npos) << frame->body;
         }
         ASSERT_EQ(Post("/api/render", {{"name", "from-seq.%04d.png"}})->status, 202);
         const json job = Job();
         EXPECT_EQ(job["state"], "failed");
         const std::string said = job["message"].get<std::string>();
         EXPECT_NE(said.find(Path("media/seq/shot.0007.png") + ": leads out of its folder"),
                   std::string::npos)
             << said;
         EXPECT_FALSE(fs::exists(Path("out/from-seq.0007.png")));
         // Every frame of the sequence has the same colour, so a copy of frame 6 restores frame 7
         // and the clip again holds 1 to 12.
         fs::remove(Path("media/seq/shot.0007.png"));
         fs::copy_file(Path("media/seq/shot.0006.png"), Path("media/seq/shot.0007.png"));
       }},
      {"the clip replaced by a link out of the folder",
       [&] {
         Open("clip.mp4");
         // A rename keeps the file itself intact under another name, so a reader that already
         // holds it open can go on, and it can be put back afterwards.
         fs::rename(Path("media/clip.mp4"), Path("clip-away.mp4"));
         fs::create_symlink(Path("outside/red.mp4"), Path("media/clip.mp4"));
         // Every reader reads the file that was checked: the page's frames, and a render.
         const Result frame = Get("/api/frame?frame=20");
         ASSERT_EQ(frame->status, 200) << frame->body;
         EXPECT_FALSE(AnyRed(frame->body));
         ASSERT_EQ(Post("/api/render", {{"name", "from-clip.%04d.png"}})->status, 202);
         EXPECT_EQ(Job()["state"], "done");
         tool::Image written;
         ASSERT_EQ(tool::ReadImage(Path("out/from-clip.0020.png"), written), "");
         bool red = false;
         for (int32_t x = 0; x < written.Width(); ++x) red = red || Reddish(written.At(x, 40));
         EXPECT_FALSE(red);
         fs::remove(Path("media/clip.mp4"));
         fs::rename(Path("clip-away.mp4"), Path("media/clip.mp4"));
       }},
      {"frames a render would refuse, from a preset",
       [&] {
         track_ = nullptr;
         Open("seq/shot.%04d.png");
         // A step of 0 is refused when the preset is loaded. The range 1-1000000 is well formed
         // and accepted there; only the render compares it with the clip, and it names the first
         // frame missing, 13.
         const Result bad =
             testing::Post(Port(), "/api/preset", R"({"kvhostPreset": 1, "frames": "1-48x0"})");
         EXPECT_EQ(bad->status, 422) << bad->body;
         EXPECT_NE(bad->body.find("has a bad step"), std::string::npos) << bad->body;
         ASSERT_EQ(
             testing::Post(Port(), "/api/preset", R"({"kvhostPreset": 1, "frames": "1-1000000"})")
                 ->status,
             200);
         const Result render = Post("/api/render", {{"name", "many.%04d.png"}});
         EXPECT_EQ(render->status, 422) << render->body;
         EXPECT_NE(render->body.find("frame 13 is not in the clip (it holds frames 1 to 12)"),
                   std::string::npos)
             << render->body;
         ASSERT_EQ(testing::Post(Port(), "/api/preset", R"({"kvhostPreset": 1})")->status, 200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    // Whatever happened, the server answers.
    EXPECT_EQ(Get("/api/state")->status, 200);
  }
}

TEST_F(ServerHostile, HostAndOriginMustNameThisServer) {
  char host[256] = {};
  // One byte less than the buffer, which starts zeroed, so even a cut-off name ends in a zero.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string machine = host;
  const struct Case {
    const char* address;
    // Names match without regard to case or a final dot, as EDITOR.example. shows, but the port
    // must still be the server's: editor.example:1 is refused.
    std::vector<std::string> allowed;
    std::string host;    // PORT becomes the server's port
    std::string origin;  // for a POST; empty: a GET without one
    int status;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1:PORT", "", 200},
      {"127.0.0.1", {}, "localhost:PORT", "http://localhost:PORT", 200},
      {"127.0.0.1", {}, "attacker.example:PORT", "", 403},
      {"127.0.0.1", {}, "127.0.0.1:PORT", "http://attacker.example:PORT", 403},
      {"127.0.0.1", {}, "127.0.0.1:PORT", "null", 403},
      // Loopback however it is written is loopback, and answers to loopback names alone.
      {"2130706433", {}, "attacker.example:PORT", "", 403},
      {"2130706433", {}, "127.0.0.1:PORT", "", 200},
      {"0x7f000001", {}, "attacker.example:PORT", "", 403},
      {"127.1", {}, "attacker.example:PORT", "", 403},
      {"::ffff:127.0.0.1", {}, "attacker.example:PORT", "", 403},
      // Off loopback: the machine's own names, and those allowed.
      {"0.0.0.0", {}, "attacker.example:PORT", "", 403},
      {"0.0.0.0", {}, "attacker.example:PORT", "http://attacker.example:PORT", 403},
      {"0.0.0.0", {}, machine + ":PORT", "", 200},
      {"0.0.0.0", {}, "127.0.0.1:PORT", "", 200},
      {"0.0.0.0", {"editor.example"}, "EDITOR.example.:PORT", "http://editor.example:PORT", 200},
      {"0.0.0.0", {"editor.example"}, "editor.example:1", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.host + " " + c.origin);
    StartServer(c.address, c.allowed);
    if (!bound_.empty()) {
      ADD_FAILURE() << "cannot listen on " << c.address << ": " << bound_;
      continue;
    }
    // The port is known only after Bind, so it is filled in here. Text without PORT, such as
    // "null" or "editor.example:1", goes through unchanged.
    auto port = [&](std::string s) {
      if (const size_t at = s.find("PORT"); at != std::string::npos)
        s.replace(at, 4, std::to_string(Port()));
      return s;
    };
    testing::Fields fields = {{"Host", port(c.host)}};
    if (!c.origin.empty()) fields.push_back({"Origin", port(c.origin)});
    // A row with an origin tries a change, a POST that sets a control; a row without one only
    // reads the media list.
    const Result r = c.origin.empty() ? testing::Get(Port(), "/api/media", fields)
                                      : testing::Post(Port(), "/api/control",
                                                      R"({"name": "Size", "value": "50"})", fields);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

}  // namespace
}  // namespace kvhost::serve
