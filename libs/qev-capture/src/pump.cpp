// The capture pump on X11: a thread per run that waits on the X connection
// and a stop signal, takes damaged frames at the pace of the share and ends
// with exactly one end event.
// The log header comes before Xlib, whose macros (Bool, Status) clash with it.
#include "qev/log/log.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "qev/capture/exclusion.hpp"
#include "qev/capture/pump.hpp"
#include "x11/desktop.hpp"
#include "x11/grabber.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::capture {

using tavro::support::err;

namespace {

class SteadyClock final : public Clock {
 public:
  std::uint64_t now() override {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
  }
};

CaptureStatus failed(const CaptureError& e) { return CaptureStatus::failed(std::string(capture_error_code(e))); }
CaptureStatus failed(CaptureErrorKind k) { return failed(CaptureError{k, {}}); }

// Keeps the server grabbed while excluded windows are found and the desktop
// is read, so no marked window can appear in between.
class ServerGrab {
 public:
  explicit ServerGrab(Display* dpy) : dpy_(dpy) { XGrabServer(dpy_); }
  ~ServerGrab() {
    XUngrabServer(dpy_);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

struct Run {
  CaptureTarget target;
  bool capture_cursor = false;
  RunState* state = nullptr;
  int stop_fd = -1;

  CaptureStatus body();
};

CaptureStatus Run::body() {
  auto conn = x11::Connection::open();
  if (!conn) return failed(conn.error());
  x11::Connection& c = *conn;
  Display* dpy = c.dpy();
  int damage_event = 0, damage_error = 0, rr_event = 0, rr_error = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error))
    return failed(CaptureErrorKind::ProtocolError);
  const bool randr = XRRQueryExtension(dpy, &rr_event, &rr_error);

  const bool is_window = target.kind == CaptureSourceKind::Window;
  const Window window = is_window ? Window(target.handle) : None;
  std::optional<x11::Grabber> grabber;
  if (is_window) {
    if (x11::window_pid(c, window) != target.process_id ||
        x11::has_property(c, window, c.atom(x11::kExcludedProperty)))
      return failed(CaptureErrorKind::UnknownWindow);
    x11::ErrorTrap trap(dpy);
    XSelectInput(dpy, window, StructureNotifyMask);
    if (trap.failed()) return failed(CaptureErrorKind::UnknownWindow);
    auto g = x11::Grabber::for_window(c, window);
    if (!g) return failed(g.error());
    grabber.emplace(std::move(g).value());
  } else {
    auto m = x11::find_monitor(c, target.handle);
    if (!m) return failed(CaptureErrorKind::UnknownMonitor);
    // Marked windows must be found before any frame of a display leaves.
    if (!display_exclusion_guaranteed() || !x11::excluded_rects(c))
      return failed(CaptureErrorKind::CurtainRefusesMonitor);
    if (randr) XRRSelectInput(dpy, c.root(), RRScreenChangeNotifyMask);
    auto g = x11::Grabber::for_area(c, m->rect);
    if (!g) return failed(g.error());
    grabber.emplace(std::move(g).value());
  }
  const Damage damage = XDamageCreate(dpy, is_window ? window : c.root(), XDamageReportNonEmpty);
  XFlush(dpy);

  // A display's monitor is looked up again before each frame and while idle:
  // monitors made with RandR's monitor requests come and go without an event.
  CaptureStatus end = CaptureStatus::stopped();
  auto refresh_monitor = [&] {
    auto m = x11::find_monitor(c, target.handle);
    if (!m) {
      end = c.lost() ? failed(CaptureErrorKind::ConnectionLost) : CaptureStatus::source_unavailable();
      return false;
    }
    if (!(m->rect == grabber->area())) grabber->set_area(m->rect);
    return true;
  };
  bool dirty = true;  // the first frame is taken without waiting for damage
  int failures = 0;
  auto finish = [&](CaptureStatus s) {
    end = std::move(s);
    return true;
  };
  bool done = false;
  while (!done) {
    while (!c.lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damage_event + XDamageNotify) {
        dirty = true;
      } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == window) {
        done = finish(CaptureStatus::source_unavailable());
      } else if (randr && ev.type == rr_event + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        done = !refresh_monitor();
        dirty = true;
      }
    }
    if (done) break;
    if (c.lost()) {
      end = failed(CaptureErrorKind::ConnectionLost);
      break;
    }

    std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
    if (dirty) {
      wait = CapturePump::time_to_deadline(*state);
      if (wait.count() == 0) {
        dirty = false;
        XDamageSubtract(dpy, damage, None, None);
        std::vector<std::uint8_t> pixels = state->pixels->take();
        ItemRect item;
        x11::Grabber::Outcome outcome;
        if (!is_window && !refresh_monitor()) break;
        if (is_window) {
          ServerGrab hold(dpy);  // the strips of one grab show one moment of the window
          outcome = grabber->grab(pixels, item);
          if (outcome == x11::Grabber::Outcome::Ok && capture_cursor) grabber->draw_cursor(pixels);
        } else {
          ServerGrab hold(dpy);
          auto rects = x11::excluded_rects(c);
          if (!rects) {
            end = c.lost() ? failed(CaptureErrorKind::ConnectionLost) : failed(CaptureErrorKind::CurtainRefusesMonitor);
            break;
          }
          outcome = grabber->grab(pixels, item);
          if (outcome == x11::Grabber::Outcome::Ok) {
            if (capture_cursor) grabber->draw_cursor(pixels);
            grabber->mask(pixels, *rects);  // after the pointer: nothing shows through
          }
        }
        using O = x11::Grabber::Outcome;
        if (outcome == O::Gone) {
          end = CaptureStatus::source_unavailable();
          break;
        }
        if (outcome == O::TooLarge) {
          end = failed(CaptureErrorKind::FrameTooLarge);
          break;
        }
        if (outcome == O::Failed || c.lost()) {
          end = c.lost() ? failed(CaptureErrorKind::ConnectionLost) : failed(CaptureErrorKind::ProtocolError);
          break;
        }
        if (outcome == O::Resized) dirty = true;  // the next pass reads at the new size
        if (outcome == O::Skipped && ++failures > 100) {
          end = failed(CaptureErrorKind::ProtocolError);
          break;
        }
        if (outcome == O::Ok) {
          failures = 0;
          auto r = CapturePump::map_packed(*state, std::move(pixels), item.width, item.height, item,
                                           std::chrono::nanoseconds(0));
          if (!r) {
            end = failed(r.error());
            break;
          }
        } else {
          state->pixels->give(std::move(pixels));  // nothing was read into it
        }
        continue;
      }
    }

    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ms = int(std::min<std::int64_t>((wait.count() + 999'999) / 1'000'000, 100));
    const int n = poll(fds, 2, ms);
    if (fds[1].revents & POLLIN) break;  // stop
    if (n == 0 && !is_window && !refresh_monitor()) break;
    if (n == 0 && !dirty && CapturePump::poll_idle(*state)) dirty = true;  // rebuild: read afresh
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      XPending(dpy);  // lets Xlib notice the broken connection
      if (!c.lost()) XNoOp(dpy), XFlush(dpy);
    }
  }
  if (!c.lost()) {
    x11::ErrorTrap trap(dpy);
    XDamageDestroy(dpy, damage);
    (void)trap.failed();
  }
  grabber.reset();
  return end;
}

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

struct CapturePump::Running {
  std::thread thread;
  int stop_fd = -1;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  ~Running() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

CapturePump::CapturePump(std::shared_ptr<Clock> clock, std::shared_ptr<AdmissionPolicy> admission)
    : clock_(std::move(clock)), admission_(std::move(admission)) {}

CapturePump::~CapturePump() { stop(); }

Result<void, CaptureStatus> CapturePump::start(const CaptureSettings& settings, std::shared_ptr<FrameSink> sink,
                                               CaptureObserver observer) {
  if (!capture_devices_disabled()) return err(CaptureStatus::failed("screen-devices-disabled"));
  if (thread_ && !thread_->finished->load()) return err(CaptureStatus::busy());
  // The end observer itself cannot wait for its own thread.
  if (thread_ && thread_->thread.get_id() == std::this_thread::get_id()) return err(CaptureStatus::busy());
  stop();
  if (!settings.source) return err(CaptureStatus::source_unavailable());
  auto target = ShareSourceId::parse(*settings.source, own_process_id());
  if (!target) return err(CaptureStatus::source_unavailable());

  auto state = std::make_shared<RunState>();
  state->frame_interval = frame_interval_for(settings.frame_rate);
  state->source_kind = target->kind;
  state->clock = clock_;
  state->admission = admission_;
  state->sink = std::move(sink);
  state->geometry = std::make_shared<GeometryListener>(std::move(observer));
  state->covered_slot = covered_slot_;

  auto running = std::make_unique<Running>();
  running->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (running->stop_fd < 0) return err(CaptureStatus::failed("capture-unavailable"));
  try {
    running->thread = std::thread([state, finished = running->finished, run = Run{*target, settings.capture_cursor,
                                                                                   state.get(), running->stop_fd}]() mutable {
      tavro::support::name_this_thread(kCaptureThreadName);
      CaptureStatus status = CaptureStatus::failed("screen-callback-failed");
      try {
        status = run.body();
      } catch (const std::exception& e) {
        QEV_WARN("qev_capture::pump").text("error", e.what()).msg("capture callback failed");
      } catch (...) {
        QEV_WARN("qev_capture::pump").msg("capture callback failed");
      }
      // Finished before the end is reported: a start that follows the end
      // event joins this thread, which has only the report left to do.
      finished->store(true);
      try {
        CapturePump::finish_run(*state, std::move(status));
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    return err(CaptureStatus::failed("capture-unavailable"));
  }
  thread_ = std::move(running);
  return tavro::support::Ok{};
}

void CapturePump::stop() {
  if (!thread_) return;
  auto running = std::move(thread_);
  const std::uint64_t one = 1;
  (void)!::write(running->stop_fd, &one, sizeof one);
  if (!running->thread.joinable()) return;
  // Called by the end observer: the thread has only its end report left.
  if (running->thread.get_id() == std::this_thread::get_id())
    running->thread.detach();
  else
    running->thread.join();
}

}  // namespace qev::capture
