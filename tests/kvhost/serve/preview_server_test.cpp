// The web preview's JSON API and its limits, through a real HTTP client against the server on a
// loopback port, with the real built effect behind it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kvhost/core/text.h"
#include "kvhost/serve/server.h"
#include "tests/kvhost/serve/http_client.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;
using testing::Reply;
using Result = std::optional<Reply>;

// With integer division the ramps stop short of 255: at width 200 the last column gives 199 * 255
// / 200 = 253. Pixels thus vary in both directions, so a lens moved over the image changes what
// the frame shows.
media::Image Gradient(int32_t width, int32_t height) {
  media::Image image(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      image.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x * 255 / width),
                                  static_cast<uint8_t>(y * 255 / height), 128};
  return image;
}

// Encoding failures are recorded with EXPECT because gtest's ASSERT macros return without a value
// and do not compile in a function that returns a string.
std::string Png(const media::Image& image) {
  std::vector<unsigned char> bytes;
  EXPECT_EQ(EncodePng(image, bytes), "");
  return std::string(bytes.begin(), bytes.end());
}

// Each test gets its own preview, server and port, so controls changed by one test don't reach the
// next. The members are destroyed in reverse order, the server before the preview it was built on,
// and the thread must be joined by then, since destroying a joinable std::thread ends the process.
class PreviewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
    preview_.SetImage(Gradient(200, 100), "in.png");
    ServerLimits limits;
    // The upload test relies on both limits and finds them again in the refusal texts: 200000
    // bytes, and 400 * 400 = 160000 pixels.
    limits.upload.maxBytes = 200000;
    limits.upload.maxPixels = 400 * 400;
    server_ = std::make_unique<PreviewServer>(preview_, limits);
    // Port 0 lets the system pick a free port, so parallel test runs don't collide. Binding comes
    // before the thread starts, so a failure shows here and the port is known before the first
    // request.
    ASSERT_EQ(server_->Bind("127.0.0.1", 0), "");
    thread_ = std::thread([this] { server_->Run(); });
    port_ = server_->Port();
  }
  void TearDown() override {
    // Stop has to come before the join, which waits for Run to return. The joinable check covers a
    // Bind that failed in SetUp, when no thread was started and joining would throw.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  json State() {
    auto res = Get("/api/state");
    EXPECT_TRUE(res);
    return json::parse(res->body);
  }
  // Looks a control up by name, so tests don't depend on its position; a name not found fails the
  // test instead of passing silently.
  json Control(const json& state, const std::string& name) {
    for (const json& c : state["controls"])
      if (c["name"] == name) return c;
    ADD_FAILURE() << "no control " << name;
    return {};
  }
  Result Get(const std::string& target, const testing::Fields& fields = {}) {
    return testing::Get(port_, target, fields);
  }
  Result Post(const std::string& target, const std::string& body, testing::Fields fields = {}) {
    return testing::Post(port_, target, body, fields);
  }
  // The value travels as text even for numbers, as the API expects: a JSON number is answered with
  // 400. A success carries the whole new state in its body, which the Link test reads directly.
  Result Set(const std::string& name, const std::string& value) {
    return Post("/api/control", json{{"name", name}, {"value", value}}.dump(),
                {{"Content-Type", "application/json"}});
  }
  // std::stoi throws on text that doesn't start with a number, which gtest reports as a failure of
  // the running test.
  int32_t Header(const Result& res, const char* name) { return std::stoi(res->Header(name)); }

  Preview preview_{2};
  std::unique_ptr<PreviewServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(PreviewServerTest, StateListsTheControlsAsTheEffectRegisteredThem) {
  const json state = State();
  ASSERT_EQ(state["controls"].size(), 10u);
  std::vector<std::string> names;
  for (const json& c : state["controls"]) names.push_back(c["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Shape", "Center", "Magnification", "Link", "Size", "Feather",
                                      "Opacity", "Scaling", "Blending Mode", "Resize Layer"}));
  const json magnification = Control(state, "Magnification");
  EXPECT_EQ(magnification["kind"], "slider");
  EXPECT_EQ(magnification["validMax"], 20000);
  EXPECT_EQ(magnification["sliderMax"], 600);
  EXPECT_EQ(magnification["value"], 150);
  const json blending = Control(state, "Blending Mode");
  ASSERT_EQ(blending["choices"].size(), 22u);
  // Dividers take up numbers of their own, and numbers run one ahead of array positions: number 3
  // is a divider at index 2, and index 3 holds Add.
  std::vector<int> dividers;
  for (const json& choice : blending["choices"])
    if (choice["divider"]) dividers.push_back(choice["number"]);
  EXPECT_EQ(dividers, (std::vector<int>{3, 10, 13, 18}));
  EXPECT_EQ(blending["choices"][3]["label"], "Add");
  const json resize = Control(state, "Resize Layer");
  EXPECT_EQ(resize["kind"], "checkbox");
  // The effect registered this checkbox under a single space, so the API keeps that text apart
  // from the name used to address it.
  EXPECT_EQ(resize["registeredName"], " ");
  EXPECT_EQ(resize["greyed"], false);
  EXPECT_EQ(state["image"]["width"], 200);
  EXPECT_TRUE(state["faults"].empty());
}

TEST_F(PreviewServerTest, LinkGreysResizeLayerThroughTheEffect) {
  // A choice can be given by label in any letter case or by its number as text. The expected
  // result flips at every step, so a greyed state that failed to follow Link in either direction
  // would show.
  for (const auto& [link, greyed] : std::vector<std::pair<std::string, bool>>{
           {"Size To Magnification", true}, {"None", false}, {"3", true}, {"none", false}}) {
    auto res = Set("Link", link);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(Control(json::parse(res->body), "Resize Layer")["greyed"], greyed) << link;
  }
}

TEST_F(PreviewServerTest, BadValuesAreRefusedAsOnTheCommandLineAndChangeNothing) {
  struct Case {
    std::string name, value, expected;
  };
  // These requests are well formed and only their name or value is refused, hence 422. Bodies that
  // can't be understood get 400 further down.
  const std::vector<Case> cases = {
      {"Magnification", "50000", "must be between 100 and 20000"},
      {"Magnification", "abc", "expects a number between 100 and 20000"},
      {"Blending Mode", "3", "is a separator"},
      {"Blending Mode", "Sparkle", "is not a choice of Blending Mode"},
      {"Center", "12", "expects X,Y"},
      {"Resize Layer", "maybe", "expects on or off"},
      {"Warp", "1", "unknown control \"Warp\""},
  };
  const json before = State();
  for (const Case& c : cases) {
    auto res = Set(c.name, c.value);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << c.name << "=" << c.value;
    // With exceptions off, unparsable text becomes a discarded value that contains nothing, so the
    // next check fails and prints the body instead of throwing.
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.contains("error")) << res->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.expected), std::string::npos)
        << c.name << "=" << c.value << ": " << body["error"];
  }
  EXPECT_EQ(State()["controls"], before["controls"]);

  for (const std::string& body : {std::string("not json"), std::string(R"({"name":"Size"})"),
                                  std::string(R"({"name":"Size","value":5})")}) {
    auto res = Post("/api/control", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // 5000 bytes is far below the upload limit of 200000, so control requests have a smaller bound
  // of their own. As blanks aren't valid JSON, 413 rather than 400 shows that size is judged
  // first.
  auto big = Post("/api/control", std::string(5000, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(PreviewServerTest, FramesComeAtFullOrReducedSizeAndShowTheResizedLayer) {
  auto full = Get("/api/frame");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->status, 200) << full->body;
  EXPECT_EQ(full->Header("Content-Type"), "image/png");
  EXPECT_EQ(Header(full, "X-Frame-Width"), 200);
  EXPECT_EQ(Header(full, "X-Frame-Height"), 100);
  media::Image decoded;
  ASSERT_EQ(DecodeImage(full->body, {}, decoded), "");
  EXPECT_EQ(decoded.Width(), 200);

  auto half = Get("/api/frame?scale=2");
  ASSERT_TRUE(half);
  EXPECT_EQ(Header(half, "X-Frame-Width"), 100);
  EXPECT_EQ(Header(half, "X-Scale"), 2);
  auto before = Get("/api/frame?view=before");
  ASSERT_TRUE(before);
  EXPECT_NE(before->body, full->body);  // the default lens sits on the layer's middle
  // Being a whole number isn't enough for a scale: 3 is refused just as x is.
  for (const char* bad : {"/api/frame?scale=3", "/api/frame?scale=x", "/api/frame?view=side"}) {
    auto res = Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }

  // A lens reaching past the layer grows the output; the origin says where the input went.
  ASSERT_EQ(Set("Center", "0,50")->status, 200);
  // The centre now lies on the layer's left edge, so part of the lens falls at negative x. With
  // resizing on, the output widens to the left, which pushes the input's origin above 0.
  ASSERT_EQ(Set("Resize Layer", "on")->status, 200);
  auto resized = Get("/api/frame");
  ASSERT_TRUE(resized);
  EXPECT_GT(Header(resized, "X-Frame-Width"), 200);
  EXPECT_GT(Header(resized, "X-Origin-X"), 0);
  auto resizedHalf = Get("/api/frame?scale=2");
  ASSERT_TRUE(resizedHalf);
  // The reduced origin is a whole number, so doubling it can't restore the full one exactly: 51
  // halved to 25 comes back as 50. The tolerance of 3 absorbs such rounding.
  EXPECT_NEAR(Header(resizedHalf, "X-Origin-X") * 2, Header(resized, "X-Origin-X"), 3);
}

TEST_F(PreviewServerTest, UploadsAreDecodedInMemoryWithinTheLimits) {
  auto ok =
      Post("/api/image", Png(Gradient(64, 32)), {{"X-File-Name", "..%2Fholiday%20photo.png"}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  const json state = json::parse(ok->body);
  EXPECT_EQ(state["image"]["width"], 64);
  // The name is percent-decoded first and then cut to its last path component, so the encoded
  // slash counts as a separator too.
  EXPECT_EQ(state["image"]["name"], "holiday photo.png");
  auto frame = Get("/api/frame");
  EXPECT_EQ(Header(frame, "X-Frame-Width"), 64);

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string expected;
  };
  std::string truncated = Png(Gradient(64, 32));
  // Half a PNG keeps its signature, so it is recognised as an image and fails later, in decoding,
  // with another message than plain text gets.
  truncated.resize(truncated.size() / 2);
  // 500x400 is 200000 pixels, above 160000, but the gradient must compress to under 200000 bytes
  // for its case to reach the pixel check; otherwise it would end in 413 like the last one.
  const std::vector<Case> cases = {
      {"empty", "", 400, "empty"},
      {"not an image", "hello, world", 400, "not an image"},
      {"truncated", truncated, 400, "unreadable"},
      // Both refusals name the limits in force, so the user knows what would pass.
      {"too many pixels", Png(Gradient(500, 400)), 400,
       "500x400 is too large: the preview takes images of at most 200000 bytes and 160000 pixels"},
      {"too many bytes", std::string(300000, 'x'), 413,
       "the file is too large: the preview takes images of at most 200000 bytes and 160000 pixels"},
  };
  for (const Case& c : cases) {
    auto res = Post("/api/image", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.contains("error")) << c.what << ": " << res->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.expected), std::string::npos)
        << c.what << ": " << body["error"];
  }
  // The earlier accepted upload is still in place: no refusal replaced or cleared the image.
  EXPECT_EQ(State()["image"]["width"], 64);
}

TEST_F(PreviewServerTest, OnlyEmbeddedAssetsAreServedAndOnlyToThisOrigin) {
  auto page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->Header("Content-Type").find("text/html"), std::string::npos);
  auto script = Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  // The parent path is tried both plain and percent-encoded, so decoding the target must not open
  // a way out of the embedded assets.
  for (const char* path : {"/assets/nothing.js", "/assets/../CMakeLists.txt",
                           "/assets/%2e%2e%2fCMakeLists.txt", "/CMakeLists.txt", "/etc/passwd"}) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  // The connection does arrive on loopback, but its Host names another site, as happens when a
  // foreign page's domain is pointed at this machine.
  auto rebound = Get("/api/state", {{"Host", "attacker.example:80"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto foreign = Post("/api/control", R"({"name":"Size","value":"20"})",
                      {{"Origin", "http://attacker.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // A 403 alone wouldn't prove that nothing happened; Size still at 100 shows that the 20 was not
  // applied.
  EXPECT_EQ(Control(State(), "Size")["value"], 100);
}

TEST_F(PreviewServerTest, CommandLineReproducesTheChangedControls) {
  ASSERT_EQ(Set("Blending Mode", "add")->status, 200);
  ASSERT_EQ(Set("Center", "12.5,80")->status, 200);
  ASSERT_EQ(Set("Resize Layer", "on")->status, 200);
  auto res = Get("/api/command");
  ASSERT_TRUE(res);
  const std::string line = json::parse(res->body)["command"];
  // Controls appear in registration order, not the order they were set, and untouched ones such as
  // Size are left out. The choice typed as "add" comes back with its registered spelling, and only
  // words with a space are quoted.
  EXPECT_EQ(line, std::string("kvhost render ") + VIZOREL_PLUGIN_PATH +
                      " -i in.png -o out.png --set Center=12.5,80 --set 'Blending Mode=Add'"
                      " --set 'Resize Layer=on'");
}

TEST(PreviewText, ShellWordsQuoteOnlyWhatNeedsIt) {
  EXPECT_EQ(ShellWord("Size=10"), "Size=10");
  // A single quote can't be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened. The empty word needs its quotes, or the shell would drop the
  // argument.
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellWord(""), "''");
}

}  // namespace
}  // namespace kvhost::serve

namespace kvhost::serve {
namespace {

// Low byte first, whatever the machine's byte order: 4096, or 0x1000, becomes 0x00 then 0x10. The
// braces build a string of exactly two characters, so a zero byte is kept.
std::string Le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A valid GIF: a large logical screen holding one 1x1 frame. Its decoder makes the whole
// canvas at open, so each upload costs the screen's size in memory.
std::string ScreenGif(uint16_t width, uint16_t height) {
  // The explicit lengths 10 and 7 are needed because the literals hold zero bytes, where a plain
  // conversion would stop. The file is 35 bytes whatever the screen size, so a tiny upload can ask
  // for a huge canvas.
  return "GIF89a" + Le16(width) + Le16(height) + std::string("\x80\0\0\0\0\0\xff\xff\xff,", 10) +
         Le16(0) + Le16(0) + Le16(1) + Le16(1) + std::string("\0\x02\x02\x44\x01\0;", 7);
}

// This process's highest resident memory since the last reset, in KB.
int64_t PeakKb(bool reset) {
  // On Linux, writing 5 here lowers the recorded peak to the present resident size. The temporary
  // stream closes at the end of the statement, so the reset is done before the status is read.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// Unlike the fixture above, the server is started by each test with its own limits, and may not be
// started at all when a test is skipped; TearDown therefore checks server_ before stopping it.
class BusyServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
    preview_.SetImage(media::Image(64, 64), "in.png");
    server_ = std::make_unique<PreviewServer>(preview_, limits);
    ASSERT_EQ(server_->Bind("127.0.0.1", 0), "");
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  Result Upload(const std::string& body) {
    return testing::Post(server_->Port(), "/api/image", body,
                         {{"Content-Type", "application/octet-stream"}});
  }
  Result State() { return testing::Get(server_->Port(), "/api/state"); }

  Preview preview_{1};
  std::unique_ptr<PreviewServer> server_;
  std::thread thread_;
};

TEST_F(BusyServerTest, UploadsBeyondTheDecodeSlotsAreToldToComeBack) {
  ServerLimits limits;
  // With no slots every upload is turned away, so the busy answer is tested without having to win
  // a race.
  limits.maxDecodes = 0;
  Start(limits);
  auto res = Upload(ScreenGif(16, 16));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->Header("retry-after"), "1");
  EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("busy"), std::string::npos);
  auto state = State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // The width is still 64, that of the image set in Start, not the 16 of the refused upload.
  EXPECT_EQ(json::parse(state->body)["image"]["width"], 64);
}

// Many costly uploads at once hold no more memory than the decode slots allow, hostile ones
// none to speak of, and the page's other requests are answered meanwhile.
TEST_F(BusyServerTest, ConcurrentUploadsCannotMultiplyMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "shadow memory and freed-memory quarantines dwarf what is measured";
#endif
  ServerLimits limits;
  limits.upload.maxSide = 4096;
  limits.upload.maxPixels = 4096 * 4096;
  limits.maxDecodes = 2;
  limits.http.workers = 8;  // more routes at once than decodes, so the slots are what hold
  Start(limits);
  const std::string costly = ScreenGif(4096, 4096);
  std::ifstream fixture(VIZOREL_SOURCE_DIR "/tests/fixtures/hostile/bmp_rle_huge_width.bmp",
                        std::ios::binary);
  const std::string hostile(std::istreambuf_iterator<char>(fixture), {});
  // A missing fixture would read as an empty string and be refused for that alone, leaving the
  // test passing without its real input.
  ASSERT_EQ(hostile.size(), 68u);

  // Resetting first makes this the baseline for both measurements below, so memory kept after the
  // first upload still counts in the second.
  const int64_t start = PeakKb(true);
  auto one = Upload(costly);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body;
  const int64_t single = PeakKb(false) - start;

  // Without this second reset the peak of the single upload would linger and could hide what the
  // burst really took.
  PeakKb(true);
  std::vector<std::thread> senders;
  std::vector<int> statuses(16, 0);
  // Even senders post the costly GIF and odd ones the hostile file, eight of each. The index is
  // captured by value because the loop moves on, and each thread writes only its own element of a
  // vector sized beforehand, so no lock is needed.
  for (size_t i = 0; i < statuses.size(); ++i)
    senders.emplace_back([&, i] {
      auto res = Upload(i % 2 ? hostile : costly);
      statuses[i] = res ? res->status : -1;
    });
  int answered = 0;
  // Runs on the main thread while the senders are busy, so these answers compete with the uploads
  // for the eight workers.
  for (int k = 0; k < 20; ++k) {
    auto state = State();
    answered += state && state->status == 200;
  }
  // All senders must finish before the peak and their statuses are read.
  for (std::thread& t : senders) t.join();
  const int64_t flood = PeakKb(false) - start;

  EXPECT_EQ(answered, 20);
  for (size_t i = 0; i < statuses.size(); ++i) {
    // Timing decides who finds a free slot, so 503 is acceptable for either kind. A hostile file
    // must never be accepted, and a lost connection, stored as -1, fails for both.
    const std::set<int> expected = i % 2 ? std::set<int>{400, 503} : std::set<int>{200, 503};
    EXPECT_TRUE(expected.count(statuses[i])) << i << ": " << statuses[i];
  }
  RecordProperty("one_upload_kb", std::to_string(single));
  RecordProperty("sixteen_at_once_kb", std::to_string(flood));
  // Beside the uploads being decoded, the preview holds the last image taken, and one more
  // may be on its way in while a slot is handed on.
  const int64_t heldKb = 4 * limits.upload.maxPixels / 1024;
  // The held image is 4 * 16777216 / 1024 = 65536 KB. If one upload took 70000 KB, the bound would
  // be 3 * 70000 + 65536 = 275536 KB, while eight costly decodes at once would need about 560000.
  EXPECT_LE(flood, (limits.maxDecodes + 1) * single + heldKb)
      << "one upload took " << single << " KB";
}

}  // namespace
}  // namespace kvhost::serve
