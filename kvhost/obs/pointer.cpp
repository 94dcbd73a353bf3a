// The pointer's place on a capture, from the X server.
#include "kvhost/obs/pointer.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kvhost::obs {
namespace {

// XCB hands out replies as malloc'ed memory the caller must release with free, not delete. A null
// reply, which is how a failed request arrives, is never passed to the deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// The top left of the captured picture in root window coordinates, before any crop.
struct Origin {
  int32_t x = 0;
  int32_t y = 0;
};

// One connection per X server named, kept for the process; every use holds the lock.
std::mutex& ConnectionsLock() {
  // Never destroyed, so a call made while the process exits still finds a live mutex.
  static auto* lock = new std::mutex;
  return *lock;
}

// The caller must hold ConnectionsLock, for the map and for the connection returned, which stays
// owned by the map. A connection that has broken is replaced on the next call; a failed attempt is
// not stored, so each later call tries again.
xcb_connection_t* Connection(const std::string& server) {
  static auto* connections = new std::map<std::string, xcb_connection_t*>;
  auto found = connections->find(server);
  if (found != connections->end() && !xcb_connection_has_error(found->second)) return found->second;
  if (found != connections->end()) {
    xcb_disconnect(found->second);
    connections->erase(found);
  }
  xcb_connection_t* c = xcb_connect(server.empty() ? nullptr : server.c_str(), nullptr);
  // xcb_connect reports failure through the connection's error state, not by returning null, and
  // even a failed connection has to be disconnected to free it.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  (*connections)[server] = c;
  return c;
}

// The screen lies in the connection's own setup data: it is not freed and dies with the
// connection.
xcb_screen_t* FirstScreen(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

// The screen counts from 0; a negative one or one past the end of the list gives none.
std::optional<Origin> MonitorOrigin(xcb_connection_t* c, int64_t screen) {
  xcb_screen_t* root = FirstScreen(c);
  if (root == nullptr || screen < 0) return std::nullopt;
  // XCB caches this reply and owns it, so it must not go through Own.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || !randr->present) {
    // Without RandR the capture shows whole X screens, each from its own origin.
    return Origin{};
  }
  auto version = Own(xcb_randr_query_version_reply(
      c, xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION), nullptr));
  // RandR has monitors from version 1.5: 1.4 goes on to the CRTC list below.
  const bool monitors = version && (version->major_version > 1 || version->minor_version >= 5);
  if (monitors) {
    // The final 1 asks for active monitors only, so inactive ones take no index.
    auto reply =
        Own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root->root, 1), nullptr));
    if (!reply) return std::nullopt;
    xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply.get());
    // Monitor records vary in length with their outputs, so they are walked one by one, not
    // indexed.
    for (int64_t i = 0; it.rem > 0; ++i, xcb_randr_monitor_info_next(&it))
      if (i == screen) return Origin{it.data->x, it.data->y};
    return std::nullopt;
  }
  auto resources = Own(xcb_randr_get_screen_resources_reply(
      c, xcb_randr_get_screen_resources(c, root->root), nullptr));
  if (!resources) return std::nullopt;
  const int count = xcb_randr_get_screen_resources_crtcs_length(resources.get());
  if (screen >= count) return std::nullopt;
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources.get())[screen];
  auto info = Own(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, 0), nullptr));
  if (!info) return std::nullopt;
  return Origin{info->x, info->y};
}

// The 1 means only if it exists: an atom the server does not know comes back as none, which
// TextProperty turns into empty text.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto reply = Own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The 4096 counts 32-bit units, so text is cut at 16384 bytes. The value has no terminator and may
// hold zero bytes, so its length is passed on; a property the window lacks gives empty text.
std::string TextProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  auto reply = Own(xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
  if (!reply) return {};
  const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

// Viewable means the window and all its ancestors are mapped. An id that no longer exists gets an
// error, hence a null reply and false.
bool Viewable(xcb_connection_t* c, xcb_window_t w) {
  auto reply = Own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The capture's "id\r\nname\r\nclass": the window of that id while it is shown, else a
// top-level window of that name and class (ids change when the program starts again).
xcb_window_t FindWindow(xcb_connection_t* c, const std::string& text) {
  const size_t first = text.find("\r\n");
  // strtoul stops at the line break, so "4194311\r\nNotes\r\nnotes" gives id 4194311, then name
  // "Notes" and class "notes". Text without a leading number gives 0, which goes straight to the
  // search by name.
  const xcb_window_t id = static_cast<xcb_window_t>(std::strtoul(text.c_str(), nullptr, 10));
  if (id != 0 && Viewable(c, id)) return id;
  if (first == std::string::npos) return XCB_WINDOW_NONE;
  const size_t second = text.find("\r\n", first + 2);
  if (second == std::string::npos) return XCB_WINDOW_NONE;
  const std::string name = text.substr(first + 2, second - first - 2);
  const std::string windowClass = text.substr(second + 2);
  xcb_screen_t* root = FirstScreen(c);
  if (root == nullptr) return XCB_WINDOW_NONE;
  const xcb_atom_t clients = Atom(c, "_NET_CLIENT_LIST");
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  auto list = Own(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root->root, clients, XCB_ATOM_WINDOW, 0, 4096), nullptr));
  if (!list) return XCB_WINDOW_NONE;
  const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  // The length is in bytes and a window id takes four. When the window manager keeps no such list
  // the count is 0 and nothing is found.
  const int count = xcb_get_property_value_length(list.get()) / 4;
  for (int i = 0; i < count; ++i) {
    std::string shown = TextProperty(c, windows[i], netName);
    // Programs that set no _NET_WM_NAME are matched by the older WM_NAME.
    if (shown.empty()) shown = TextProperty(c, windows[i], XCB_ATOM_WM_NAME);
    std::string cls = TextProperty(c, windows[i], XCB_ATOM_WM_CLASS);
    cls = cls.substr(0, cls.find('\0'));  // the instance name; the class name follows it
    if (shown == name && cls == windowClass) return windows[i];
  }
  return XCB_WINDOW_NONE;
}

std::optional<Origin> WindowOrigin(xcb_connection_t* c, const std::string& text) {
  const xcb_window_t w = FindWindow(c, text);
  xcb_screen_t* root = FirstScreen(c);
  if (w == XCB_WINDOW_NONE || root == nullptr) return std::nullopt;
  auto geometry = Own(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  // A window manager may put the window inside a frame, and geometry's own x and y are relative to
  // that parent, so the window's (0, 0) is translated to the root instead. That point lies inside
  // the border: at 105 with a border of 5, the origin is 100.
  auto place = Own(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, w, root->root, 0, 0), nullptr));
  if (!geometry || !place) return std::nullopt;
  // The capture's picture starts at the outer corner of the window's border.
  return Origin{place->dst_x - geometry->border_width, place->dst_y - geometry->border_width};
}

}  // namespace

std::optional<Point> PointerOnCapture(const CaptureSettings& capture) {
  // Held to the end, round trips included, because another thread's Connection call could
  // otherwise disconnect the connection in use.
  const std::lock_guard<std::mutex> hold(ConnectionsLock());
  // A window capture names no server, so it uses the default display.
  xcb_connection_t* c = Connection(capture.kind == CaptureKind::Display ? capture.server : "");
  if (c == nullptr) return std::nullopt;
  const std::optional<Origin> origin = capture.kind == CaptureKind::Display
                                           ? MonitorOrigin(c, capture.screen)
                                           : WindowOrigin(c, capture.window);
  xcb_screen_t* root = FirstScreen(c);
  if (!origin || root == nullptr) return std::nullopt;
  auto pointer = Own(xcb_query_pointer_reply(c, xcb_query_pointer(c, root->root), nullptr));
  if (!pointer) return std::nullopt;
  // With a monitor starting at 1920, a pointer at 2000 and 10 cropped from the left, x is 70.5;
  // the half moves it to the pixel's middle.
  return Point{pointer->root_x - origin->x - static_cast<double>(capture.cropLeft) + 0.5,
               pointer->root_y - origin->y - static_cast<double>(capture.cropTop) + 0.5};
}

}  // namespace kvhost::obs
