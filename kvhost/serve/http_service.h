// The preview's HTTP/1.1 connections: accepting, reading requests under limits and deadlines,
// handing them to the routes, writing the answers, and stopping at once. Knows no route; the
// routes know nothing of sockets. Every byte a client sends is counted as it arrives, so no
// client can make the server hold more than the limits say, or hold a place the page needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvhost::serve {

struct HttpLimits {
  size_t maxHeaderBytes = 32 << 10;  // request line and header fields together
  size_t maxHeaderFields = 100;
  // Request bodies buffered at once across all connections; a request that would pass it waits
  // for nobody: it is answered 503 at once.
  size_t maxBufferedBodies = size_t{160} << 20;
  size_t maxConnections =
      128;  // past it the longest-waiting client that is not being answered goes
  std::chrono::milliseconds idleTimeout{10000};     // a kept-alive connection with no new request
  std::chrono::milliseconds requestTimeout{30000};  // first byte of a request to its last
  std::chrono::milliseconds writeTimeout{30000};    // an answer taken by the client
  int workers = 2;  // threads that run the routes, so a render never holds up the sockets
};

// A request as the routes see it: header names in lower case, the target split at '?'.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set once the client has closed its connection while waiting for the answer, which nobody
  // will read then: a route may stop working on it.
  std::shared_ptr<const std::atomic<bool>> gone;

  bool Abandoned() const { return gone && gone->load(); }
  bool Has(std::string_view name) const;
  // The first field of that name, or empty.
  std::string Header(std::string_view name) const;
  // The first query parameter of that name, percent-decoded.
  std::optional<std::string> Param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// "%2F" -> "/"; '+' stays '+'. A malformed escape is kept as it stands.
std::string PercentDecode(std::string_view text);

class HttpRoutes {
 public:
  struct Admission {
    // Set: the answer, from the head alone (refusals, embedded files). The body is not read.
    std::optional<HttpResponse> answer;
    size_t maxBody = 0;
    std::string bodyTooLarge;  // the error line when the body passes maxBody
  };
  virtual ~HttpRoutes() = default;
  // On the connection thread as soon as the head has arrived; must be quick.
  virtual Admission Admit(const HttpRequest& head) = 0;
  // On a worker thread, with the whole body.
  virtual HttpResponse Respond(HttpRequest request) = 0;
  // The service's own refusals (bad request, limits), in the routes' format.
  virtual HttpResponse Refuse(int status, const std::string& line) = 0;
  // Fields every answer carries.
  virtual void Decorate(HttpResponse& response) = 0;
};

class HttpService {
 public:
  HttpService(HttpRoutes& routes, HttpLimits limits);
  ~HttpService();  // waits for a route still running; the caller stops and joins Run first
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Port 0 takes any free port. Empty on success, else one line naming the address and port.
  std::string Bind(const std::string& address, int port);
  int Port() const;
  // What Bind listens on, as the system took the address (however it was spelt).
  std::string BoundAddress() const;
  bool BoundToLoopback() const;  // 127.0.0.0/8, ::1, or ::ffff:127.x.y.z
  bool BoundToAny() const;       // 0.0.0.0 or ::
  // Serves on the calling thread until Stop; returns at once when Bind failed or after Stop.
  void Run();
  // From any thread: Run returns within moments, whatever the clients are doing.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvhost::serve
