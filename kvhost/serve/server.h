// The web preview's HTTP side: the embedded page, and a small JSON API over one Preview.
// Requests never name files: assets come from the embedded table, images arrive as bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "kvhost/serve/image_codec.h"
#include "kvhost/serve/preview.h"

namespace httplib {
class Server;
}

namespace kvhost::serve {

struct ServerLimits {
  DecodeLimits upload;
  size_t maxControlBody = 4096;
  // Uploads read and decoded at once; more get 503. Each holds at most the reading budget of
  // `upload.maxPixels` (tool/image_io.h) besides its body.
  int maxDecodes = 2;
};

class PreviewServer {
 public:
  PreviewServer(Preview& preview, ServerLimits limits = {});
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Port 0 takes any free port. Empty on success, else one line.
  std::string Bind(const std::string& address, int port);
  int Port() const { return port_; }
  // Serves until Stop; returns at once when Bind failed.
  void Run();
  void Stop();

 private:
  void Routes();

  Preview& preview_;
  ServerLimits limits_;
  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  bool loopback_ = true;
  int port_ = 0;
  std::atomic<int> decoding_{0};
};

// Loopback addresses: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

}  // namespace kvhost::serve
