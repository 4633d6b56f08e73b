// Monitors from RandR and windows from the window manager's client list.
#include "x11/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "tavro/support/text.hpp"

namespace qev::capture::x11 {

// Turns X server state into monitors, window lists, window facts and the rectangles of marked
// windows, all over a Connection the caller owns. Windows can vanish between two requests, so a
// failed query comes back as an empty optional instead of a partial answer. window_facts combines
// window_rect with the property helpers, while excluded_rects walks the window tree from the root.
// Nothing is cached, so each call shows the desktop as it is at that moment.
std::optional<std::vector<Monitor>> monitors(Connection& c) {
  int event = 0, error = 0;
  std::vector<Monitor> out;
  if (XRRQueryExtension(c.dpy(), &event, &error)) {
    ErrorTrap trap(c.dpy());
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(c.dpy(), c.root(), True, &n);
    const bool failed = trap.failed();
    // The failure is reported rather than falling through to the whole-screen entry below, which
    // would pass off an error as a desktop without RandR monitors.
    if (failed) {
      if (info) XRRFreeMonitors(info);
      return std::nullopt;
    }
    for (int i = 0; i < n; ++i)
      if (info[i].width >= 0 && info[i].height >= 0)
        out.push_back(Monitor{info[i].name, DeskRect{info[i].x, info[i].y, std::uint32_t(info[i].width),
                                                     std::uint32_t(info[i].height)}});
    if (info) XRRFreeMonitors(info);
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(c.dpy());
    out.push_back(Monitor{c.root(), DeskRect{0, 0, std::uint32_t(WidthOfScreen(s)), std::uint32_t(HeightOfScreen(s))}});
  }
  return out;
}

// Asks the server again on each call, so the handle of a monitor that has since gone finds
// nothing. The caller cannot tell that from a failed query.
std::optional<Monitor> find_monitor(Connection& c, std::uint64_t handle) {
  auto all = monitors(c);
  if (!all) return std::nullopt;
  for (const Monitor& m : *all)
    if (m.name == handle) return m;
  return std::nullopt;
}

std::optional<std::vector<Window>> top_level_windows(Connection& c) {
  for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    if (auto v = get_cardinals(c, c.root(), c.atom(list), XA_WINDOW)) {
      std::vector<Window> out(v->begin(), v->end());
      // The stacking list runs from bottom to top, so windows 1, 2, 3 become 3, 2, 1.
      if (std::string_view(list) == "_NET_CLIENT_LIST_STACKING") std::reverse(out.begin(), out.end());
      return out;  // front to back
    }
  }
  // Reached when neither list can be read from the root, for instance without a window manager
  // that publishes them.
  ErrorTrap trap(c.dpy());
  Window root_ret = None, parent = None;
  Window* children = nullptr;
  unsigned n = 0;
  const Status ok = XQueryTree(c.dpy(), c.root(), &root_ret, &parent, &children, &n);
  const bool failed = trap.failed();
  if (!ok || failed) {
    if (children) XFree(children);
    return std::nullopt;
  }
  std::vector<Window> out(children, children + n);
  if (children) XFree(children);
  std::reverse(out.begin(), out.end());  // the tree lists bottom to top
  return out;
}

// Attributes give the size and border, and translating the window's own origin gives its place on
// the root. The viewable flag is written only on success, so callers must set a starting value.
std::optional<DeskRect> window_rect(Connection& c, Window w, bool* viewable) {
  ErrorTrap trap(c.dpy());
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = None;
  const Status got = XGetWindowAttributes(c.dpy(), w, &a);
  const Bool moved = got ? XTranslateCoordinates(c.dpy(), w, c.root(), 0, 0, &x, &y, &child) : False;
  if (trap.failed() || !got || !moved) return std::nullopt;
  if (viewable) *viewable = a.map_state == IsViewable;
  // The translated origin lies inside the border, so the border is taken off the position once and
  // added to the size twice: origin 100,50 with width 800 and border 2 gives x 98, y 48, width
  // 804.
  return DeskRect{x - a.border_width, y - a.border_width, std::uint32_t(a.width + 2 * a.border_width),
                  std::uint32_t(a.height + 2 * a.border_width)};
}

namespace {

// A Latin-1 byte equals its code point, so 0xE9 becomes the two bytes C3 A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) tavro::support::append_utf8(out, ch);
  return out;
}

// Each attempt accepts a single property type, since get_bytes gives nothing for another one. The
// type decides the decoding, which is why WM_NAME is tried twice: as Latin-1 and as UTF-8.
std::string window_title(Connection& c, Window w) {
  if (auto t = get_bytes(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING")))
    return tavro::support::to_valid_utf8(*t);
  if (auto t = get_bytes(c, w, XA_WM_NAME, XA_STRING)) return latin1_to_utf8(*t);
  if (auto t = get_bytes(c, w, XA_WM_NAME, c.atom("UTF8_STRING"))) return tavro::support::to_valid_utf8(*t);
  return {};
}

// Trimmed, not empty, and free of control characters.
bool title_is_listable(std::string_view t) {
  if (t.empty()) return false;
  std::size_t pos = 0;
  while (pos < t.size()) {
    auto cp = tavro::support::next_code_point(t, pos);
    if (!cp || *cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f)) return false;
  }
  return true;
}

// A missing list counts as one without the atom.
bool has_atom(const std::optional<std::vector<unsigned long>>& list, Atom a) {
  return list && std::find(list->begin(), list->end(), a) != list->end();
}

}  // namespace

std::optional<WindowFacts> window_facts(Connection& c, Window w) {
  XWindowAttributes a{};
  {
    // Only a failure here means the window is gone. The later reads fall back to pid 0, an empty
    // title or an absent state, so a window that sets few properties still gets its facts.
    ErrorTrap trap(c.dpy());
    const Status got = XGetWindowAttributes(c.dpy(), w, &a);
    if (trap.failed() || !got) return std::nullopt;
  }
  WindowFacts f;
  f.id = w;
  f.pid = window_pid(c, w);
  const std::string raw = window_title(c, w);
  f.title = std::string(tavro::support::trim_white_space(raw));
  f.title_ok = title_is_listable(f.title);

  const auto wm_state = get_cardinals(c, w, c.atom("WM_STATE"), c.atom("WM_STATE"));
  // The first value of WM_STATE is the state; a window without the property is not taken for
  // iconic.
  const bool iconic = wm_state && !wm_state->empty() && (*wm_state)[0] == IconicState;
  const auto net_state = get_cardinals(c, w, c.atom("_NET_WM_STATE"), XA_ATOM);
  const bool hidden = has_atom(net_state, c.atom("_NET_WM_STATE_HIDDEN"));
  f.shown = a.map_state == IsViewable && !iconic && !hidden;

  const auto types = get_cardinals(c, w, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  // Only the first listed type counts, and a window that lists none is treated as normal.
  const bool odd_type = types && !types->empty() && (*types)[0] != c.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  Window owner = None;
  const bool owned = XGetTransientForHint(c.dpy(), w, &owner) && owner != None;
  f.excluded = a.override_redirect || odd_type || owned ||
               has_atom(net_state, c.atom("_NET_WM_STATE_SKIP_TASKBAR")) ||
               has_property(c, w, c.atom(kExcludedProperty));

  if (auto r = window_rect(c, w)) f.bounds = DeskRect{r->x, r->y, std::uint32_t(a.width), std::uint32_t(a.height)};
  if (auto cls = get_bytes(c, w, XA_WM_CLASS, XA_STRING)) {
    std::size_t from = 0;
    // WM_CLASS holds strings that each end in NUL. For "term\0Terminal\0" the search starts at 0,
    // then 5, and stops at 14, the size, giving two ids. A last string without its NUL is kept
    // too.
    while (from < cls->size()) {
      const std::size_t nul = cls->find('\0', from);
      std::string part = cls->substr(from, nul == std::string::npos ? std::string::npos : nul - from);
      if (!part.empty()) f.app_ids.push_back(latin1_to_utf8(part));
      if (nul == std::string::npos) break;
      from = nul + 1;
    }
  }
  return f;
}

namespace {

// Tests the children of w for the mark and descends while depth lasts. Starting at the root with
// depth 2, it tests three levels of windows. A tree query that fails anywhere below ends the whole
// search with false, so the caller never takes an incomplete list for a full one.
bool collect_excluded(Connection& c, Window w, Atom mark, int depth, std::vector<DeskRect>& out) {
  Window root_ret = None, parent = None;
  Window* children = nullptr;
  unsigned n = 0;
  {
    ErrorTrap trap(c.dpy());
    const Status ok = XQueryTree(c.dpy(), w, &root_ret, &parent, &children, &n);
    if (trap.failed() || !ok) {
      if (children) XFree(children);
      return false;
    }
  }
  // Copied so that the Xlib memory is released before the recursion and its early returns.
  std::vector<Window> list(children, children + n);
  if (children) XFree(children);
  for (Window child : list) {
    bool viewable = false;
    auto rect = window_rect(c, child, &viewable);
    if (!rect || !viewable) continue;  // gone meanwhile, or not on screen
    // Child windows are clipped to their parent, so the rectangle of a marked window already
    // covers them and the search need not go deeper.
    if (has_property(c, child, mark)) {
      out.push_back(*rect);
      continue;
    }
    if (depth > 0 && !collect_excluded(c, child, mark, depth - 1, out)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<DeskRect>> excluded_rects(Connection& c) {
  std::vector<DeskRect> out;
  // Clients sit at most two levels below the root inside window-manager frames.
  if (!collect_excluded(c, c.root(), c.atom(kExcludedProperty), 2, out)) return std::nullopt;
  return out;
}

}  // namespace qev::capture::x11
