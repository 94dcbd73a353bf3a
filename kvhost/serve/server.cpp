// Routes of the web preview. Every answer from /api is JSON or a PNG; every error is JSON with
// one "error" line, which the page shows as it stands.
#include "kvhost/serve/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "kvhost/serve/embedded_assets.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;

void SendError(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content(json{{"error", line}}.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

void SendJson(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

bool SendAsset(std::string_view name, httplib::Response& res) {
  const EmbeddedAsset* asset = FindAsset(name);
  if (asset == nullptr) return false;
  res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                  std::string(asset->contentType).c_str());
  return true;
}

// "host:port" as a browser sends it for an address we answer on.
bool HostHeaderIsLoopback(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix))
    return false;
  return IsLoopbackAddress(host.substr(0, host.size() - suffix.size()));
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  return address.rfind("127.", 0) == 0 &&
         address.find_first_not_of("0123456789.") == std::string::npos;
}

PreviewServer::PreviewServer(Preview& preview, ServerLimits limits)
    : preview_(preview), limits_(limits), server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(limits_.upload.maxBytes + 1);
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  Routes();
}

PreviewServer::~PreviewServer() { Stop(); }

std::string PreviewServer::Bind(const std::string& address, int port) {
  address_ = address;
  loopback_ = IsLoopbackAddress(address);
  const std::string bindAddress = address == "localhost" ? "127.0.0.1" : address;
  if (port == 0) {
    port_ = server_->bind_to_any_port(bindAddress);
    if (port_ < 0) return "cannot listen on " + address + " (any port)";
  } else {
    if (!server_->bind_to_port(bindAddress, port))
      return "cannot listen on " + address + ":" + std::to_string(port) +
             " (in use, or not an address of this machine)";
    port_ = port;
  }
  return {};
}

void PreviewServer::Run() {
  if (port_ > 0) server_->listen_after_bind();
}

void PreviewServer::Stop() {
  if (server_) server_->stop();
}

void PreviewServer::Routes() {
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A page elsewhere must not drive the host: a rebound DNS name or a foreign Origin is refused.
    if (loopback_ && !HostHeaderIsLoopback(req.get_header_value("Host"), port_)) {
      SendError(res, 403, "this preview answers only to its loopback address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + req.get_header_value("Host")) {
        SendError(res, 403, "requests from another site are refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; "
                   "frame-ancestors 'none'");
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      SendError(res, 413, "the request is too large");
    else if (res.status == 404)
      SendError(res, 404, "no such page");
    else
      SendError(res, res.status, "request failed (HTTP " + std::to_string(res.status) + ")");
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) { SendAsset("index.html", res); });
  s.Get(R"(/assets/([A-Za-z0-9_-]+\.[a-z]+))",
        [](const httplib::Request& req, httplib::Response& res) {
          if (!SendAsset(req.matches[1].str(), res)) SendError(res, 404, "no such asset");
        });

  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, preview_.StateJson());
  });

  s.Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > limits_.maxControlBody)
      return SendError(
          res, 413,
          "a control change is at most " + std::to_string(limits_.maxControlBody) + " bytes");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("value") || !body["value"].is_string())
      return SendError(res, 400, "expected {\"name\": text, \"value\": text}");
    if (std::string e =
            preview_.Set(body["name"].get<std::string>(), body["value"].get<std::string>());
        !e.empty())
      return SendError(res, 422, e);
    SendJson(res, preview_.StateJson());
  });

  s.Get("/api/frame", [this](const httplib::Request& req, httplib::Response& res) {
    int32_t scale = 1;
    if (req.has_param("scale")) {
      const std::string text = req.get_param_value("scale");
      if (text == "1" || text == "2" || text == "4" || text == "8")
        scale = std::stoi(text);
      else
        return SendError(res, 400, "scale must be 1, 2, 4 or 8");
    }
    const std::string view = req.has_param("view") ? req.get_param_value("view") : "after";
    if (view != "after" && view != "before")
      return SendError(res, 400, "view must be before or after");
    EncodedFrame frame;
    if (std::string e = preview_.Render(scale, view == "before", frame); !e.empty())
      return SendError(res, 500, e);
    res.set_header("X-Frame-Width", std::to_string(frame.width));
    res.set_header("X-Frame-Height", std::to_string(frame.height));
    res.set_header("X-Origin-X", std::to_string(frame.originX));
    res.set_header("X-Origin-Y", std::to_string(frame.originY));
    res.set_header("X-Scale", std::to_string(frame.scale));
    if (req.has_param("download"))
      res.set_header("Content-Disposition", "attachment; filename=\"vizorel.png\"");
    res.set_content(reinterpret_cast<const char*>(frame.png.data()), frame.png.size(), "image/png");
  });

  s.Post("/api/image", [this](const httplib::Request& req, httplib::Response& res) {
    tool::Image image;
    if (std::string e = DecodeImage(req.body, limits_.upload, image); !e.empty())
      return SendError(res, req.body.size() > limits_.upload.maxBytes ? 413 : 400, e);
    // The name is only shown and put in the command line; it never reaches the file system.
    std::string name = httplib::detail::decode_url(req.get_header_value("X-File-Name"), false);
    if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
      name.erase(0, slash + 1);
    if (name.empty() || name.size() > 200) name = "upload";
    preview_.SetImage(std::move(image), std::move(name));
    SendJson(res, preview_.StateJson());
  });

  s.Get("/api/command", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, json{{"command", preview_.CommandLine()}}.dump(-1, ' ', false,
                                                                 json::error_handler_t::replace));
  });
}

}  // namespace kvhost::serve
