// The web preview's HTTP side: the embedded page, and a small JSON API over one Preview, its
// clip, its keys, and the long jobs (tracking, rendering to a file) that run beside it.
// Requests never name files outside the two folders the command line gave: assets come from
// the embedded table, uploads arrive as bytes, clips are opened by names inside --media, and
// renders are written under safe names inside --output-dir.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

// A point followed through the clip from one frame: the job's part of "Track from here", with
// what `kvhost track` offers. The work fills `keys` with a Center key for every frame it covers,
// offset and smoothed; `control` gives progress and cancelling. Empty or one line.
struct TrackAsk {
  std::string input;  // the clip's file
  int64_t frame = 0;
  double x = 0;
  double y = 0;
  int32_t boxWidth = 64;  // the region followed
  int32_t boxHeight = 64;
  int64_t first = -1;  // the frames tracked over; -1: the clip's first, or its last
  int64_t last = -1;
  bool hold = true;  // on a loss the key holds the last good place and tracking goes on
  bool acrossCuts = false;
  double offsetX = 0;
  double offsetY = 0;
  int32_t smooth = 1;
  bool switchOff = false;  // the lens switched off outside the frames tracked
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
  HttpResponse Upload(const HttpRequest& request);
  HttpResponse UploadClip(const HttpRequest& request);
  HttpResponse Media();
  HttpResponse OpenMedia(const HttpRequest& request);
  HttpResponse Preset(const HttpRequest& request);
  HttpResponse Track(const HttpRequest& request);
  // The finished track put in the setup, or dropped; it asks before it replaces keys.
  HttpResponse ApplyTrack(const HttpRequest& request, bool apply);
  HttpResponse RenderToFile(const HttpRequest& request);
  HttpResponse Poll();
  std::string StateJson(int64_t frame);
  std::optional<int64_t> FrameParam(const HttpRequest& request);
  std::string ClipChangeRefused();

  Preview& preview_;
  ServerLimits limits_;
  ServerFolders folders_;
  TrackFunction track_;
  // The last tracking job's keys, until they are put in or dropped.
  struct PendingTrack {
    uint64_t job = 0;
    std::vector<TrackedKey> keys;
    bool switchOff = false;
    std::shared_ptr<tool::ClipReader> clip;
  };
  std::mutex pendingMutex_;
  PendingTrack pending_;
  UploadFolder uploads_;
  bool loopback_ = true;
  std::atomic<int> decoding_{0};
  JobRunner jobs_;    // before http_: a job is cancelled and waited for after the connections go
  HttpService http_;  // last: its connections and workers go before the rest
};

// Loopback addresses: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

}  // namespace kvhost::serve
