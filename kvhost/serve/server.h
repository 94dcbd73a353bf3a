// The web preview's HTTP side: the embedded page, and a small JSON API over one Preview.
// Requests never name files: assets come from the embedded table, images arrive as bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "kvhost/serve/http_service.h"
#include "kvhost/serve/image_codec.h"
#include "kvhost/serve/preview.h"

namespace kvhost::serve {

struct ServerLimits {
  DecodeLimits upload;
  size_t maxControlBody = 4096;
  HttpLimits http;
  // Uploads decoded at once, each within the reading budget of `upload.maxPixels`
  // (tool/image_io.h); one more meanwhile is answered 503.
  int maxDecodes = 2;
};

class PreviewServer : private HttpRoutes {
 public:
  PreviewServer(Preview& preview, ServerLimits limits = {});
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
  HttpResponse Upload(const HttpRequest& request);
  std::string StateJson();

  Preview& preview_;
  ServerLimits limits_;
  bool loopback_ = true;
  std::atomic<int> decoding_{0};
  HttpService http_;  // last: its connections and workers go before the rest
};

// Loopback addresses: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

}  // namespace kvhost::serve
