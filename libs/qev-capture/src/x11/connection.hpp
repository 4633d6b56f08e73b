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

// Notes the protocol errors of requests made on this thread while it lives.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Whether a request since the trap was set failed (syncs when needed).
  bool failed();
  // Called by the error handler for each trap set on the thread.
  void note(Display* dpy, unsigned long serial);
  ErrorTrap* outer() const { return outer_; }

 private:
  ErrorTrap* outer_;
  Display* dpy_;
  unsigned long first_;
  bool seen_ = false;
};

// Property helpers; nothing when the property is missing or of another format.
std::optional<std::vector<unsigned long>> get_cardinals(Connection& c, Window w, Atom property, Atom type);
std::optional<std::string> get_bytes(Connection& c, Window w, Atom property, Atom type);
bool has_property(Connection& c, Window w, Atom property);

// The process that created the window (X-Resource), or _NET_WM_PID; 0 when unknown.
std::uint32_t window_pid(Connection& c, Window w);

}  // namespace qev::capture::x11
