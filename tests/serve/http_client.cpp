// The tests' HTTP client: enough HTTP/1.1 to read the server's answers (Content-Length bodies).
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kvhost::serve::testing {
namespace {

// Builds HTTP/1.1 requests by hand, sends them over a loopback socket and parses what comes back.
// Request opens a Socket, sends once and reads one Reply; tests that need finer control can use
// Socket itself. Bytes received beyond one answer stay in pending_ and are used first by the next
// Read.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// A missing field and an empty one both come back as an empty string.
std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

Socket::Socket(int port, int timeoutMs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Makes Connected false and keeps the destructor from closing the descriptor again.
    fd_ = -1;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // Leaves the old object without a descriptor, so only the new one closes it.
  other.fd_ = -1;
}

bool Socket::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Socket::Readable() {
  if (!pending_.empty()) return true;
  // A wait of 0 makes poll return at once.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::optional<Reply> Socket::Read() {
  char chunk[65536];
  auto more = [&]() {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  Reply reply;
  // Keeps the last field's line end, so the search for it in the loop below always succeeds.
  const std::string head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  const size_t firstEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, firstEnd);
  // "HTTP/1.1 200" is 12 characters, with the status at index 9.
  if (statusLine.size() < 12 || statusLine.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  reply.status = std::atoi(statusLine.c_str() + 9);
  for (size_t at = firstEnd + 2; at < head.size();) {
    const size_t lineEnd = head.find("\r\n", at);
    const std::string line = head.substr(at, lineEnd - at);
    at = lineEnd + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    reply.headers[Lower(line.substr(0, colon))] = line.substr(value);
  }
  // 100 is an interim answer; the real one follows on the same connection.
  if (reply.status == 100) return Read();
  // Without the field this is 0 and the body stays empty.
  const size_t length = std::strtoull(reply.Header("content-length").c_str(), nullptr, 10);
  while (pending_.size() < length)
    if (!more()) return std::nullopt;
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return reply;
}

bool Socket::ClosedByServer() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A wait that ran out also gives a negative result, but with another errno, so it counts as
    // still open.
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

void Socket::EndSending() { ::shutdown(fd_, SHUT_WR); }

std::optional<Reply> Request(int port, const std::string& method, const std::string& target,
                             const std::string& body, const Fields& fields) {
  Socket socket(port);
  if (!socket.Connected()) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, value] : fields) {
    request += name + ": " + value + "\r\n";
    host = host || Lower(name) == "host";
  }
  if (!host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST with an empty body still states its length, 0.
  if (method != "GET" || !body.empty())
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  // A refused request may be answered before its body is sent in full.
  socket.Send(request + body);
  return socket.Read();
}

}  // namespace kvhost::serve::testing
