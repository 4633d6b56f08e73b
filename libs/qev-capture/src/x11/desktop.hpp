#pragma once
// What the X server says about monitors and top-level windows.
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "qev/capture/mask.hpp"
#include "x11/connection.hpp"

namespace qev::capture::x11 {

struct Monitor {
  Atom name = None;  // the source handle
  DeskRect rect;
};
// RandR monitors in server order; one for the whole screen (handle: the root
// window) when RandR has none. Nothing when the query fails.
std::optional<std::vector<Monitor>> monitors(Connection& c);
std::optional<Monitor> find_monitor(Connection& c, std::uint64_t handle);

struct WindowFacts {
  Window id = None;
  std::uint32_t pid = 0;
  std::string title;  // trimmed
  bool title_ok = false;
  bool shown = false;     // viewable and neither iconic nor hidden
  bool excluded = false;  // tool, owned, non-normal type, skip-taskbar, override-redirect, marked
  DeskRect bounds;
  std::vector<std::string> app_ids;  // WM_CLASS instance and class
};

// _NET_CLIENT_LIST (stacking order when offered), else the children of the
// root. Nothing when the tree cannot be read.
std::optional<std::vector<Window>> top_level_windows(Connection& c);
std::optional<WindowFacts> window_facts(Connection& c, Window w);
// The window's rectangle on the desktop, border included; nothing when it is gone.
std::optional<DeskRect> window_rect(Connection& c, Window w, bool* viewable = nullptr);

// Every viewable window marked as excluded, searched down to the clients
// inside window-manager frames. Nothing when the tree cannot be read.
std::optional<std::vector<DeskRect>> excluded_rects(Connection& c);

}  // namespace qev::capture::x11
