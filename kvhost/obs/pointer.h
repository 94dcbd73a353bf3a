// Where the mouse pointer is, in pixels of a display or window capture, on X11. The capture's
// own settings say which part of the screen it shows: a display capture one monitor (in the
// order the capture lists them: RandR's monitors, else its CRTCs, else the X screen) less its
// crop; a window capture one top-level window (by id, else by its name and class, as the
// capture finds it again after a restart) less its crop. Talks to the X server over its own
// XCB connection, so an X error is an answer and never ends the process. Wayland has no way for
// a client to read the pointer: there the capture's own screencast stream would have to hand
// over the cursor position it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvhost/obs/follow.h"

namespace kvhost::obs {

enum class CaptureKind { Display, Window };

struct CaptureSettings {
  CaptureKind kind = CaptureKind::Display;
  std::string server;  // the X display a display capture names; empty: $DISPLAY
  int64_t screen = 0;
  std::string window;  // a window capture's "id\r\nname\r\nclass"
  int64_t cropLeft = 0;
  int64_t cropTop = 0;
};

// The pointer's hotspot as a point on the capture (the middle of the pixel it is on), or none
// when there is no X server, the window is not there, or the monitor is not found. The point
// may lie outside the capture. Safe to call from any thread.
std::optional<Point> PointerOnCapture(const CaptureSettings& capture);

}  // namespace kvhost::obs
