// Xlib connections: protocol errors are trapped instead of ending the process,
// and a broken connection is recorded on its display.
#include "x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace qev::capture::x11 {

using tavro::support::err;

namespace {

// The innermost trap set on this thread; each links to the one around it.
thread_local ErrorTrap* t_traps = nullptr;
std::mutex g_mutex;
std::set<Display*> g_ours;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;

int on_error(Display* dpy, XErrorEvent* event) {
  bool ours = false;
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    ours = g_ours.count(dpy) != 0;
    previous = g_previous;
  }
  if (ours) {
    for (ErrorTrap* t = t_traps; t; t = t->outer()) t->note(dpy, event->serial);
    return 0;
  }
  return previous ? previous(dpy, event) : 0;
}

// Xlib's default handler ends the process; ours only lets the display's exit
// handler below record the loss, and every later request then fails quietly.
int on_io_error(Display* dpy) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_ours.count(dpy) != 0) return 0;
    previous = g_previous_io;
  }
  return previous ? previous(dpy) : 0;
}

void on_io_exit(Display*, void* data) { *static_cast<bool*>(data) = true; }

}  // namespace

tavro::support::Result<Connection, CaptureError> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return err(CaptureError{CaptureErrorKind::NoDisplay, {}});
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return err(CaptureError{CaptureErrorKind::DisplayUnreachable, {}});
  return Connection(dpy);
}

Connection::Connection(Display* dpy) : dpy_(dpy), lost_(new bool(false)) {
  {
    std::lock_guard lock(g_mutex);
    g_ours.insert(dpy);
    XErrorHandler before = XSetErrorHandler(on_error);
    if (before != on_error) g_previous = before;
    XIOErrorHandler before_io = XSetIOErrorHandler(on_io_error);
    if (before_io != on_io_error) g_previous_io = before_io;
  }
  XSetIOErrorExitHandler(dpy, on_io_exit, lost_);
}

Connection::Connection(Connection&& other) noexcept : dpy_(other.dpy_), lost_(other.lost_) {
  other.dpy_ = nullptr;
  other.lost_ = nullptr;
}

Connection::~Connection() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  {
    std::lock_guard lock(g_mutex);
    g_ours.erase(dpy_);
  }
  delete lost_;
}

bool Connection::lost() const { return *lost_; }

Atom Connection::atom(const char* name) { return XInternAtom(dpy_, name, False); }

// Errors are told apart by the serial of the request they answer, so setting
// a trap needs no round trip, and reading it needs one only while a request
// of the trap has not been answered yet (none after a request with a reply).
ErrorTrap::ErrorTrap(Display* dpy) : outer_(t_traps), dpy_(dpy), first_(NextRequest(dpy)) { t_traps = this; }
ErrorTrap::~ErrorTrap() { t_traps = outer_; }
void ErrorTrap::note(Display* dpy, unsigned long serial) {
  if (dpy == dpy_ && serial >= first_) seen_ = true;
}
bool ErrorTrap::failed() {
  if (LastKnownRequestProcessed(dpy_) + 1 < NextRequest(dpy_)) XSync(dpy_, False);
  return seen_;
}

namespace {
struct Prop {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Prop() {
    if (data) XFree(data);
  }
};
bool read_prop(Connection& c, Window w, Atom property, Atom type, Prop& p) {
  ErrorTrap trap(c.dpy());
  unsigned long after = 0;
  const int rc = XGetWindowProperty(c.dpy(), w, property, 0, 1 << 16, False, type, &p.type, &p.format,
                                    &p.count, &after, &p.data);
  if (trap.failed() || rc != Success || !p.data || p.type == None) return false;
  return type == AnyPropertyType || p.type == type;
}
}  // namespace

std::optional<std::vector<unsigned long>> get_cardinals(Connection& c, Window w, Atom property, Atom type) {
  Prop p;
  if (!read_prop(c, w, property, type, p) || p.format != 32) return std::nullopt;
  const auto* v = reinterpret_cast<const unsigned long*>(p.data);
  return std::vector<unsigned long>(v, v + p.count);
}

std::optional<std::string> get_bytes(Connection& c, Window w, Atom property, Atom type) {
  Prop p;
  if (!read_prop(c, w, property, type, p) || p.format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p.data), p.count);
}

bool has_property(Connection& c, Window w, Atom property) {
  Prop p;
  return read_prop(c, w, property, AnyPropertyType, p);
}

std::uint32_t window_pid(Connection& c, Window w) {
  int event = 0, error = 0;
  if (XResQueryExtension(c.dpy(), &event, &error)) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    ErrorTrap trap(c.dpy());
    const Status st = XResQueryClientIds(c.dpy(), 1, &spec, &count, &values);
    const bool failed = trap.failed();
    std::uint32_t pid = 0;
    if (st == Success && !failed) {
      for (long i = 0; i < count; ++i) {
        const pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<std::uint32_t>(p);
      }
    }
    if (values) XResClientIdsDestroy(count, values);
    if (pid != 0) return pid;
  }
  auto v = get_cardinals(c, w, c.atom("_NET_WM_PID"), XA_CARDINAL);
  if (v && !v->empty() && (*v)[0] > 0 && (*v)[0] <= UINT32_MAX) return static_cast<std::uint32_t>((*v)[0]);
  return 0;
}

}  // namespace qev::capture::x11
