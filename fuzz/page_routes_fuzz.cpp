// The preview's JSON routes as the page's requests reach them, with the real effect behind
// them, a small clip and both folders: the first byte picks the route and its method, the rest
// is the body (or the query of a GET). Every answer is one, with a JSON error line when it
// refuses; a job a request starts is stopped before the next input, and the setup and the clip
// go back to where they started, so that each input is judged alone.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kvhost/serve/server.h"

namespace {

namespace fs = std::filesystem;
using kvhost::serve::HttpRequest;

// The server's own routes but the uploads, which decode images: the image reader has a fuzzer
// of its own. fuzz/make_corpus.py reads the same table for its seeds.
std::vector<kvhost::serve::RouteName> FuzzedRoutes() {
  std::vector<kvhost::serve::RouteName> routes;
  for (const auto& r : kvhost::serve::PreviewServer::RouteList())
    if (r.body != kvhost::serve::RouteBody::Upload) routes.push_back(r);
  return routes;
}

kvhost::media::Image Picture(int32_t side) {
  kvhost::media::Image image(side, side);
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x)
      image.At(x, y) =
          kv::Pixel8{255, static_cast<uint8_t>(x * 16), static_cast<uint8_t>(y * 16), 90};
  return image;
}

struct World {
  World() {
    dir = fs::temp_directory_path() / ("kvhost-fuzz-routes-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "media/seq");
    fs::create_directories(dir / "out");
    for (int n = 1; n <= 3; ++n)
      kvhost::media::WriteImage((dir / ("media/seq/f." + std::to_string(n) + ".png")).string(),
                                Picture(16));
    kvhost::media::WriteImage((dir / "media/still.png").string(), Picture(12));
    if (!preview.Start(VIZOREL_PLUGIN_PATH).empty()) std::abort();
    kvhost::serve::ServerFolders folders;
    folders.media.Open((dir / "media").string());
    folders.output.Open((dir / "out").string());
    // Tracking itself has a fuzzer of its own in the tracker's tests; here, its route alone.
    server = std::make_unique<kvhost::serve::PreviewServer>(
        preview, kvhost::serve::ServerLimits{}, std::move(folders),
        [](const kvhost::serve::TrackAsk&, kvhost::serve::JobControl&,
           std::vector<kvhost::serve::TrackedKey>&) { return std::string("not tracked here"); });
    if (!server->Bind("127.0.0.1", 0).empty()) std::abort();
    Reset();
  }
  ~World() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Reset() {
    server->CancelJob();
    while (server->Job().state == "running")
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    preview.LoadPreset(R"({"kvhostPreset": 1})");
    preview.SetImage(Picture(16), "in.png");
    preview.ForgetHistory();  // an undo may not reach into the input before
    for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove_all(e.path());
  }

  fs::path dir;
  kvhost::serve::Preview preview{1, size_t{16} << 20};
  std::unique_ptr<kvhost::serve::PreviewServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  static const std::vector<kvhost::serve::RouteName> routes = FuzzedRoutes();
  if (size == 0) return 0;
  const kvhost::serve::RouteName& route = routes[data[0] % routes.size()];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  HttpRequest request;
  request.method = route.method;
  request.path = route.path;
  request.headers = {{"host", "127.0.0.1:" + std::to_string(world.server->Port())}};
  if (route.body == kvhost::serve::RouteBody::None)
    request.query = rest;
  else
    request.body = rest;
  const kvhost::serve::HttpResponse response = world.server->Handle(std::move(request));
  if (response.status >= 400) {
    // A refusal is JSON with one "error" line.
    const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
    if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_string())
      __builtin_trap();
  }
  world.Reset();
  return 0;
}
