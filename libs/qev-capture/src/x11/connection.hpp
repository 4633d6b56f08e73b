#pragma once
// One Xlib connection owned by one thread, with protocol errors trapped per
// thread and a lost connection recorded instead of ending the process.
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qev/capture/status.hpp"
#include "tavro/support/result.hpp"

namespace qev::capture::x11 {

// The name of the property that marks a window that must never be captured.
inline constexpr const char* kExcludedProperty = "_QEV_CAPTURE_EXCLUDED";

class Connection {
 public:
  // NoDisplay when DISPLAY is unset, DisplayUnreachable when it cannot be opened.
  static tavro::support::Result<Connection, CaptureError> open();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  bool lost() const;
  Atom atom(const char* name);

 private:
  explicit Connection(Display* dpy);
  Display* dpy_ = nullptr;
  bool* lost_ = nullptr;  // owned; the exit handler writes it
};

// Counts the protocol errors raised on this thread while it lives; XSync first.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  // Syncs and reports whether an error arrived since the trap was set.
  bool failed();

 private:
  Display* dpy_;
  int saved_;
};

// Property helpers; nothing when the property is missing or of another format.
std::optional<std::vector<unsigned long>> get_cardinals(Connection& c, Window w, Atom property, Atom type);
std::optional<std::string> get_bytes(Connection& c, Window w, Atom property, Atom type);
bool has_property(Connection& c, Window w, Atom property);

// The process that created the window (X-Resource), or _NET_WM_PID; 0 when unknown.
std::uint32_t window_pid(Connection& c, Window w);

}  // namespace qev::capture::x11
