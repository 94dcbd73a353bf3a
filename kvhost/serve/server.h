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
#include <span>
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

// What a route of the page's JSON API takes in its body.
enum class RouteBody { None, Small, Preset, Upload };
struct RouteName {
  const char* path;
  const char* method;
  RouteBody body;
};

class PreviewServer : private HttpRoutes {
 public:
  PreviewServer(Preview& preview, ServerLimits limits = {}, ServerFolders folders = {},
                TrackFunction track = {});
  ~PreviewServer() override;
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Before Bind: one more name (or address) the page may be reached by, off loopback, as a
  // browser sends it in Host and Origin (a DNS name of this machine, a proxy's).
  void AllowHost(const std::string& name);
  // Port 0 takes any free port. Empty on success, else one line. On loopback the page answers
  // to loopback names alone; elsewhere to the address it listens on (every address of this
  // machine when that is 0.0.0.0 or ::), this machine's host name and the allowed names.
  std::string Bind(const std::string& address, int port);
  int Port() const { return http_.Port(); }
  bool OnLoopback() const { return loopback_; }
  // Serves until Stop; returns at once when Bind failed.
  void Run();
  // From any thread; Run returns within moments.
  void Stop();
  // One request handled as the connections hand it over (head first, then the body within
  // the route's limit), with no socket: for the fuzzer and for tools in the same process.
  HttpResponse Handle(HttpRequest request);
  JobStatus Job() const { return jobs_.Status(); }
  void CancelJob() { jobs_.Cancel(); }
  // The folders of files kept for the page (uploads, the clips' links), removed when the
  // server goes: for a process that has to end before that.
  std::vector<std::string> TemporaryFolders() const;
  // The JSON API's routes in the server's own order (a path taking GET and POST twice): for
  // the fuzzer and its seeds.
  static std::vector<RouteName> RouteList();

 private:
  struct Route {
    const char* path;
    const char* method;
    RouteBody body;
    HttpResponse (*answer)(PreviewServer& server, const HttpRequest& request);
  };
  static std::span<const Route> Routes();
  static const Route* FindRoute(const HttpRequest& request);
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
  // The finished track put in the setup, or dropped; it asks before it replaces keys.
  HttpResponse ApplyTrack(const HttpRequest& request, bool apply);
  HttpResponse RenderToFile(const HttpRequest& request);
  HttpResponse Poll();
  std::string StateJson(int64_t frame);
  std::optional<int64_t> FrameParam(const HttpRequest& request);
  std::string ClipChangeRefused();
  // "host:port" (Host) or "http://host:port" (Origin) names this server as it may be reached.
  bool NamesThisServer(const std::string& hostAndPort) const;

  Preview& preview_;
  ServerLimits limits_;
  ServerFolders folders_;
  TrackFunction track_;
  // The last tracking job's keys, until they are put in or dropped.
  struct PendingTrack {
    uint64_t job = 0;
    std::vector<TrackedKey> keys;
    bool switchOff = false;
    std::shared_ptr<media::ClipReader> clip;
  };
  std::mutex pendingMutex_;
  PendingTrack pending_;
  UploadFolder uploads_;
  bool loopback_ = true;
  std::vector<std::string> allowedNames_;      // lower case, no trailing dot
  std::vector<std::string> allowedAddresses_;  // as inet_ntop writes them
  // Held from the check that no job runs to the clip's change, and by a job's start from its
  // check of the clip to the job running: a clip never changes under a job.
  std::mutex clipChange_;
  std::atomic<int> decoding_{0};
  JobRunner jobs_;    // before http_: a job is cancelled and waited for after the connections go
  HttpService http_;  // last: its connections and workers go before the rest
};

// Loopback addresses however they are spelt: 127.0.0.0/8 (127.0.0.1, 127.1, 2130706433,
// 0x7f000001), ::1, ::ffff:127.0.0.1 (with or without brackets) and "localhost".
bool IsLoopbackAddress(const std::string& address);
// An address in one spelling ("127.0.0.1" for 2130706433, "::1" for [0::1]); empty for a name.
std::string CanonicalAddress(const std::string& address);

}  // namespace kvhost::serve
