// A small blocking HTTP/1.1 client over plain sockets for the server tests: one connection per
// request, every wait bounded, so a server that hangs fails the test instead of stalling it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvhost::serve::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const;
};

// A connected socket, closed when it goes. Waits for at most `timeoutMs` per read or write.
class Socket {
 public:
  explicit Socket(int port, int timeoutMs = 5000);
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // False once the server has closed or reset the connection.
  bool Send(const std::string& bytes);
  // True when an answer (or the end of the connection) is waiting to be read.
  bool Readable();
  // One answer; nullopt when the connection ended first or the wait ran out.
  std::optional<Reply> Read();
  // True when the server closed the connection (end of stream or reset) within the wait.
  bool ClosedByServer();
  // Sends nothing more (the end of the stream, as a client that leaves), still reading.
  void EndSending();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Requests from 127.0.0.1 with Host 127.0.0.1:PORT unless `fields` names another.
std::optional<Reply> Request(int port, const std::string& method, const std::string& target,
                             const std::string& body = {}, const Fields& fields = {});
inline std::optional<Reply> Get(int port, const std::string& target, const Fields& fields = {}) {
  return Request(port, "GET", target, {}, fields);
}
inline std::optional<Reply> Post(int port, const std::string& target, const std::string& body,
                                 const Fields& fields = {}) {
  return Request(port, "POST", target, body, fields);
}

}  // namespace kvhost::serve::testing
