// Routes of the web preview. Every answer from /api is JSON or a PNG; every error is JSON with
// one "error" line, which the page shows as it stands.
#include "kvhost/serve/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"
#include "kvhost/jobs/render_job.h"
#include "kvhost/serve/embedded_assets.h"
#include "kvhost/track/track_keys.h"

namespace kvhost::serve {
namespace {

using nlohmann::json;

// Invalid UTF-8, such as a file name in another encoding, comes out as the replacement character.
// With the library's default handler, dump would throw on it and the answer would be lost.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Takes JSON that is already serialised, so a json value goes through Dump first. Preview's own
// texts are passed in as they are.
HttpResponse JsonResponse(std::string body, int status = 200) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}

// The line becomes a JSON string, so quotes, backslashes and line breaks from an error text are
// escaped by Dump and need no care at the call.
HttpResponse ErrorResponse(int status, const std::string& line) {
  return JsonResponse(Dump(json{{"error", line}}), status);
}

// None stands for an unknown name, which Admit turns into a 404. The bytes are copied with their
// stored size, so binary assets with zero bytes in them survive.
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
  // The first dot splits the name. "index.html" has it at 5 and passes; ".html" (dot at 0),
  // "index" (no dot) and "index." (nothing after it) fail here.
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    // Before the dot the wider set of characters holds, after it just a to z. A second dot is
    // therefore refused, as in "app.min.js", and so is a slash on either side.
    const bool ok = i < dot
                        ? (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')
                        : i == dot || (ch >= 'a' && ch <= 'z');
    if (!ok) return false;
  }
  return true;
}

// "host:port", "[v6]:port" or "host" (port 80) into its parts; false when malformed.
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  // Holds what follows the host, with its colon: "[::1]:8080" gives host "::1" and rest ":8080",
  // while "localhost" leaves rest empty and so means port 80.
  std::string rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    // Without a colon, find gives npos and substr(0, npos) is the whole text. With several, the
    // last one splits: "::1" gives host ":", which still holds a colon and is refused below.
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : text.substr(colon);
    if (host.find(':') != std::string::npos) return false;  // a v6 address needs brackets
  }
  if (host.empty()) return false;
  port = 80;
  if (rest.empty()) return true;
  // A colon and one to five digits. The length limit keeps stoi from overflowing or throwing;
  // 99999 still passes here, and the caller's comparison with the real port turns it away.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
      rest.find_first_not_of("0123456789", 1) != std::string::npos)
    return false;
  port = std::stoi(rest.substr(1));
  return true;
}

// A frame number from the page: a whole number from 0.
std::optional<int64_t> FrameNumber(const std::string& text) {
  int64_t frame = 0;
  // Nine digits at most, so an accepted number is no larger than 999999999 and also fits in 32
  // bits. Testing the text for a minus sign covers "-0" too, which a test of the value would let
  // through.
  if (text.size() > 9 || !ParseWhole(text, frame) || text.front() == '-') return std::nullopt;
  return frame;
}

// Gives none both for a missing field and for a bad one. A caller that must tell the two apart
// asks body.contains first, as Control does with "frame".
std::optional<int64_t> FrameField(const json& body, const char* field) {
  if (!body.contains(field)) return std::nullopt;
  const json& v = body[field];
  // A fraction is refused, and so is 3.0, which JSON holds as a float. An unsigned number too
  // large for int64_t turns negative when read as one and falls to the test below 0.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > media::MaxFrameNumber)
    return std::nullopt;
  return v.get<int64_t>();
}

// "X,Y,WIDTH,HEIGHT" of a part of a frame, as the page asks for one.
std::optional<FrameRegion> RegionParam(const std::string& text) {
  int32_t v[4] = {};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The first three numbers end at a comma, the last at the end of the text. In "10,20,300,200"
    // the ends are 2, 5, 9 and 13. A fifth number would stay inside the last piece, together with
    // its comma.
    const size_t end = i < 3 ? text.find(',', at) : text.size();
    if (end == std::string::npos) return std::nullopt;
    const std::optional<int64_t> n = FrameNumber(text.substr(at, end - at));
    // The limit is tested before the cast to 32 bits below.
    if (!n || *n > kv::MaxLayerSide) return std::nullopt;
    v[i] = static_cast<int32_t>(*n);
    at = end + 1;
  }
  // The corner may be 0, but an empty region has nothing to encode. Whether the region lies inside
  // the frame is not known here; Preview::Render cuts it to the frame.
  if (v[2] < 1 || v[3] < 1) return std::nullopt;
  return FrameRegion{v[0], v[1], v[2], v[3]};
}

// Id 0 is the status before there is a job, sent as null, so that the page can tell "no job" from
// one that has ended.
json StatusJson(const JobStatus& s) {
  if (s.id == 0) return nullptr;
  return {{"id", s.id},       {"kind", s.kind},       {"state", s.state},  {"done", s.done},
          {"total", s.total}, {"message", s.message}, {"detail", s.detail}};
}

// The frames a render of this clip writes, as render picks them, each one the clip holds (a
// video's ascending, as render reads them): checked against the clip's own list, so that a
// million frames of a short clip are refused at once rather than looked for on disk.
std::string JobFrames(const media::ClipInfo& info, const std::string& frames,
                      std::vector<int64_t>& numbers) {
  // Starting from the clip's own list makes an empty "frames" mean the whole clip, in the order
  // the clip gives.
  numbers = info.numbers;
  if (frames.empty()) return {};
  // The third argument is the name the error text uses for the setting, here the page's field.
  if (std::string e = media::ParseFrames(frames, numbers, "\"frames\""); !e.empty()) return e;
  // is_sorted accepts equal neighbours, so 5,5,6 passes and 6,5 does not. Stills and sequences may
  // be listed in any order.
  if (info.kind == media::MediaKind::Video && !std::is_sorted(numbers.begin(), numbers.end()))
    return "\"frames\": a video's frames are read in order; list them ascending";
  // binary_search needs ascending numbers, and the clip's list is not assumed to be so. The copy
  // is sorted, while `numbers` keeps the order that was asked for.
  std::vector<int64_t> held = info.numbers;
  std::sort(held.begin(), held.end());
  for (int64_t n : numbers)
    if (!std::binary_search(held.begin(), held.end(), n))
      return "\"frames\": frame " + std::to_string(n) + " is not in the clip (it holds " +
             (held.size() == 1 ? "frame " + std::to_string(held.front())
                               : "frames " + std::to_string(held.front()) + " to " +
                                     std::to_string(held.back())) +
             ")";
  return {};
}

// One of at most `limit` uploads being decoded; not held when all are taken.
class DecodeSlot {
 public:
  DecodeSlot(std::atomic<int>& taken, int limit) : taken_(taken) {
    // fetch_add returns the count before this upload. With a limit of 2, the first two see 0 and 1
    // and hold a slot; a third sees 2, is not held and takes its count back at once. Adding first
    // and testing after keeps two threads from both taking the last slot.
    held_ = taken_.fetch_add(1) < limit;
    if (!held_) taken_.fetch_sub(1);
  }
  ~DecodeSlot() {
    // A slot that was not held has already been given back in the constructor. Doing it again here
    // would lower the count below the uploads really decoding.
    if (held_) taken_.fetch_sub(1);
  }
  // A copy would give the same slot back twice.
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<int>& taken_;
  bool held_ = false;
};

}  // namespace

namespace {

// The address `text` spells (inet_aton's forms for IPv4: 127.1, 2130706433, 0x7f000001, octal
// parts), in brackets or not. False for a name.
bool ParseAddress(std::string text, in_addr& v4, in6_addr& v6, bool& isV6) {
  // Brackets go only as a pair with something between them. "[]" stays as it is and then fails to
  // parse.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_aton takes what follows white space as garbage to ignore; a Host field may not.
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  // A colon occurs in no IPv4 form, so it settles the family. Just the matching one of v4 and v6
  // is filled in; callers look at isV6 before reading either.
  isV6 = text.find(':') != std::string::npos;
  return isV6 ? ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 : ::inet_aton(text.c_str(), &v4) != 0;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  std::string name = AsciiLower(address);
  // "localhost." with its final dot is the same name written in full.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  bool isV6 = false;
  if (!ParseAddress(address, v4, v6, isV6)) return false;
  if (!isV6) return (ntohl(v4.s_addr) >> 24) == 127;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string CanonicalAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  bool isV6 = false;
  if (!ParseAddress(address, v4, v6, isV6)) return {};
  // The IPv6 length also has room for the longest IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  if (isV6 ? ::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr
           : ::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr)
    return {};
  return text;
}

// Sorts a host into the address list or the name list, in the same form NamesThisServer gives the
// Host field before it looks there. The name comes without a port. The lists are changed and read
// without a lock here, so names are added before requests are served.
void PreviewServer::AllowHost(const std::string& name) {
  if (std::string address = CanonicalAddress(name); !address.empty()) {
    allowedAddresses_.push_back(address);
    return;
  }
  std::string lower = AsciiLower(name);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  allowedNames_.push_back(lower);
}

// True when the Host field, or an Origin without its scheme, names this server and its port. On
// port 8080, "localhost:8080" passes, while "localhost" means port 80 and does not.
bool PreviewServer::NamesThisServer(const std::string& hostAndPort) const {
  std::string host;
  int port = 0;
  if (!SplitHostPort(hostAndPort, host, port) || port != Port()) return false;
  if (IsLoopbackAddress(host)) return true;  // reached from this machine
  // Bound to loopback, the server has no other names, so the lists are not consulted even if
  // AllowHost filled them.
  if (loopback_) return false;
  // An address is looked up just among the addresses, in canonical form; one that is not listed
  // does not go on to the names.
  if (const std::string address = CanonicalAddress(host); !address.empty())
    return std::find(allowedAddresses_.begin(), allowedAddresses_.end(), address) !=
           allowedAddresses_.end();
  // The same lower case and dropped final dot as in AllowHost; if one of the two changes, the
  // other must follow or listed names stop matching.
  std::string name = AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return std::find(allowedNames_.begin(), allowedNames_.end(), name) != allowedNames_.end();
}

// Preview cannot be copied, so the server refers to the caller's, which must outlive it. `track`
// may be empty: the state then says there is no tracking, and Track answers 501.
PreviewServer::PreviewServer(Preview& preview, ServerLimits limits, ServerFolders folders,
                             TrackFunction track)
    : preview_(preview),
      limits_(limits),
      folders_(std::move(folders)),
      track_(std::move(track)),
      http_(*this, limits.http) {}

PreviewServer::~PreviewServer() { Stop(); }

std::string PreviewServer::Bind(const std::string& address, int port) {
  // The steps below ask the socket what it was bound to, so they need a successful Bind first.
  if (std::string e = http_.Bind(address, port); !e.empty()) return e;
  // As the system took the address, however it was written.
  loopback_ = http_.BoundToLoopback();
  if (loopback_) return {};
  // The address itself, then the machine's own name: what a browser elsewhere on the network would
  // put in its Host field.
  AllowHost(http_.BoundAddress());
  char name[256] = {};
  // gethostname need not end a name it had to cut short. Passing one byte less than the zeroed
  // buffer leaves a zero at the end in that case too.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') AllowHost(name);
  // The wildcard address is not one a browser is pointed at, so the address of each network
  // interface is allowed in its place. If the list cannot be read, binding still succeeds with the
  // names added so far.
  if (http_.BoundToAny()) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface may have no address, and getifaddrs then leaves the pointer null.
        if (a->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = a->ifa_addr->sa_family;
        // inet_ntop wants the bare address, which lies at a different place in each family's
        // structure. Interfaces report other families as well, such as link-layer addresses; those
        // give null and are passed over.
        const void* at = family == AF_INET
                             ? static_cast<const void*>(
                                   &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                         : family == AF_INET6
                             ? static_cast<const void*>(
                                   &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr)
                             : nullptr;
        // inet_ntop's text is already the form CanonicalAddress produces, so it goes straight into
        // the list without AllowHost.
        if (at != nullptr && ::inet_ntop(family, at, text, sizeof text) != nullptr)
          allowedAddresses_.push_back(text);
      }
      ::freeifaddrs(list);
    }
  }
  return {};
}

void PreviewServer::Run() { http_.Run(); }

void PreviewServer::Stop() { http_.Stop(); }

// Takes a complete request through the stages in order: Admit judges the head, the body is
// measured against the limit Admit set, and Respond runs the route. Whichever of them answers, the
// response gets its headers from Decorate.
HttpResponse PreviewServer::Handle(HttpRequest request) {
  Admission admission = Admit(request);
  HttpResponse response;
  if (admission.answer)
    response = std::move(*admission.answer);
  else if (request.body.size() > admission.maxBody)
    response = Refuse(413, admission.bodyTooLarge);
  else
    response = Respond(std::move(request));
  Decorate(response);
  return response;
}

std::vector<std::string> PreviewServer::TemporaryFolders() const {
  std::vector<std::string> folders;
  // A folder without a name is left out, so a caller does not mistake an empty text for a path.
  for (std::string f : {uploads_.Folder(), folders_.media.LinksFolder()})
    if (!f.empty()) folders.push_back(std::move(f));
  return folders;
}

HttpResponse PreviewServer::Refuse(int status, const std::string& line) {
  return ErrorResponse(status, line);
}

// Adds headers to those already there, so it runs once for a response. nosniff holds the browser
// to the stated type, no-store keeps it from showing an old frame or state, and the policy limits
// the page to its own files, allows images made in the page (blob: and data:) and forbids other
// pages to frame it.
void PreviewServer::Decorate(HttpResponse& response) {
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; img-src 'self' blob: data:; "
                                "style-src 'self'; frame-ancestors 'none'");
}

// Judges a request by its head alone, so that it can be refused before its body is taken. The
// result holds either a finished answer or the largest body the route accepts and the line to
// refuse a larger one with. The Host and Origin checks come before the assets and the routes, so a
// foreign request learns nothing about either.
HttpRoutes::Admission PreviewServer::Admit(const HttpRequest& head) {
  Admission admission;
  // Stores the answer and returns the whole admission, so that a refusal below is a single return.
  auto answer = [&](HttpResponse response) {
    admission.answer = std::move(response);
    return admission;
  };
  // A page elsewhere must not drive the host: a rebound DNS name (Host) or a page of another
  // site (Origin) is refused, whichever address the server listens on.
  if (!NamesThisServer(head.Header("host")))
    return answer(ErrorResponse(403, loopback_ ? "this preview answers only to its loopback address"
                                               : "this preview answers only to its own names "
                                                 "(kvhost serve --allow-host NAME for more)"));
  // Browsers send Origin with a POST, while command-line tools usually send none; a missing one is
  // therefore accepted, and the Host check above has still been made.
  if (head.method != "GET" && head.Has("origin")) {
    const std::string origin = head.Header("origin");
    const bool http = origin.rfind("http://", 0) == 0;
    if (!http || !NamesThisServer(origin.substr(7)))
      return answer(ErrorResponse(403, "requests from another site are refused"));
  }

  if (head.path == "/" || head.path.rfind("/assets/", 0) == 0) {
    if (head.method != "GET")
      return answer(ErrorResponse(405, "the page's files are read with GET"));
    // "/assets/" is eight characters long. The view points into head.path, which outlives it here.
    const std::string_view name =
        head.path == "/" ? "index.html" : std::string_view(head.path).substr(8);
    // The name is checked before the lookup, so a path with more slashes or dots gets the same 404
    // as an unknown asset.
    std::optional<HttpResponse> asset = IsAssetName(name) ? AssetResponse(name) : std::nullopt;
    return answer(asset ? std::move(*asset) : ErrorResponse(404, "no such asset"));
  }
  std::string methods;
  // Gathers the methods the path takes, to tell an unknown path (404) from a wrong method (405).
  // For /api/preset this gives "GET or POST".
  for (const Route& r : Routes()) {
    if (head.path != r.path) continue;
    methods += methods.empty() ? r.method : std::string(" or ") + r.method;
  }
  if (methods.empty()) return answer(ErrorResponse(404, "no such page"));
  const Route* route = FindRoute(head);
  if (route == nullptr) return answer(ErrorResponse(405, head.path + " takes " + methods));
  // The body kind sets the limit and the wording of a refusal. None leaves maxBody as Admission
  // starts it.
  switch (route->body) {
    case RouteBody::None: admission.bodyTooLarge = head.path + " takes no request body"; break;
    case RouteBody::Small:
      admission.maxBody = limits_.maxControlBody;
      admission.bodyTooLarge =
          "a change is at most " + std::to_string(limits_.maxControlBody) + " bytes";
      break;
    case RouteBody::Preset:
      admission.maxBody = limits_.maxPresetBody;
      // The shift by 10 divides by 1024: a limit of 1048576 bytes reads as 1024 KB.
      admission.bodyTooLarge =
          "a preset is at most " + std::to_string(limits_.maxPresetBody >> 10) + " KB";
      break;
    case RouteBody::Upload:
      admission.maxBody = limits_.upload.maxBytes;
      admission.bodyTooLarge = "the file is too large: the preview takes " +
                               std::string(head.path == "/api/clip" ? "clips" : "images") + " of " +
                               DecodeLimitsText(limits_.upload);
      break;
  }
  return admission;
}

// The frame a request names; without one, the clip's first.
std::optional<int64_t> PreviewServer::FrameParam(const HttpRequest& request) {
  // None means that the parameter was given but is no frame number. A missing one is not an error.
  if (auto text = request.Param("frame")) return FrameNumber(*text);
  const ClipSnapshot clip = preview_.Clip();
  // Frame numbers are the clip's own: a sequence that starts at frame 1001 gives 1001, not 0.
  // Without a clip it is 0.
  return clip.reader ? clip.reader->Info().numbers.front() : 0;
}

// Every route of the page's API, once: the method and body Admit checks, and the answer.
std::span<const PreviewServer::Route> PreviewServer::Routes() {
  using S = PreviewServer;
  using R = const HttpRequest&;
  // Admit, FindRoute and RouteList all read this table, so a route added here is admitted, limited
  // in size and answered with no other change. Path and method are compared whole, so the order of
  // the entries does not matter; a path may come twice with different methods, as /api/preset
  // does. The lambdas capture nothing, which lets the table be constexpr.
  static constexpr Route routes[] = {
      {"/api/state", "GET", RouteBody::None,
       [](S& s, R r) {
         const std::optional<int64_t> frame = s.FrameParam(r);
         if (!frame) return ErrorResponse(400, "frame must be a whole number from 0");
         return JsonResponse(s.StateJson(*frame));
       }},
      {"/api/poll", "GET", RouteBody::None, [](S& s, R) { return s.Poll(); }},
      {"/api/frame", "GET", RouteBody::None, [](S& s, R r) { return s.Frame(r); }},
      {"/api/command", "GET", RouteBody::None,
       [](S& s, R) {
         return JsonResponse(Dump(json{{"command", s.preview_.CommandLine()}}));
       }},
      {"/api/media", "GET", RouteBody::None, [](S& s, R) { return s.Media(); }},
      {"/api/preset", "GET", RouteBody::None, [](S& s, R r) { return s.Preset(r); }},
      {"/api/job", "GET", RouteBody::None,
       [](S& s, R) {
         return JsonResponse(Dump(json{{"job", StatusJson(s.jobs_.Status())}}));
       }},
      {"/api/timing", "GET", RouteBody::None,
       [](S& s, R) { return JsonResponse(s.preview_.TimingJson()); }},
      {"/api/control", "POST", RouteBody::Small, [](S& s, R r) { return s.Control(r); }},
      {"/api/key", "POST", RouteBody::Small, [](S& s, R r) { return s.Key(r); }},
      {"/api/open", "POST", RouteBody::Small, [](S& s, R r) { return s.OpenMedia(r); }},
      {"/api/track", "POST", RouteBody::Small, [](S& s, R r) { return s.Track(r); }},
      {"/api/render", "POST", RouteBody::Small, [](S& s, R r) { return s.RenderToFile(r); }},
      {"/api/track/apply", "POST", RouteBody::Small,
       [](S& s, R r) { return s.ApplyTrack(r, true); }},
      {"/api/track/discard", "POST", RouteBody::Small,
       [](S& s, R r) { return s.ApplyTrack(r, false); }},
      {"/api/job/cancel", "POST", RouteBody::Small,
       [](S& s, R) {
         s.jobs_.Cancel();
         return JsonResponse(Dump(json{{"job", StatusJson(s.jobs_.Status())}}));
       }},
      {"/api/undo", "POST", RouteBody::Small, [](S& s, R r) { return s.UndoOrRedo(r, true); }},
      {"/api/redo", "POST", RouteBody::Small, [](S& s, R r) { return s.UndoOrRedo(r, false); }},
      {"/api/marks", "POST", RouteBody::Small, [](S& s, R r) { return s.Marks(r); }},
      {"/api/preset", "POST", RouteBody::Preset, [](S& s, R r) { return s.Preset(r); }},
      {"/api/image", "POST", RouteBody::Upload, [](S& s, R r) { return s.Upload(r); }},
      {"/api/clip", "POST", RouteBody::Upload, [](S& s, R r) { return s.UploadClip(r); }},
  };
  return routes;
}

// The result points into the static table and so stays valid after the request is gone.
const PreviewServer::Route* PreviewServer::FindRoute(const HttpRequest& request) {
  for (const Route& r : Routes())
    if (request.path == r.path && request.method == r.method) return &r;
  return nullptr;
}

std::vector<RouteName> PreviewServer::RouteList() {
  std::vector<RouteName> names;
  for (const Route& r : Routes()) names.push_back({r.path, r.method, r.body});
  return names;
}

HttpResponse PreviewServer::Respond(HttpRequest request) {
  // Admit let through only a path and method of the table.
  const Route* route = FindRoute(request);
  // The lookup is made again because Admit does not hand its route on; without this test a request
  // that did not pass Admit would be answered through a null pointer.
  if (route == nullptr) return ErrorResponse(404, "no such page");
  return route->answer(*this, request);
}

// The state that most changing routes answer with: Preview's own text, parsed so that what the
// server alone knows can be added. The setup and the job are read one after the other, so the job
// may have moved on slightly.
std::string PreviewServer::StateJson(int64_t frame) {
  json state = json::parse(preview_.StateJson(frame));
  state["limits"] = {{"uploadBytes", limits_.upload.maxBytes},
                     {"uploadPixels", limits_.upload.maxPixels},
                     {"uploadSide", limits_.upload.maxSide},
                     {"uploadText", DecodeLimitsText(limits_.upload)}};
  state["media"] = folders_.media.Enabled();
  // Null, not an empty text, when there is no output folder.
  state["outputFolder"] = folders_.output.Enabled() ? json(folders_.output.Root()) : json(nullptr);
  state["tracking"] = static_cast<bool>(track_);
  state["job"] = StatusJson(jobs_.Status());
  return Dump(state);
}

// A small answer to ask for often: a tab compares the version with the one it has and fetches the
// full state when they differ. The cached ranges come as text from Preview and are parsed so that
// they nest as JSON, not as a string.
HttpResponse PreviewServer::Poll() {
  return JsonResponse(Dump(json{{"version", preview_.Version()},
                                {"job", StatusJson(jobs_.Status())},
                                {"cached", json::parse(preview_.CachedJson())}}));
}

HttpResponse PreviewServer::Control(const HttpRequest& request) {
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object and
  // so falls to the same 400 as a wrong shape. The other routes that parse a body do likewise.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
      !body.contains("value") || !body["value"].is_string())
    return ErrorResponse(400,
                         "expected {\"name\": text, \"value\": text, \"frame\": number, "
                         "\"gesture\": text}");
  const std::optional<int64_t> frame = FrameField(body, "frame");
  // Without this test a bad frame would look like a missing one, and the value would be set with
  // no frame instead of being refused.
  if (body.contains("frame") && !frame)
    return ErrorResponse(400, "frame must be a whole number from 0");
  // A drag's values share a name, so that the drag is undone at once.
  std::string gesture;
  if (body.contains("gesture")) {
    if (!body["gesture"].is_string() || body["gesture"].get<std::string>().size() > 64)
      return ErrorResponse(400, "gesture must be a text of at most 64 characters");
    gesture = body["gesture"].get<std::string>();
  }
  // The value stays text, since Preview validates it the way --set does. A refused value changes
  // nothing and is answered with 422, apart from the 400 for a malformed request.
  if (std::string e = preview_.Set(body["name"].get<std::string>(),
                                   body["value"].get<std::string>(), frame, gesture);
      !e.empty())
    return ErrorResponse(422, e);
  return JsonResponse(StateJson(frame.value_or(0)));
}

HttpResponse PreviewServer::Key(const HttpRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const std::string usage =
      "expected {\"op\": add, remove, move, ease or clear, \"name\": text (for clear, \"\" is "
      "every control), \"frame\": number, \"to\": number, \"ease\": text or null, \"at\": number}";
  if (!body.is_object() || !body.contains("op") || !body["op"].is_string() ||
      !body.contains("name") || !body["name"].is_string())
    return ErrorResponse(400, usage);
  const std::string op = body["op"].get<std::string>();
  const std::string name = body["name"].get<std::string>();
  const std::optional<int64_t> frame = FrameField(body, "frame");
  // Needed for clear as well: the controls keep, as constants, the values they have on this frame.
  if (!frame) return ErrorResponse(400, usage);
  std::string e;
  if (op == "add") {
    e = preview_.AddKey(name, *frame);
  } else if (op == "remove") {
    e = preview_.RemoveKey(name, *frame);
  } else if (op == "move") {
    const std::optional<int64_t> to = FrameField(body, "to");
    if (!to) return ErrorResponse(400, usage);
    e = preview_.MoveKey(name, *frame, *to);
  } else if (op == "ease") {
    // Left out or null stays none, which gives the key the setup's default ease. Any other value
    // must parse, so a misspelt ease is refused instead of quietly becoming the default.
    std::optional<engine::Ease> ease;
    if (body.contains("ease") && !body["ease"].is_null()) {
      if (body["ease"].is_string()) ease = engine::ParseEase(body["ease"].get<std::string>());
      if (!ease) return ErrorResponse(422, "ease must be linear, in, out, inout or hold");
    }
    e = preview_.SetKeyEase(name, *frame, ease);
  } else if (op == "clear") {
    e = preview_.ClearKeys(name, *frame);
  } else {
    return ErrorResponse(400, usage);
  }
  if (!e.empty()) return ErrorResponse(422, e);
  // "at" is the frame the page shows, which need not be the key's: a key moved from 10 to 20 with
  // "at" 15 answers with the values on 15.
  return JsonResponse(StateJson(FrameField(body, "at").value_or(*frame)));
}

HttpResponse PreviewServer::Marks(const HttpRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const char* usage =
      "expected {\"in\": a frame or null, \"out\": a frame or null, \"at\": the frame on show}";
  if (!body.is_object()) return ErrorResponse(400, usage);
  // Starts from the marks in force, so that a field left out keeps its mark, null removes it and a
  // number sets it. With marks 10 and 50, {"out": null} leaves 10 and none.
  Preview::Marks marks = preview_.GetMarks();
  for (const auto& [field, mark] : {std::pair{"in", &marks.in}, std::pair{"out", &marks.out}}) {
    if (!body.contains(field)) continue;
    if (body[field].is_null()) {
      mark->reset();
      continue;
    }
    const std::optional<int64_t> frame = FrameField(body, field);
    if (!frame) return ErrorResponse(400, usage);
    *mark = frame;
  }
  // Both marks are checked together after the loop. Going from 10-20 to 30-40 in one request
  // therefore does not fail on a passing 30-20.
  if (std::string e = preview_.SetMarks(marks); !e.empty()) return ErrorResponse(422, e);
  // The frame to answer for is "at", else the query's frame, else the clip's first; a malformed
  // one falls back to 0, as the change is already made.
  return JsonResponse(StateJson(FrameField(body, "at").value_or(FrameParam(request).value_or(0))));
}

HttpResponse PreviewServer::UndoOrRedo(const HttpRequest& request, bool undo) {
  // An empty body counts as {}, so the call works without one.
  const json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
  const std::optional<int64_t> at = body.is_object() ? FrameField(body, "at") : std::nullopt;
  if (!body.is_object() || (body.contains("at") && !at))
    return ErrorResponse(400, "expected {\"at\": the frame on show}");
  const int64_t frame = at.value_or(FrameParam(request).value_or(0));
  // A refusal is 409, since the request is well formed and it is the state of the history that
  // does not allow it.
  if (std::string e = undo ? preview_.Undo(frame) : preview_.Redo(frame); !e.empty())
    return ErrorResponse(409, e);
  return JsonResponse(StateJson(frame));
}

HttpResponse PreviewServer::Frame(const HttpRequest& request) {
  int32_t scale = 1;
  if (auto text = request.Param("scale")) {
    // Just these four texts reach stoi, so it cannot throw.
    if (*text == "1" || *text == "2" || *text == "4" || *text == "8")
      scale = std::stoi(*text);
    else
      return ErrorResponse(400, "scale must be 1, 2, 4 or 8");
  }
  const std::optional<int64_t> number = FrameParam(request);
  if (!number) return ErrorResponse(400, "frame must be a whole number from 0");
  const std::string view = request.Param("view").value_or("after");
  if (view != "after" && view != "before")
    return ErrorResponse(400, "view must be before or after");
  std::optional<FrameRegion> region;
  if (auto text = request.Param("region")) {
    region = RegionParam(*text);
    if (!region)
      return ErrorResponse(400, "region must be X,Y,WIDTH,HEIGHT: whole numbers, the sides from 1");
  }
  EncodedFrame frame;
  // Read before rendering on purpose. If the setup changes meanwhile, the picture carries an older
  // version than it may show, and the page can tell that it should ask again; read afterwards, an
  // old picture could pass for the current one.
  const uint64_t version = preview_.Version();
  // An abandoned request stops the rendering at its next step, so frames skipped while scrubbing
  // do not hold up the one wanted. Below, the words "is not in the clip" in the error choose 404
  // over 500, so that wording in Preview must be kept.
  if (std::string e = preview_.Render(*number, scale, view == "before", frame, region,
                                      [&request] { return request.Abandoned(); });
      !e.empty())
    return ErrorResponse(e.find("is not in the clip") != std::string::npos ? 404 : 500,
                         folders_.media.Shown(e));
  // The body is the bare PNG, so the frame's numbers and control values travel as headers. The
  // values can do so because Preview writes them as ASCII JSON.
  HttpResponse response{
      200,
      "image/png",
      std::string(reinterpret_cast<const char*>(frame.png.data()), frame.png.size()),
      {{"X-Frame-Number", std::to_string(frame.frame)},
       {"X-Frame-Width", std::to_string(frame.width)},
       {"X-Frame-Height", std::to_string(frame.height)},
       {"X-Origin-X", std::to_string(frame.originX)},
       {"X-Origin-Y", std::to_string(frame.originY)},
       {"X-Scale", std::to_string(frame.scale)},
       {"X-Frame-Values", frame.values},
       {"X-Version", std::to_string(version)}}};
  // The region as it was cut to the frame, which can be smaller than the one asked for; the page
  // needs it to place the piece.
  if (frame.region) {
    response.headers.emplace_back("X-Region-X", std::to_string(frame.region->x));
    response.headers.emplace_back("X-Region-Y", std::to_string(frame.region->y));
    response.headers.emplace_back("X-Region-Width", std::to_string(frame.region->width));
    response.headers.emplace_back("X-Region-Height", std::to_string(frame.region->height));
  }
  // Its presence counts, whatever its value. SavedFrameName makes the clip's name fit to stand
  // between the quotes.
  if (request.Param("download"))
    response.headers.emplace_back(
        "Content-Disposition",
        "attachment; filename=\"" + SavedFrameName(preview_.Clip().name, frame.frame) + "\"");
  return response;
}

// Changing the clip under a running job would pull its input away.
std::string PreviewServer::ClipChangeRefused() {
  // Empty means the clip may change. That holds only while the caller has clipChange_, which Track
  // and RenderToFile also take to start a job; asked without it, as at the top of Upload, the
  // answer is just an early hint.
  if (!jobs_.Running()) return {};
  return jobs_.Status().kind == "render"
             ? "a render to a file is running; wait for it or cancel it before opening another clip"
             : "tracking is running; wait for it or cancel it before opening another clip";
}

// The name is only shown (the file keeps a name of ours, with its extension), and the command
// line gets a placeholder in its place, since the upload has no path the user could run it on.
std::string ShownUploadName(const HttpRequest& request, const char* fallback) {
  std::string name = PercentDecode(request.Header("x-file-name"));
  // Cuts after decoding, so that an encoded slash counts too, and at both kinds of slash:
  // "C:\clips\a.png" becomes "a.png".
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  // The fallback's extension matters: UploadClip tests the name with IsVideoPath, and "upload.mp4"
  // is chosen for it.
  if (name.empty() || name.size() > 200) name = fallback;
  return name;
}

HttpResponse PreviewServer::Upload(const HttpRequest& request) {
  // Spares the decoding when a job is already running. It is done without the lock, so that a long
  // decode does not keep a job from starting.
  if (std::string e = ClipChangeRefused(); !e.empty()) return ErrorResponse(409, e);
  // However many uploads the workers take, their decodes cannot multiply the memory.
  const DecodeSlot slot(decoding_, limits_.maxDecodes);
  // The slot lasts until the function returns, past the decoding. A request without one is told to
  // come back in a second instead of waiting and tying up a worker.
  if (!slot.Held()) {
    HttpResponse busy = ErrorResponse(503, "the preview is busy decoding other images; try again");
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  }
  media::Image image;
  // The limits are passed into the decoder, and a picture that fails leaves the clip on show as it
  // was.
  if (std::string e = DecodeImage(request.body, limits_.upload, image); !e.empty())
    return ErrorResponse(400, e);
  const std::string name = ShownUploadName(request, "upload");
  // A job may have started while the picture was decoded: asked again, and the clip changed,
  // under the lock a job's start takes.
  const std::lock_guard changing(clipChange_);
  if (std::string e = ClipChangeRefused(); !e.empty()) return ErrorResponse(409, e);
  // Kept on disk too, so that rendering to a file reads the very bytes that were sent.
  std::string path;
  // Stored before the clip changes, so that a full disk, say, leaves the old clip in place.
  if (std::string e = uploads_.Keep(request.body, name, path); !e.empty())
    return ErrorResponse(500, e);
  preview_.SetImage(std::move(image), name, "PATH/TO/" + name, path);
  // Comes after SetImage, because until then the clip on show may itself be an earlier upload
  // whose file must stay.
  uploads_.KeepOnly(path);
  return JsonResponse(StateJson(0));
}

HttpResponse PreviewServer::UploadClip(const HttpRequest& request) {
  // Held to the end, unlike in Upload: no job can start while the file is stored, probed and
  // opened.
  const std::lock_guard changing(clipChange_);
  if (std::string e = ClipChangeRefused(); !e.empty()) return ErrorResponse(409, e);
  const std::string name = ShownUploadName(request, "upload.mp4");
  if (!media::IsVideoPath(name))
    return ErrorResponse(400,
                         name + ": not a video this preview reads (.mp4, .mov, .mkv, .webm, ...)");
  if (request.body.empty()) return ErrorResponse(400, "the upload is empty");
  std::string path;
  if (std::string e = uploads_.Keep(request.body, name, path); !e.empty())
    return ErrorResponse(500, e);
  media::VideoInfo info;
  // Probed before OpenClip, so that an oversized video is refused with the old clip still open.
  std::string e = media::ProbeVideo(path, info);
  // The product is taken in 64 bits: 70000 by 70000 is 4900000000, too large for 32.
  if (e.empty() && (info.width > limits_.upload.maxSide || info.height > limits_.upload.maxSide ||
                    int64_t{info.width} * info.height > limits_.upload.maxPixels))
    e = std::to_string(info.width) + "x" + std::to_string(info.height) +
        " is too large: the preview takes clips of " + DecodeLimitsText(limits_.upload);
  if (e.empty()) e = preview_.OpenClip(path, name, "PATH/TO/" + name);
  if (!e.empty()) {
    // The new file is not used after all, so the one to keep is whatever the clip still on show
    // reads.
    uploads_.KeepOnly(preview_.Clip().path);
    // ffmpeg names the file by our name for it; the user knows theirs.
    for (size_t at; (at = e.find(path)) != std::string::npos;) e.replace(at, path.size(), name);
    return ErrorResponse(400, e);
  }
  uploads_.KeepOnly(path);
  return JsonResponse(StateJson(preview_.Clip().reader->Info().numbers.front()));
}

HttpResponse PreviewServer::Media() {
  json entries = json::array();
  // "enabled" goes along with the list, so that the page can tell an empty media folder from none
  // at all.
  for (const MediaEntry& e : folders_.media.List())
    entries.push_back({{"name", e.name}, {"kind", e.kind}, {"frames", e.frames}});
  return JsonResponse(Dump(json{{"enabled", folders_.media.Enabled()}, {"entries", entries}}));
}

HttpResponse PreviewServer::OpenMedia(const HttpRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return ErrorResponse(400, "expected {\"name\": a name from the media folder}");
  const std::lock_guard changing(clipChange_);
  if (std::string e = ClipChangeRefused(); !e.empty()) return ErrorResponse(409, e);
  const std::string name = body["name"].get<std::string>();
  MediaClip clip;
  // The name is looked up by the media folder and is not used as a path itself. With a folder, a
  // refusal is 403; without one, the request conflicts with how the server was started, hence 409.
  if (std::string e = folders_.media.Resolve(name, clip); !e.empty())
    return ErrorResponse(folders_.media.Enabled() ? 403 : 409, e);
  // The path opened and the one shown in the command line are separate, and the hold goes to
  // Preview so that the path stays readable for as long as the clip is in use.
  if (std::string e = preview_.OpenClip(clip.path, name, clip.shown, clip.hold); !e.empty()) {
    e = folders_.media.Shown(std::move(e));
    const std::string root = folders_.media.Root() + "/";
    // Leaves the name as the page knows it: with the root /media, "/media/a.mp4: ..." becomes
    // "a.mp4: ...". The text gets shorter on each pass, so the loop ends.
    for (size_t at; (at = e.find(root)) != std::string::npos;) e.erase(at, root.size());
    return ErrorResponse(400, e);
  }
  return JsonResponse(StateJson(preview_.Clip().reader->Info().numbers.front()));
}

HttpResponse PreviewServer::Preset(const HttpRequest& request) {
  if (request.method == "GET") {
    HttpResponse response{200, "application/json", preview_.PresetText(), {}};
    if (request.Param("download"))
      response.headers.emplace_back("Content-Disposition",
                                    "attachment; filename=\"vizorel-preset.json\"");
    return response;
  }
  // The body is the preset itself, not wrapped in another object. A refused preset leaves the
  // setup as it was.
  if (std::string e = preview_.LoadPreset(request.body); !e.empty())
    return ErrorResponse(422, "not loaded: " + e);
  const std::optional<int64_t> frame = FrameParam(request);
  return JsonResponse(StateJson(frame.value_or(0)));
}

HttpResponse PreviewServer::Track(const HttpRequest& request) {
  if (!track_) return ErrorResponse(501, "this kvhost was built without the tracker");
  const json body = json::parse(request.body, nullptr, false);
  // A body that is no object gives no frame either, so the test below stops before it asks for the
  // other fields.
  const std::optional<int64_t> frame = body.is_object() ? FrameField(body, "frame") : std::nullopt;
  if (!frame || !body.contains("x") || !body["x"].is_number() || !body.contains("y") ||
      !body["y"].is_number())
    return ErrorResponse(400,
                         "expected {\"frame\": number, \"x\": number, \"y\": number, "
                         "\"box\": number or [width, height], \"first\", \"last\": numbers, "
                         "\"hold\", \"acrossCuts\": true or false, \"offset\": [dx, dy], "
                         "\"smooth\": number, \"outside\": \"hold\" or \"off\"}");
  TrackAsk ask;
  ask.frame = *frame;
  ask.x = body["x"].get<double>();
  ask.y = body["y"].get<double>();
  if (!std::isfinite(ask.x) || !std::isfinite(ask.y))
    return ErrorResponse(422, "the point must be a number pair");
  // Writes the side only when it is a whole number in range, and reports whether it did.
  auto side = [](const json& v, int32_t& out) {
    if (!v.is_number_integer() || v.get<int64_t>() < 8 || v.get<int64_t>() > 1024) return false;
    out = static_cast<int32_t>(v.get<int64_t>());
    return true;
  };
  if (body.contains("box")) {
    const json& box = body["box"];
    // [40, 60] gives a box 40 wide and 60 high, 64 a square. An array of another length goes to
    // the second branch, where it is no integer and is refused.
    const bool ok = box.is_array() && box.size() == 2
                        ? side(box[0], ask.boxWidth) && side(box[1], ask.boxHeight)
                        : side(box, ask.boxWidth) && side(box, ask.boxHeight);
    if (!ok) return ErrorResponse(422, "the box is 8 to 1024 pixels a side");
  }
  // Null counts as not given and leaves the default, which the range test further down reads as
  // negative.
  for (const auto& [field, target] : {std::pair{"first", &ask.first}, std::pair{"last", &ask.last}})
    if (body.contains(field) && !body[field].is_null()) {
      const std::optional<int64_t> n = FrameField(body, field);
      if (!n) return ErrorResponse(422, std::string(field) + " must be a frame number");
      *target = *n;
    }
  for (const auto& [field, target] :
       {std::pair{"hold", &ask.hold}, std::pair{"acrossCuts", &ask.acrossCuts}})
    if (body.contains(field)) {
      if (!body[field].is_boolean())
        return ErrorResponse(422, std::string(field) + ": true or false");
      *target = body[field].get<bool>();
    }
  if (body.contains("offset")) {
    const json& o = body["offset"];
    if (!o.is_array() || o.size() != 2 || !o[0].is_number() || !o[1].is_number() ||
        !std::isfinite(o[0].get<double>()) || !std::isfinite(o[1].get<double>()))
      return ErrorResponse(422, "the offset is [dx, dy] in pixels");
    ask.offsetX = o[0].get<double>();
    ask.offsetY = o[1].get<double>();
  }
  if (body.contains("smooth")) {
    const json& n = body["smooth"];
    if (!n.is_number_integer() || n.get<int64_t>() < 1 || n.get<int64_t>() > track::MaxSmooth)
      return ErrorResponse(422,
                           "smoothing is 1 to " + std::to_string(track::MaxSmooth) + " frames");
    ask.smooth = static_cast<int32_t>(n.get<int64_t>());
  }
  if (body.contains("outside")) {
    const std::optional<track::Outside> outside =
        body["outside"].is_string() ? track::ParseOutside(body["outside"].get<std::string>())
                                    : std::nullopt;
    if (!outside) return ErrorResponse(422, "outside the track the lens holds or is off");
    // Kept with the pending track and used when it is put in, not while tracking.
    ask.switchOff = *outside == track::Outside::Off;
  }
  // From here until the job has started the clip cannot be replaced, so the one checked below is
  // the one tracked.
  const std::lock_guard changing(clipChange_);
  const ClipSnapshot clip = preview_.Clip();
  // The tracker reads from a path, so a clip that lives only in memory cannot be followed, nor can
  // a still.
  if (!clip.reader || clip.reader->Info().kind == media::MediaKind::Still || clip.path.empty())
    return ErrorResponse(409,
                         "tracking follows a point through a video or a sequence; open one first");
  if (!clip.reader->HasFrame(ask.frame))
    return ErrorResponse(422, "frame " + std::to_string(ask.frame) + " is not in the clip");
  // The starting frame may be an end of the range: frame 50 with first 50 passes, with first 60 it
  // does not. A negative end is open.
  if ((ask.first >= 0 && ask.first > ask.frame) || (ask.last >= 0 && ask.last < ask.frame))
    return ErrorResponse(422,
                         "frame " + std::to_string(ask.frame) + " is outside the frames to track");
  ask.input = clip.path;
  TrackFunction work = track_;
  // Runs after this request is over, so it takes copies. The copied snapshot keeps the reader and
  // the file alive, even if the page opens another clip once the job is done. The returned text is
  // the job's error, empty for none.
  const std::string started = jobs_.Start("track", [this, ask, work, clip](JobControl& c) {
    std::vector<TrackedKey> keys;
    if (std::string e = work(ask, c, keys); !e.empty()) return folders_.media.Shown(e);
    // A cancelled track ends without an error and leaves the pending one untouched.
    if (c.Cancelled()) return std::string();
    // Also guards front() and back() below.
    if (keys.empty()) return std::string("the track holds no frames");
    size_t lost = 0;
    for (const TrackedKey& k : keys) lost += k.lost ? 1 : 0;
    c.SetMessage("Tracked frames " + std::to_string(keys.front().frame) + "-" +
                 std::to_string(keys.back().frame) +
                 (lost > 0 ? ", the target lost on " + std::to_string(lost) : std::string()));
    c.SetDetail(std::to_string(keys.front().frame) + "-" + std::to_string(keys.back().frame));
    std::lock_guard lock(pendingMutex_);
    // The keys wait here for ApplyTrack and do not touch the setup yet; a newer track takes the
    // place of one still waiting. The job's id lets the page name the track it means. Keeping the
    // reader also keeps its address from being used again, so comparing pointers later is a sound
    // test for the same clip.
    pending_ = PendingTrack{jobs_.Status().id, std::move(keys), ask.switchOff, clip.reader};
    return std::string();
  });
  if (!started.empty()) return ErrorResponse(409, started);
  // 202, since the work has just begun; the page follows it through the job's status.
  return JsonResponse(Dump(json{{"job", StatusJson(jobs_.Status())}}), 202);
}

HttpResponse PreviewServer::ApplyTrack(const HttpRequest& request, bool apply) {
  const json body = json::parse(request.body, nullptr, false);
  // Whole numbers from 0 are parsed as unsigned, so this turns away negative ones and fractions
  // before the id is read.
  if (!body.is_object() || !body.contains("job") || !body["job"].is_number_unsigned())
    return ErrorResponse(400,
                         "expected {\"job\": the tracking job's id, \"replace\": true or "
                         "false}");
  const bool replace =
      body.contains("replace") && body["replace"].is_boolean() && body["replace"].get<bool>();
  // Held to the end, so that when two tabs answer for the same track, the second finds it gone
  // instead of putting it in twice.
  std::lock_guard lock(pendingMutex_);
  // No keys means that nothing is waiting. The id catches a tab that still shows an older track.
  if (pending_.keys.empty() || pending_.job != body["job"].get<uint64_t>())
    return ErrorResponse(409, "that track is no longer waiting to be put in");
  if (!apply) {
    pending_ = PendingTrack{};
    return JsonResponse(Dump(json{{"discarded", true}}));
  }
  // The keys belong to the clip they were tracked on.
  if (preview_.Clip().reader != pending_.clip) {
    // Such a track could not be put in later either, so it is dropped at once.
    pending_ = PendingTrack{};
    return ErrorResponse(409, "the clip changed since it was tracked");
  }
  TrackOverwrite overwrite;
  // On failure the track stays pending. The page can thus show which keys would be replaced and
  // send the same job again with "replace" true.
  if (std::string e = preview_.PutTrack(pending_.keys, pending_.switchOff, replace, overwrite);
      !e.empty()) {
    if (!overwrite.Empty() && !replace)
      return JsonResponse(
          Dump(json{{"error", e},
                    {"replaces", {{"Center", overwrite.center}, {"Opacity", overwrite.opacity}}}}),
          409);
    return ErrorResponse(422, e);
  }
  // Read before the next line empties the keys.
  const int64_t first = pending_.keys.front().frame;
  pending_ = PendingTrack{};
  return JsonResponse(StateJson(first));
}

// Checks a render completely before starting it, so that what can be refused is refused in this
// answer and not later in the job. With "check" it stops short of the job and reports the command
// and whether files exist.
HttpResponse PreviewServer::RenderToFile(const HttpRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const std::string usage =
      "expected {\"name\": a file name, \"overwrite\": true or false, \"frames\": --frames text "
      "(\"\": every frame), \"codec\": an encoder (\"\": the name's own), \"crf\": 0 to 63 or "
      "null, \"check\": true to only check it and say the command}";
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return ErrorResponse(400, usage);
  // A missing or non-boolean flag counts as false, so an existing file is not replaced by
  // accident.
  const auto flag = [&](const char* field) {
    return body.contains(field) && body[field].is_boolean() && body[field].get<bool>();
  };
  const bool overwrite = flag("overwrite");
  const bool check = flag("check");
  // What `kvhost render` takes beside the setup: the frames, the encoder and its quality.
  std::optional<std::string> frames;
  media::EncodeOptions encode;
  if (body.contains("frames")) {
    if (!body["frames"].is_string() || body["frames"].get<std::string>().size() > 200)
      return ErrorResponse(400, usage);
    frames = body["frames"].get<std::string>();
  }
  if (body.contains("codec")) {
    if (!body["codec"].is_string() || body["codec"].get<std::string>().size() > 64)
      return ErrorResponse(400, usage);
    encode.codec = body["codec"].get<std::string>();
  }
  // Null or missing leaves the quality unset, which encode.crf shows by a negative value.
  if (body.contains("crf") && !body["crf"].is_null()) {
    if (!body["crf"].is_number_integer() || body["crf"].get<int64_t>() < 0 ||
        body["crf"].get<int64_t>() > 63)
      return ErrorResponse(422, "the quality (--crf) is a whole number from 0 to 63");
    encode.crf = static_cast<int32_t>(body["crf"].get<int64_t>());
  }
  if (std::string e = media::CheckEncodeOptions(encode); !e.empty()) return ErrorResponse(422, e);
  std::string safe;
  // `safe` is the name used from here on, for the path, the messages and the answer; the name as
  // sent is not used again.
  if (std::string e = folders_.output.SafeName(body["name"].get<std::string>(), safe); !e.empty())
    return ErrorResponse(folders_.output.Enabled() ? 422 : 409, e);
  const std::lock_guard changing(clipChange_);
  const ClipSnapshot clip = preview_.Clip();
  if (!clip.reader || clip.path.empty())
    return ErrorResponse(409, "this picture has no file to render from; open one from a file");
  // A copy of the setup as it stands now. Changes made on the page afterwards do not reach the
  // running job.
  engine::Preset preset = preview_.CurrentPreset();
  // Not given and empty differ: without the field the preset's own frames hold, while "" overrides
  // them with the whole clip.
  if (frames) preset.frames = *frames;
  std::vector<int64_t> numbers;
  if (std::string e = JobFrames(clip.reader->Info(), preset.frames, numbers); !e.empty())
    return ErrorResponse(422, e);
  const std::string output = folders_.output.PathOf(safe);
  std::vector<std::string> existing;
  // One output name may stand for many files, so the frame numbers are needed to find those
  // already there.
  if (std::string e = folders_.output.Occupied(safe, numbers, existing); !e.empty())
    return ErrorResponse(409, e);
  // A mere check does not stop here; it reports the existing files in its "exists" field.
  if (!existing.empty() && !overwrite && !check) {
    // Three files already there give the first one's name "and 2 more of its frames are".
    const std::string what = existing.size() == 1 ? existing.front() + " is"
                                                  : existing.front() + " and " +
                                                        std::to_string(existing.size() - 1) +
                                                        " more of its frames are";
    return JsonResponse(Dump(json{{"error", what + " in the output folder already; replace?"},
                                  {"exists", true},
                                  {"name", safe},
                                  {"files", existing.size()}}),
                        409);
  }
  jobs::RenderPaths paths;
  paths.input = clip.path;
  paths.output = output;
  paths.frames = preset.frames;
  // Progress goes to the page through frameDone instead.
  paths.progress = false;
  paths.encode = encode;
  // The output folder is the server's own: nothing is written through a link put there.
  paths.links = Links::Refuse;
  // kvhost render's own checks, before the job: what stands at the output, an output that is
  // an input, the frames.
  auto job = std::make_shared<jobs::RenderJob>(paths);
  if (std::string e = job->Check(); !e.empty()) {
    // The page knows files by their names in the output folder, so the folder is cut from the
    // text.
    const std::string root = folders_.output.Root() + "/";
    for (size_t at; (at = e.find(root)) != std::string::npos;) e.erase(at, root.size());
    return ErrorResponse(422, e);
  }
  // The command line that gives the same file.
  std::vector<std::string> options;
  if (!preset.frames.empty()) options.insert(options.end(), {"--frames", preset.frames});
  if (!encode.codec.empty()) options.insert(options.end(), {"--codec", encode.codec});
  if (encode.crf >= 0) options.insert(options.end(), {"--crf", std::to_string(encode.crf)});
  // Matches Links::Refuse above, so that the command treats links as the job does.
  options.push_back("--no-links");
  const std::string command = preview_.CommandLine(output, options);
  if (check)
    return JsonResponse(
        Dump(json{{"name", safe}, {"command", command}, {"exists", !existing.empty()}}));
  const std::string plugin = preview_.PluginPath();
  const std::string started =
      jobs_.Start("render", [this, plugin, preset, paths, safe, hold = clip.hold](JobControl& c) {
        (void)hold;  // the clip stays readable while the job reads it
        // The job of `kvhost render --preset`, in a Session of its own, so that the page goes on.
        engine::Session session;
        if (std::string e = session.Start(plugin); !e.empty()) return e;
        if (std::string e = session.Apply(preset); !e.empty()) return e;
        // The captured paths are const inside the lambda, so the callbacks go into a copy. They
        // refer to locals of the job, which outlive the run.
        jobs::RenderPaths run = paths;
        std::vector<std::string> warnings;
        run.warn = [&warnings](const std::string& line) { warnings.push_back(line); };
        // Called as frames are finished; false asks the render to stop, so a cancel takes effect
        // between frames.
        run.frameDone = [&c](int64_t done, int64_t total) {
          c.Progress(done, total);
          return !c.Cancelled();
        };
        c.SetDetail(safe);
        jobs::RenderJob job(run);
        // Checked again, since the files may have changed between the request and the job.
        std::string e = job.Check();
        jobs::RenderOutcome outcome;
        if (e.empty()) {
          outcome = job.Run(session);
          e = outcome.error;
        }
        // Stopped before the outcome is judged, so the plug-in is shut down after a failed render
        // too. A render error is reported ahead of the faults, of which the last is named.
        const std::vector<std::string> faults = session.Stop();
        if (!e.empty()) return folders_.media.Shown(e);
        if (!faults.empty()) return "the plug-in misbehaved: " + faults.back();
        // "wrote /the/folder/name: 60 frames, ..." as the page says it.
        std::string said = outcome.summary;
        // Keeps the text from the colon on: ": 60 frames, ..." follows "in the output folder"
        // below. Without a colon the summary is dropped, as it could hold the server's path.
        if (const size_t colon = said.find(": "); colon != std::string::npos)
          said.erase(0, colon);
        else
          said.clear();
        std::string message = "Wrote " + safe + " in the output folder" + said;
        for (const std::string& w : warnings) message += "; " + w;
        c.SetMessage(message);
        return std::string();
      });
  if (!started.empty()) return ErrorResponse(409, started);
  // The command is sent along with the started job, so the page can show it without asking again.
  return JsonResponse(
      Dump(json{{"job", StatusJson(jobs_.Status())}, {"name", safe}, {"command", command}}), 202);
}

}  // namespace kvhost::serve
