// Connections on one I/O thread (Boost.Asio), requests parsed by Boost.Beast with the header and
// body limits enforced byte by byte, routes run on a small worker pool. Every connection has one
// deadline at a time: idle, request, write or linger. When the connection cap is reached, the
// connection that has waited longest in any phase but "being answered" is closed to make room,
// so slow or idle clients never lock out the page, whose requests are short.
#include "kvhost/serve/http_service.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>
#include <unordered_set>

#include "kvhost/core/text.h"

namespace kvhost::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A drained connection is closed after this long even if the client keeps sending.
constexpr std::chrono::milliseconds LingerTime{1000};
constexpr std::string_view ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool HttpRequest::Has(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return true;
  return false;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

std::optional<std::string> HttpRequest::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

class Connection;

struct HttpService::Impl {
  Impl(HttpRoutes& r, HttpLimits l)
      : routes(r), limits(l), acceptor(io), retry(io), workers(std::max(1, l.workers)) {}

  void Accept();
  bool MakeRoom();

  HttpRoutes& routes;
  HttpLimits limits;
  // Touched on the I/O thread only. Declared before the io_context, whose handlers own the
  // connections, so that the connections leave this set before it goes.
  std::unordered_set<Connection*> connections;
  size_t open = 0;
  size_t bufferedBodies = 0;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::thread_pool workers;
  int port = 0;
  bool bound = false;
  asio::ip::address address;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Idle, Reading, Answering, Writing, Closing };

  Connection(HttpService::Impl& service, tcp::socket socket)
      : s_(service), socket_(std::move(socket)), timer_(service.io) {
    s_.connections.insert(this);
    ++s_.open;
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  ~Connection() {
    ReleaseBody();
    if (!closed_) --s_.open;
    s_.connections.erase(this);
  }

  void Start() { WaitForRequest(); }
  void Close() {
    Disarm();
    error_code ignored;
    socket_.close(ignored);
    if (!closed_) --s_.open;
    closed_ = true;
    phase_ = Phase::Closing;
  }
  bool Closed() const { return closed_; }
  Phase CurrentPhase() const { return phase_; }
  Clock::time_point Since() const { return since_; }

 private:
  void Enter(Phase phase) {
    phase_ = phase;
    since_ = Clock::now();
  }

  void Arm(std::chrono::milliseconds after) {
    ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation = generation_](error_code ec) {
      if (!ec && generation == self->generation_) self->Close();
    });
  }
  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  void WaitForRequest() {
    Enter(Phase::Idle);
    parser_.reset();
    if (buffer_.size() > 0) return ReadHead();  // the client sent its next request already
    Arm(s_.limits.idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->ReadHead();
    });
  }

  void ReadHead() {
    Enter(Phase::Reading);
    Arm(s_.limits.requestTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(s_.limits.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    // The real limit depends on the route, known only once the head is in.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (self->closed_) return;
                              self->OnHead(ec);
                            });
  }

  void OnHead(error_code ec) {
    if (ec == http::error::header_limit)
      return Refuse(431, "the request's header is larger than " +
                             std::to_string(s_.limits.maxHeaderBytes) + " bytes");
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      return Close();
    if (ec) return Refuse(400, "malformed request: " + ec.message());

    const auto& head = parser_->get();
    request_ = HttpRequest();
    request_.method = std::string(View(head.method_string()));
    const std::string_view target = View(head.target());
    const size_t question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request_.query = std::string(target.substr(question + 1));
    for (const auto& field : head) {
      if (request_.headers.size() == s_.limits.maxHeaderFields)
        return Refuse(431, "the request has more than " +
                               std::to_string(s_.limits.maxHeaderFields) + " header fields");
      request_.headers.emplace_back(AsciiLower(View(field.name_string())),
                                    std::string(View(field.value())));
    }

    const bool hasBody =
        parser_->content_length() ? *parser_->content_length() > 0 : parser_->chunked();
    const std::string encoding = AsciiLower(Trim(request_.Header("content-encoding")));
    if (hasBody && !encoding.empty() && encoding != "identity")
      return Refuse(415, "compressed request bodies are not accepted (Content-Encoding: " +
                             request_.Header("content-encoding") + ")");
    if (request_.Has("transfer-encoding") &&
        AsciiLower(Trim(request_.Header("transfer-encoding"))) != "chunked")
      return Refuse(415, "only the chunked transfer coding is accepted (Transfer-Encoding: " +
                             request_.Header("transfer-encoding") + ")");

    HttpRoutes::Admission admission;
    try {
      admission = s_.routes.Admit(request_);
    } catch (const std::exception& e) {
      return Refuse(500, e.what());
    }
    if (admission.answer)
      return Answer(std::move(*admission.answer), hasBody || !parser_->keep_alive());
    if (!hasBody) return Dispatch();

    const auto announced = parser_->content_length();
    if (announced && *announced > admission.maxBody) return Refuse(413, admission.bodyTooLarge);
    const size_t need = announced ? static_cast<size_t>(*announced) : admission.maxBody;
    if (s_.bufferedBodies + need > s_.limits.maxBufferedBodies)
      return Refuse(503, "the preview is busy receiving other requests; try again in a moment");
    reserved_ = need;
    s_.bufferedBodies += need;
    bodyTooLarge_ = std::move(admission.bodyTooLarge);
    parser_->body_limit(admission.maxBody);
    // Address space only: pages are taken as the bytes arrive, and never copied on growth.
    if (!announced) parser_->get().body().reserve(need);

    if (AsciiLower(Trim(request_.Header("expect"))) == "100-continue") {
      asio::async_write(socket_, asio::buffer(ContinueLine.data(), ContinueLine.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
          if (self->closed_) return;
          if (ec == http::error::body_limit) return self->Refuse(413, self->bodyTooLarge_);
          if (ec == http::error::end_of_stream || ec == asio::error::eof ||
              ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return self->Close();
          if (ec) return self->Refuse(400, "malformed request body: " + ec.message());
          self->request_.body = std::move(self->parser_->get().body());
          self->Dispatch();
        });
  }

  void Dispatch() {
    Enter(Phase::Answering);
    Disarm();
    keepAlive_ = parser_->keep_alive();
    gone_ = std::make_shared<std::atomic<bool>>(false);
    request_.gone = gone_;
    WatchWhileAnswering();
    asio::post(s_.workers, [self = shared_from_this(), request = std::move(request_)]() mutable {
      // A client that left while its request waited for a worker is not answered; the
      // connection still ends on the I/O thread.
      if (request.Abandoned()) {
        asio::io_context& io = self->s_.io;
        asio::post(io, [self = std::move(self)] {});
        return;
      }
      HttpResponse response;
      try {
        response = self->s_.routes.Respond(std::move(request));
      } catch (const std::bad_alloc&) {
        response = self->s_.routes.Refuse(503, "out of memory while answering the request");
      } catch (const std::exception& e) {
        response = self->s_.routes.Refuse(500, e.what());
      } catch (...) {
        response = self->s_.routes.Refuse(500, "the request failed");
      }
      request = HttpRequest();  // the body's memory goes back before the answer is queued
      // The connection goes with the answer, so that it ends on the I/O thread, never here.
      asio::io_context& io = self->s_.io;
      asio::post(io, [self = std::move(self), response = std::move(response)]() mutable {
        if (self->closed_) return;
        self->Answer(std::move(response), !self->keepAlive_);
      });
    });
  }

  // A client that closes its connection before its answer (a page that cancelled the request)
  // is noticed at once, so the routes can drop the work. Bytes that arrive instead are the next
  // request, read once this one is answered.
  void WatchWhileAnswering() {
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), gone = gone_](error_code ec) {
          if (self->closed_ || gone != self->gone_ || self->phase_ != Phase::Answering) return;
          error_code ignored;
          if (!ec && self->socket_.available(ignored) > 0) return;
          gone->store(true);
          self->Close();
        });
  }

  // The request cannot go on: answer it, then close without reading the rest.
  void Refuse(int status, const std::string& line) { Answer(s_.routes.Refuse(status, line), true); }

  void Answer(HttpResponse response, bool close) {
    ReleaseBody();
    s_.routes.Decorate(response);
    Enter(Phase::Writing);
    Arm(s_.limits.writeTimeout);
    out_ = {};
    out_.version(11);
    out_.result(static_cast<unsigned>(response.status));
    if (!response.contentType.empty()) out_.set(http::field::content_type, response.contentType);
    for (const auto& [name, value] : response.headers) out_.set(name, value);
    out_.body() = std::move(response.body);
    out_.keep_alive(!close);
    out_.prepare_payload();
    closeAfter_ = close;
    http::async_write(socket_, out_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      self->out_ = {};
      if (ec) return self->Close();
      if (self->closeAfter_) return self->Linger();
      self->WaitForRequest();
    });
  }

  // Closing at once with unread bytes would reset the connection and could lose the answer just
  // sent; the rest is read and thrown away for a moment first.
  void Linger() {
    Enter(Phase::Closing);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(LingerTime);
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (!drain_) drain_ = std::make_unique<char[]>(DrainSize);
    Drain();
  }
  void Drain() {
    socket_.async_read_some(asio::buffer(drain_.get(), DrainSize),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void ReleaseBody() {
    s_.bufferedBodies -= reserved_;
    reserved_ = 0;
  }

  static constexpr size_t DrainSize = 16 << 10;

  HttpService::Impl& s_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  Phase phase_ = Phase::Idle;
  Clock::time_point since_ = Clock::now();
  bool closed_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  std::shared_ptr<std::atomic<bool>> gone_;  // of the request being answered
  size_t reserved_ = 0;
  std::string bodyTooLarge_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  http::response<http::string_body> out_;
  std::unique_ptr<char[]> drain_;
};

void HttpService::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: free one and try again shortly.
      MakeRoom();
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code e) {
        if (!e) Accept();
      });
      return;
    }
    if (open >= limits.maxConnections && !MakeRoom()) {
      error_code ignored;
      socket.close(ignored);  // every place is being answered right now
    } else {
      std::make_shared<Connection>(*this, std::move(socket))->Start();
    }
    Accept();
  });
}

bool HttpService::Impl::MakeRoom() {
  // Draining connections go first, then whichever has been in its phase longest.
  auto rank = [](const Connection* c) {
    return std::pair(c->CurrentPhase() != Connection::Phase::Closing, c->Since());
  };
  Connection* oldest = nullptr;
  for (Connection* c : connections) {
    if (c->Closed() || c->CurrentPhase() == Connection::Phase::Answering) continue;
    if (oldest == nullptr || rank(c) < rank(oldest)) oldest = c;
  }
  if (oldest == nullptr) return false;
  oldest->Close();
  return true;
}

HttpService::HttpService(HttpRoutes& routes, HttpLimits limits)
    : impl_(std::make_unique<Impl>(routes, limits)) {}

HttpService::~HttpService() {
  // Routes still queued are dropped; the one running is waited for (it holds the Preview).
  impl_->workers.stop();
  impl_->workers.join();
}

std::string HttpService::Bind(const std::string& address, int port) {
  Impl& s = *impl_;
  const std::string shown =
      (address.find(':') != std::string::npos && address.front() != '[' ? "[" + address + "]"
                                                                        : address) +
      (port == 0 ? std::string(" (any port)") : ":" + std::to_string(port));
  std::string host = address == "localhost" ? "127.0.0.1" : address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(s.io);
    auto found = resolver.resolve(host, "", tcp::resolver::passive, ec);
    if (ec || found.empty())
      return "cannot listen on " + shown + ": not an address of this machine";
    ip = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) return "cannot listen on " + shown + ": " + ec.message();
  // Lets a restarted server take its port while old connections wind down. On Linux it never
  // lets a second socket listen on a port in use (that would take SO_REUSEPORT, never set).
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use)
    return "cannot listen on " + shown + ": the port is in use (another kvhost serve?)";
  if (ec == boost::system::errc::address_not_available)
    return "cannot listen on " + shown + ": not an address of this machine";
  if (ec == asio::error::access_denied) return "cannot listen on " + shown + ": permission denied";
  if (ec) return "cannot listen on " + shown + ": " + ec.message();
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + shown + ": " + ec.message();
  s.port = s.acceptor.local_endpoint().port();
  s.address = s.acceptor.local_endpoint().address();
  s.bound = true;
  return {};
}

int HttpService::Port() const { return impl_->port; }

std::string HttpService::BoundAddress() const { return impl_->address.to_string(); }

bool HttpService::BoundToLoopback() const {
  const asio::ip::address& a = impl_->address;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

bool HttpService::BoundToAny() const { return impl_->address.is_unspecified(); }

void HttpService::Run() {
  Impl& s = *impl_;
  if (!s.bound) return;
  s.Accept();
  for (;;) {
    try {
      s.io.run();
      return;
    } catch (const std::exception&) {
      // A handler ran out of memory; its connection is gone, the others go on.
    }
  }
}

void HttpService::Stop() { impl_->io.stop(); }

}  // namespace kvhost::serve
