// The web preview's HTTP side: the embedded page, and a small JSON API over one Preview, its
// clip, its keys, and the long jobs (tracking, rendering to a file) that run beside it.
// Requests never name files outside the two folders the command line gave: assets come from
// the embedded table, uploads arrive as bytes, clips are opened by names inside --media, and
// renders are written under safe names inside --output-dir.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "kvhost/serve/folders.h"
#include "kvhost/serve/http_service.h"
#include "kvhost/serve/image_codec.h"
#include "kvhost/serve/jobs.h"
#include "kvhost/serve/preview.h"

namespace kvhost::serve {

struct ServerLimits {
  DecodeLimits upload;
  size_t maxControlBody = 4096;
  size_t maxPresetBody = size_t{1} << 20;
  HttpLimits http;
  // Uploads decoded at once, each within the reading budget of `upload.maxPixels`
  // (tool/image_io.h); one more meanwhile is answered 503.
  int maxDecodes = 2;
};

// Where the page may open clips from and render to; either may be left closed.
struct ServerFolders {
  MediaFolder media;
  OutputFolder output;
};

// A point followed through the clip from one frame: the job's part of "Track from here". The
// work fills `keys` with a Center key for every frame it covers; `control` gives progress and
// cancelling. Empty or one line.
struct TrackAsk {
  std::string input;  // the clip's file
  int64_t frame = 0;
  double x = 0;
  double y = 0;
  int32_t box = 64;  // the region followed, pixels a side
};
using TrackFunction = std::function<std::string(const TrackAsk& ask, JobControl& control,
                                                std::vector<TrackedKey>& keys)>;

class PreviewServer : private HttpRoutes {
 public:
  PreviewServer(Preview& preview, ServerLimits limits = {}, ServerFolders folders = {},
                TrackFunction track = {});
  ~PreviewServer() override;
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Port 0 takes any free port. Empty on success, else one line.
  std::string Bind(const std::string& address, int port);
  int Port() const { return http_.Port(); }
  // Serves until Stop; returns at once when Bind failed.
  void Run();
  // From any thread; Run returns within moments.
  void Stop();

 private:
  Admission Admit(const HttpRequest& head) override;
  HttpResponse Respond(HttpRequest request) override;
  HttpResponse Refuse(int status, const std::string& line) override;
  void Decorate(HttpResponse& response) override;

  HttpResponse Frame(const HttpRequest& request);
  HttpResponse Control(const HttpRequest& request);
  HttpResponse Key(const HttpRequest& request);
  HttpResponse UndoOrRedo(const HttpRequest& request, bool undo);
  HttpResponse Marks(const HttpRequest& request);
  HttpResponse Upload(const HttpRequest& request);
  HttpResponse UploadClip(const HttpRequest& request);
  HttpResponse Media();
  HttpResponse OpenMedia(const HttpRequest& request);
  HttpResponse Preset(const HttpRequest& request);
  HttpResponse Track(const HttpRequest& request);
  HttpResponse RenderToFile(const HttpRequest& request);
  HttpResponse Poll();
  std::string StateJson(int64_t frame);
  std::optional<int64_t> FrameParam(const HttpRequest& request);
  std::string ClipChangeRefused();

  Preview& preview_;
  ServerLimits limits_;
  ServerFolders folders_;
  TrackFunction track_;
  UploadFolder uploads_;
  bool loopback_ = true;
  std::atomic<int> decoding_{0};
  JobRunner jobs_;    // before http_: a job is cancelled and waited for after the connections go
  HttpService http_;  // last: its connections and workers go before the rest
};

// Loopback addresses: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

}  // namespace kvhost::serve
