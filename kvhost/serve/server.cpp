// Routes of the web preview. Every answer from /api is JSON or a PNG; every error is JSON with
// one "error" line, which the page shows as it stands.
#include "kvhost/serve/server.h"

#include <nlohmann/json.hpp>

#include "kvhost/serve/embedded_assets.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpResponse JsonResponse(std::string body, int status = 200) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse ErrorResponse(int status, const std::string& line) {
  return JsonResponse(Dump(json{{"error", line}}), status);
}

std::optional<HttpResponse> AssetResponse(std::string_view name) {
  const EmbeddedAsset* asset = FindAsset(name);
  if (asset == nullptr) return std::nullopt;
  return HttpResponse{200,
                      std::string(asset->contentType),
                      std::string(reinterpret_cast<const char*>(asset->data), asset->size),
                      {}};
}

// The file part of /assets/NAME: letters, digits, '-' and '_', a dot and a lower-case extension.
bool IsAssetName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    const bool ok = i < dot
                        ? (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')
                        : i == dot || (ch >= 'a' && ch <= 'z');
    if (!ok) return false;
  }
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

struct ApiRoute {
  const char* path;
  const char* method;
};
constexpr ApiRoute ApiRoutes[] = {{"/api/state", "GET"},
                                  {"/api/frame", "GET"},
                                  {"/api/command", "GET"},
                                  {"/api/control", "POST"},
                                  {"/api/image", "POST"}};

// One of at most `limit` uploads being decoded; not held when all are taken.
class DecodeSlot {
 public:
  DecodeSlot(std::atomic<int>& taken, int limit) : taken_(taken) {
    held_ = taken_.fetch_add(1) < limit;
    if (!held_) taken_.fetch_sub(1);
  }
  ~DecodeSlot() {
    if (held_) taken_.fetch_sub(1);
  }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<int>& taken_;
  bool held_ = false;
};

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  return address.rfind("127.", 0) == 0 &&
         address.find_first_not_of("0123456789.") == std::string::npos;
}

PreviewServer::PreviewServer(Preview& preview, ServerLimits limits)
    : preview_(preview), limits_(limits), http_(*this, limits.http) {}

PreviewServer::~PreviewServer() { Stop(); }

std::string PreviewServer::Bind(const std::string& address, int port) {
  loopback_ = IsLoopbackAddress(address);
  return http_.Bind(address, port);
}

void PreviewServer::Run() { http_.Run(); }

void PreviewServer::Stop() { http_.Stop(); }

HttpResponse PreviewServer::Refuse(int status, const std::string& line) {
  return ErrorResponse(status, line);
}

void PreviewServer::Decorate(HttpResponse& response) {
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; img-src 'self' blob: data:; "
                                "style-src 'self'; frame-ancestors 'none'");
}

HttpRoutes::Admission PreviewServer::Admit(const HttpRequest& head) {
  Admission admission;
  auto answer = [&](HttpResponse response) {
    admission.answer = std::move(response);
    return admission;
  };
  // A page elsewhere must not drive the host: a rebound DNS name or a foreign Origin is refused.
  if (loopback_ && !HostHeaderIsLoopback(head.Header("host"), Port()))
    return answer(ErrorResponse(403, "this preview answers only to its loopback address"));
  if (head.method != "GET" && head.Has("origin") &&
      head.Header("origin") != "http://" + head.Header("host"))
    return answer(ErrorResponse(403, "requests from another site are refused"));

  if (head.path == "/" || head.path.rfind("/assets/", 0) == 0) {
    if (head.method != "GET")
      return answer(ErrorResponse(405, "the page's files are read with GET"));
    const std::string_view name =
        head.path == "/" ? "index.html" : std::string_view(head.path).substr(8);
    std::optional<HttpResponse> asset = IsAssetName(name) ? AssetResponse(name) : std::nullopt;
    return answer(asset ? std::move(*asset) : ErrorResponse(404, "no such asset"));
  }
  for (const ApiRoute& route : ApiRoutes) {
    if (head.path != route.path) continue;
    if (head.method != route.method)
      return answer(ErrorResponse(405, head.path + " takes " + route.method));
    if (head.path == "/api/control") {
      admission.maxBody = limits_.maxControlBody;
      admission.bodyTooLarge =
          "a control change is at most " + std::to_string(limits_.maxControlBody) + " bytes";
    } else if (head.path == "/api/image") {
      admission.maxBody = limits_.upload.maxBytes;
      admission.bodyTooLarge =
          "the file is too large: the preview takes images of " + DecodeLimitsText(limits_.upload);
    } else {
      admission.bodyTooLarge = head.path + " takes no request body";
    }
    return admission;
  }
  return answer(ErrorResponse(404, "no such page"));
}

HttpResponse PreviewServer::Respond(HttpRequest request) {
  if (request.path == "/api/state") return JsonResponse(StateJson());
  if (request.path == "/api/frame") return Frame(request);
  if (request.path == "/api/control") return Control(request);
  if (request.path == "/api/image") return Upload(request);
  if (request.path == "/api/command")
    return JsonResponse(Dump(json{{"command", preview_.CommandLine()}}));
  return ErrorResponse(404, "no such page");
}

std::string PreviewServer::StateJson() {
  json state = json::parse(preview_.StateJson());
  state["limits"] = {{"uploadBytes", limits_.upload.maxBytes},
                     {"uploadPixels", limits_.upload.maxPixels},
                     {"uploadSide", limits_.upload.maxSide},
                     {"uploadText", DecodeLimitsText(limits_.upload)}};
  return Dump(state);
}

HttpResponse PreviewServer::Control(const HttpRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
      !body.contains("value") || !body["value"].is_string())
    return ErrorResponse(400, "expected {\"name\": text, \"value\": text}");
  if (std::string e =
          preview_.Set(body["name"].get<std::string>(), body["value"].get<std::string>());
      !e.empty())
    return ErrorResponse(422, e);
  return JsonResponse(StateJson());
}

HttpResponse PreviewServer::Frame(const HttpRequest& request) {
  int32_t scale = 1;
  if (auto text = request.Param("scale")) {
    if (*text == "1" || *text == "2" || *text == "4" || *text == "8")
      scale = std::stoi(*text);
    else
      return ErrorResponse(400, "scale must be 1, 2, 4 or 8");
  }
  const std::string view = request.Param("view").value_or("after");
  if (view != "after" && view != "before")
    return ErrorResponse(400, "view must be before or after");
  EncodedFrame frame;
  if (std::string e = preview_.Render(scale, view == "before", frame); !e.empty())
    return ErrorResponse(500, e);
  HttpResponse response{
      200,
      "image/png",
      std::string(reinterpret_cast<const char*>(frame.png.data()), frame.png.size()),
      {{"X-Frame-Width", std::to_string(frame.width)},
       {"X-Frame-Height", std::to_string(frame.height)},
       {"X-Origin-X", std::to_string(frame.originX)},
       {"X-Origin-Y", std::to_string(frame.originY)},
       {"X-Scale", std::to_string(frame.scale)}}};
  if (request.Param("download"))
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"vizorel.png\"");
  return response;
}

HttpResponse PreviewServer::Upload(const HttpRequest& request) {
  // However many uploads the workers take, their decodes cannot multiply the memory.
  const DecodeSlot slot(decoding_, limits_.maxDecodes);
  if (!slot.Held()) {
    HttpResponse busy = ErrorResponse(503, "the preview is busy decoding other images; try again");
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  }
  tool::Image image;
  if (std::string e = DecodeImage(request.body, limits_.upload, image); !e.empty())
    return ErrorResponse(400, e);
  // The name is only shown; it never reaches the file system, and the command line gets a
  // placeholder in its place, since the upload has no path the user could run it on.
  std::string name = PercentDecode(request.Header("x-file-name"));
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name.size() > 200) name = "upload";
  std::string placeholder = "PATH/TO/" + name;
  preview_.SetImage(std::move(image), std::move(name), std::move(placeholder));
  return JsonResponse(StateJson());
}

}  // namespace kvhost::serve
