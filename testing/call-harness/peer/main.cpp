// qev-call-peer: the application's call side without a window, driven over
// standard input for the end-to-end tests. It sets up the engine bridge as
// the application does (settings store, secret store, call service) in the
// folders of its environment and answers one line per request:
//
//   join <code>        the call start for a room code: "ok" or "error <text>"
//   leave              the leave command's body: "ok"
//   snapshot           the snapshot document (one line of JSON)
//   audio <peer id>    audio packets received from that peer so far, or -1
//   command <name> <json arguments>
//                      a page's command through the application's dispatch:
//                      "ok", "ok <reply JSON>" or "error <text>"
//   flood <n> <name> <json arguments>
//                      the same page command <n> times at once, without waiting
//                      between them: {"ok": count, "errors": {text: count}}
//   events <name>      the payloads of that window event emitted since the
//                      last asking (a JSON array); the peer has no windows, its
//                      shell only records what they would get
//   clipboard          the CLIPBOARD selection as another client reads it
//                      (xclip), as a JSON string; only with a display
//   drop <path>        the path dropped onto a window (the drop allowlist): "ok"
//   find <tid>         find_transfer: "ok <path>" or "error <text>"
//   video <peer id>    video frames decoded from that peer so far, or -1
//   pictures <peer id> <ms>
//                      the pictures of that peer's camera reaching the frame
//                      hub within <ms>: "ok <test-pattern pictures> <other
//                      pictures> <ms of the last pattern, -1 for none>
//                      <source width> <source height>"
//   advance <seconds>  moves the call service's clock forward: "ok"
//   exchange           the call's contact exchange: request counter and the
//                      open requests per participant, as one line of JSON
//   screen <peer id> <ms> [<x> <y>]
//                      the frames of that peer's share that a window subscribed
//                      to them (RGBA, up to 1920x1080) receives within <ms>, as
//                      JSON: frames, the last one's width, height, centre pixel
//                      [r, g, b], the pixel at x, y when asked, and the
//                      steady-clock time of arrival (ns)
//   await_screen <peer id> <RRGGBB> <ms>
//                      the steady-clock time (ns) of the first frame of that
//                      share whose centre shows the colour, or -1 after <ms>
//   page <expression>  with --panel: the expression evaluated in the panel's
//                      page, as JSON (one line); "page@<window> <expression>"
//                      evaluates it in that window's page
//   window <label>     with --windows: that window as X sees it, as JSON:
//                      exists, visible, x, y, width, height, xid, below (the
//                      top-level window directly beneath it) and inputRects
//                      (the rectangles of its input shape, 0 for none) and
//                      drawnWhole (its bounding shape covers all of it)
//   gofa               this machine takes meetings (what the check for Gofa reports): "ok";
//                      with TAVRO_CONTAINER_DIR set, the recordings library is
//                      installed there and Gofa's registration decides instead
//   quit               leaves, waits for the contacts' and the chats' last
//                      writes as the application's quit does, and ends
//
// A command's name may carry "@<window>" for a window other than the panel.
// With --suite it also runs the suite module, in the container that
// TAVRO_CONTAINER_DIR names, as the application does. With --panel (and a
// display) it also opens the panel window with its page, whose commands go
// through the same dispatch. With --windows (and a display) the share window
// and the annotation overlay come and go with the snapshot as in the
// application, their pages pulling frames through the frame scheme. With
// --pill (and a display) the call window comes and goes with the call as in
// the application, its tiles pulling the cameras' frames the same way.
//
// Its ICE agent gathers on 127.0.0.1 only; the signaling address comes from
// --signaling and is put into the snapshot's settings. Its camera is the
// moving test pattern (colour bars whose luma rises from left to right), for
// the call and for the Ovidra capture's preview.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/calls/transfer_list.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/contacts/commands.hpp"
#include "qev/app/contacts/module.hpp"
#include "qev/app/devices/device_bindings.hpp"
#include "qev/app/devices/device_call_audio.hpp"
#include "qev/app/diagnostics/links.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/frames/module.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/frames/webkit_scheme.hpp"
#include "qev/app/ovidra/commands.hpp"
#include "qev/app/ovidra/preview_commands.hpp"
#include "qev/app/recording/consent_commands.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/recording/meeting_recordings.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/suite/module.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/overlay.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/session_bus.hpp"
#include "qev/app/surface/share_window.hpp"
#include "qev/app/surface/shell.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/engine/start.hpp"
#include "qev/log/files.hpp"
#include "qev/media/camera_backend.hpp"
#include "qev/media/frame_packet.hpp"
#include "qev/rtc_native/factory.hpp"

// Last: X11's macros (None, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace {

using namespace qev;

// Keeps a weak hold on every link, so that the statistics of a peer's connection can be read.
class Links final : public engine::PeerLinkStarter {
 public:
  explicit Links(std::shared_ptr<engine::PeerLinkStarter> inner) : inner_(std::move(inner)) {}
  engine::StartedLink start(std::shared_ptr<engine::SessionContext> context, std::string peer,
                            std::uint64_t incarnation,
                            signal::QueueSender<engine::PeerEvent> events) override {
    auto started = inner_->start(std::move(context), peer, incarnation, std::move(events));
    std::lock_guard lock(mu_);
    links_[peer] = started.link;
    return started;
  }
  std::shared_ptr<rtc::RtcPeer> connection(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = links_.find(peer);
    auto link = it == links_.end() ? nullptr : it->second.lock();
    return link ? link->connection() : nullptr;
  }

 private:
  std::shared_ptr<engine::PeerLinkStarter> inner_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<engine::PeerLink>> links_;
};

// Real time plus whatever the test skipped: a wait due in skipped time is
// woken at the skip, one that is not yet due still fires at its real time.
class SkipClock final : public engine::EngineClock {
 public:
  explicit SkipClock(std::shared_ptr<engine::EngineClock> real) : real_(std::move(real)) {}
  engine::MonotonicInstant now() const override {
    std::lock_guard lock(mu_);
    return real_->now() + skipped_;
  }
  std::unique_ptr<engine::Alarm> alarm(engine::MonotonicInstant at,
                                       std::shared_ptr<signal::WakeSignal> wake) override {
    std::lock_guard lock(mu_);
    std::erase_if(waits_, [](const auto& w) { return w.expired(); });
    waits_.push_back(wake->bell());
    return real_->alarm(at - skipped_, std::move(wake));
  }
  void advance(std::chrono::nanoseconds d) {
    std::vector<std::weak_ptr<async::WakerBell>> waits;
    {
      std::lock_guard lock(mu_);
      skipped_ += d;
      std::erase_if(waits_, [](const auto& w) { return w.expired(); });
      waits = waits_;
    }
    for (auto& w : waits)
      if (auto bell = w.lock()) bell->notify();
  }

 private:
  std::shared_ptr<engine::EngineClock> real_;
  mutable std::mutex mu_;
  std::chrono::nanoseconds skipped_{0};
  std::vector<std::weak_ptr<async::WakerBell>> waits_;
};

template <class T>
T wait(app::surface::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// The clipboard as a second X client sees it.
std::string read_clipboard() {
  std::string out;
  FILE* p = popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The new pictures of `peer`'s camera that the frame hub gets within `span`
// (the first pull may be the picture it holds): how many show the test
// pattern (the darkest luma of the right eighth of the middle row well above
// that of the left eighth), how many do not, when the last pattern came, and
// the source size of the last picture.
std::string camera_pictures(app::surface::Runtime& rt, media::FrameHub& hub,
                            const std::string& peer, std::chrono::milliseconds span) {
  auto id =
      hub.subscribe({"harness", media::FrameRole{media::FrameKind::Camera, peer}, 160, 120, 15});
  if (!id) return "error " + std::string(media::text(id.error()));
  const auto start = std::chrono::steady_clock::now();
  int patterns = 0, others = 0;
  long long last_pattern = -1;
  std::uint32_t width = 0, height = 0;
  while (std::chrono::steady_clock::now() - start < span) {
    auto pulled = wait(rt, [&]() -> boost::asio::awaitable<std::optional<media::PullOutcome>> {
      auto p = co_await hub.next_packet(id.value(), media::PacketFormat::I420,
                                        std::chrono::milliseconds(200));
      if (!p) co_return std::nullopt;
      co_return std::move(p).value();
    }());
    if (!pulled || pulled->kind != media::PullKind::Packet) continue;
    const auto& h = pulled->packet.header;
    const auto& bytes = pulled->packet.bytes;
    if (h.width < 8 || bytes.size() < media::kPacketHeaderSize + std::size_t(h.width) * h.height)
      continue;
    const std::uint8_t* row =
        bytes.data() + media::kPacketHeaderSize + std::size_t(h.height / 2) * h.width;
    std::uint32_t left = 255, right = 255;
    for (std::uint32_t x = 0; x < h.width / 8; ++x) {
      left = std::min<std::uint32_t>(left, row[x]);
      right = std::min<std::uint32_t>(right, row[h.width - 1 - x]);
    }
    width = h.source_width, height = h.source_height;
    if (int(right) - int(left) > 100) {
      ++patterns;
      last_pattern = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    } else {
      ++others;
    }
  }
  hub.unsubscribe(id.value());
  return "ok " + std::to_string(patterns) + " " + std::to_string(others) + " " +
         std::to_string(last_pattern) + " " + std::to_string(width) + " " + std::to_string(height);
}
// A shell without windows that keeps the events the windows would get.
class EventShell final : public app::surface::Shell {
 public:
  using VoidResult = app::surface::VoidResult;
  VoidResult create_window(const app::surface::WindowSpec&) override { return none(); }
  bool has_window(std::string_view) const override { return false; }
  VoidResult show(std::string_view) override { return none(); }
  VoidResult hide(std::string_view) override { return none(); }
  VoidResult close(std::string_view) override { return none(); }
  VoidResult unminimize(std::string_view) override { return none(); }
  VoidResult focus(std::string_view) override { return none(); }
  VoidResult show_without_focus(std::string_view) override { return none(); }
  VoidResult deliver_event(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    auto& kept = events_[std::string(name)];
    if (kept.size() < 10'000) kept.push_back(payload);
    return {};
  }
  void post_main(std::function<void()> job) override { job(); }
  bool on_main_thread() const override { return true; }
  void set_call_handler(std::function<void(app::commands::Call)>) override {}
  void set_window_event_handler(std::function<void(const app::surface::WindowEvent&)>) override {}
  void set_run_event_handler(std::function<void(app::surface::RunEvent&)>) override {}
  void request_exit(std::optional<int>) override {}
  int run() override { return 0; }
  // The payloads of `name` since the last call.
  std::vector<std::string> take(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::exchange(events_[name], {});
  }

 private:
  static VoidResult none() { return tavro::support::err(std::string("no windows here")); }
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> events_;
};

// One share's frames as a subscribed window pulls them.
struct ScreenWatch {
  std::shared_ptr<media::FrameHub> hub;
  std::map<std::string, std::uint32_t> subscriptions;

  struct Seen {
    int frames = 0;
    media::PacketHeader last;
    std::array<int, 3> centre{};
    std::optional<std::array<int, 3>> pixel;  // at the asked point
    std::int64_t at = -1;
  };

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::optional<std::uint32_t> subscription(const std::string& peer) {
    if (auto it = subscriptions.find(peer); it != subscriptions.end()) return it->second;
    auto id = hub->subscribe({"harness", {media::FrameKind::Screen, peer}, 1920, 1080, 60});
    if (!id) return std::nullopt;
    subscriptions[peer] = *id;
    return *id;
  }

  // Pulls until `until`, or until `stop` holds for a frame.
  boost::asio::awaitable<Seen> watch(
      std::string peer, std::chrono::steady_clock::time_point until,
      std::function<bool(const std::array<int, 3>&)> stop,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> point = std::nullopt) {
    Seen seen;
    auto id = subscription(peer);
    if (!id) co_return seen;
    for (auto left = until - std::chrono::steady_clock::now(); left.count() > 0;
         left = until - std::chrono::steady_clock::now()) {
      auto out =
          co_await hub->next_packet(*id, media::PacketFormat::Rgba,
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      if (!out || out->kind != media::PullKind::Packet) continue;
      const auto& h = out->packet.header;
      const auto& bytes = out->packet.bytes;
      const std::size_t at =
          media::kPacketHeaderSize + (std::size_t{h.height / 2} * h.width + h.width / 2) * 4;
      if (at + 3 > bytes.size()) continue;
      ++seen.frames;
      seen.last = h;
      seen.centre = {bytes[at], bytes[at + 1], bytes[at + 2]};
      seen.pixel.reset();
      if (point && point->first < h.width && point->second < h.height) {
        const std::size_t p =
            media::kPacketHeaderSize + (std::size_t{point->second} * h.width + point->first) * 4;
        if (p + 3 <= bytes.size())
          seen.pixel = std::array<int, 3>{bytes[p], bytes[p + 1], bytes[p + 2]};
      }
      seen.at = now_ns();
      if (stop && stop(seen.centre)) break;
    }
    co_return seen;
  }
};

std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A window page's answer to `expression`, evaluated on the GTK thread.
std::string evaluate(app::surface::WebkitShell& shell, const std::string& label,
                     const std::string& expression) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  shell.post_main([&shell, answer, label, expression] {
    WebKitWebView* view = shell.view(label);
    if (view == nullptr) return answer->set_value("null");
    const std::string script = "JSON.stringify(" + expression + ")";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> held(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
          std::string out = "null";
          if (value != nullptr && jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            out = text;
            g_free(text);
          }
          if (value != nullptr) g_object_unref(value);
          (*held)->set_value(out);
        },
        new std::shared_ptr<std::promise<std::string>>(answer));
  });
  return future.get();
}

// The top-level window (a child of the root) that holds `w`, None when gone.
Window top_level(Display* x, Window w) {
  for (int depth = 0; depth < 16 && w != None; ++depth) {
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x, w, &root, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

// A window as the X server sees it, read on the GTK thread.
std::string x_window(app::surface::WebkitShell& shell, const std::string& label) {
  std::promise<std::string> answer;
  auto future = answer.get_future();
  shell.post_main([&shell, &answer, label] {
    nlohmann::json out{{"exists", false}};
    WebKitWebView* view = shell.view(label);
    GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk)) {
      Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
      const Window self = GDK_WINDOW_XID(gdk);
      XWindowAttributes a{};
      Window child = None;
      int rx = 0, ry = 0;
      if (XGetWindowAttributes(x, self, &a) &&
          XTranslateCoordinates(x, self, DefaultRootWindow(x), 0, 0, &rx, &ry, &child)) {
        out = {{"exists", true},
               {"visible", a.map_state == IsViewable},
               {"x", rx},
               {"y", ry},
               {"width", a.width},
               {"height", a.height},
               {"xid", static_cast<unsigned long>(self)},
               {"below", 0}};
        // The rectangles that take pointer input (XShape's input shape).
        int count = 0, ordering = 0;
        if (XRectangle* r = XShapeGetRectangles(x, self, ShapeInput, &count, &ordering)) XFree(r);
        out["inputRects"] = count;
        // Where the window is drawn at all (XShape's bounding shape): a click
        // outside it goes to the window below whatever the input shape says.
        Bool bounding = False, clip = False;
        int bx = 0, by = 0, cx = 0, cy = 0;
        unsigned bw = 0, bh = 0, cw = 0, ch = 0;
        if (XShapeQueryExtents(x, self, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch))
          out["drawnWhole"] = !bounding || (bx <= 0 && by <= 0 && static_cast<int>(bw) >= a.width &&
                                            static_cast<int>(bh) >= a.height);
        Window root = None, parent = None, *children = nullptr;
        unsigned n = 0;
        const Window mine = top_level(x, self);
        if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) && children) {
          for (unsigned i = 1; i < n; ++i)
            if (children[i] == mine) out["below"] = static_cast<unsigned long>(children[i - 1]);
          XFree(children);
        }
      }
    }
    answer.set_value(out.dump());
  });
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  // As the application: no session bus is started for the web views.
  qev::app::surface::keep_off_absent_session_bus();
  std::string signaling;
  bool suite = false;
  bool with_panel = false;
  bool with_windows = false;
  bool with_pill = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--windows") with_windows = true;
    if (std::string_view(argv[i]) == "--pill") with_pill = true;
    if (std::string_view(argv[i]) == "--signaling" && i + 1 < argc) signaling = argv[i + 1];
    if (std::string_view(argv[i]) == "--suite") suite = true;
    if (std::string_view(argv[i]) == "--panel") with_panel = true;
  }
  (void)log::diag::init_logging({});

  static app::surface::Runtime runtime(4);
  static app::surface::App application(runtime, media::process_env());
  static EventShell shell;
  application.attach_shell(&shell);
  auto state = std::make_shared<app::state::AppState>(
      app::state::AppSnapshot::make(core::Settings{}, "0.0.0-harness", app::state::ShellInfo{}));
  application.managed().manage(state);
  auto module = app::ovidra::with_ovidra(app::contacts::with_contacts(
      app::engine_bridge::make_engine_bridge_module("dev.qev.harness")));
  // The module's snapshot hook keeps the door service in step, as in the application.
  auto registry = std::make_shared<app::surface::ModuleRegistry>();
  registry->modules.push_back(module);
  if (suite) registry->modules.push_back(app::suite::make_suite_module("0.0.0-harness"));
  application.managed().manage(registry);
  for (auto& m : registry->modules) {
    m->register_state(application);
    if (auto set = m->setup(application); !set) {
      std::cout << "error " << one_line(set.error()) << std::endl;
      return 1;
    }
  }
  // Stored like a user's change, so that later settings patches keep it.
  if (auto stored = app::engine_bridge::persist_settings(
          application, nlohmann::json{{"signaling", {{"url", signaling}}},
                                      {"ice", {{"stun", nlohmann::json::array()}}}});
      !stored) {
    std::cout << "error " << one_line(stored.error()) << std::endl;
    return 1;
  }

  // Remote video reaches a frame hub, as with the application's frames module.
  auto frames = app::frames::make_frames_state(runtime.executor());
  application.managed().manage(frames);
  static ScreenWatch screens{frames->hub(), {}};

  auto calls = app::calls::Calls::get(application).value();
  auto clock = std::make_shared<SkipClock>(engine::real_clock(runtime.executor()));
  calls->deps().clock = clock;
  auto links = std::make_shared<Links>(engine::session_link_starter(runtime.executor()));
  auto executor = runtime.executor();
  calls->deps().make_factory = [executor]() -> std::shared_ptr<rtc::RtcFactory> {
    return rtc::native::NativeRtcFactory::create_for_tests(executor, {{"127.0.0.1"}});
  };
  auto connector = engine::websocket_connector(executor);
  calls->deps().start_session = [executor, links, connector](
                                    engine::SessionConfig config,
                                    std::shared_ptr<rtc::RtcFactory> factory) {
    config.connector = connector;
    config.peer_links = links;
    auto modules = engine::feature_modules(config.files);
    return engine::start_call_session(std::move(config), std::move(factory), std::move(modules),
                                      engine::SessionRuntime{executor, nullptr, nullptr});
  };

  // Calls are recorded as in the application; with a suite container the
  // recordings library hands them to Gofa there.
  app::recording::register_meeting_recordings(*calls);
  if (std::getenv("TAVRO_CONTAINER_DIR"))
    if (auto slot = application.managed().get<app::engine_bridge::SettingsStoreSlot>())
      app::recording::install_recording_library(application, slot->store.data_folder(),
                                                app::recording::system_library_options());

  static app::commands::Dispatch dispatch(
      [](std::function<void()> job) { runtime.spawn(std::move(job)); });
  app::calls::bind_call_commands(application, dispatch);
  const media::CameraBackendFactory pattern_camera =
      []() -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
    auto clock = media::make_steady_clock();
    return media::make_camera_worker(media::make_pattern_driver(clock),
                                     {false, clock, std::chrono::milliseconds(2000), {}});
  };
  app::devices::bind_device_commands(application, dispatch, pattern_camera);
  // The Ovidra capture's preview looks at the same camera.
  auto ovidra_camera = std::make_shared<app::ovidra::OvidraCameraFactory>();
  ovidra_camera->open = pattern_camera;
  application.managed().manage(ovidra_camera);
  app::contacts::bind_contact_commands(application, dispatch);
  app::engine_bridge::bind_settings_commands(application, dispatch);
  app::sharing::bind_share_commands(application, dispatch);
  app::recording::bind_recording_commands(application, dispatch);
  app::ovidra::bind_ovidra_commands(application, dispatch);
  app::frames::bind_frame_commands(application, dispatch);
  // Opening links and showing received files, on the session bus the peer is given.
  app::diagnostics::bind_link_commands(application, dispatch);

  // With a display, GTK's main loop runs on a thread of its own: the
  // clipboard's writes go there and it answers other clients as its owner.
  // With --panel that thread is the shell's, with the panel and its page.
  static app::surface::WebkitShell* panel_shell = nullptr;
  if (std::getenv("DISPLAY") && (with_panel || with_windows || with_pill)) {
    // The window modules of the application that this peer runs, fed by
    // the snapshot like the application's.
    static std::vector<std::shared_ptr<app::surface::SurfaceModule>> window_modules;
    if (with_panel) window_modules.push_back(std::make_shared<app::surface::PanelModule>());
    if (with_windows) {
      window_modules.push_back(app::surface::overlay::make_module());
      window_modules.push_back(app::surface::share_window::make_module());
    }
    if (with_pill) window_modules.push_back(std::make_shared<app::surface::PillModule>());
    if (with_windows || with_pill) window_modules.push_back(app::frames::make_frames_module());
    std::promise<std::string> opened;
    std::thread([&opened, registry, frames] {
      auto made = app::surface::WebkitShell::create();
      if (!made) return opened.set_value(made.error());
      panel_shell = made.value().get();
      app::frames::register_frames_scheme(
          panel_shell->web_context(), frames,
          [](WebKitWebView* view) { return panel_shell->label_of(view); });
      application.own_shell(std::move(made).value());
      app::surface::bind_shell_commands(application, dispatch);
      panel_shell->set_call_handler(
          [](app::commands::Call call) { dispatch.handle(std::move(call)); });
      panel_shell->set_window_event_handler([](const app::surface::WindowEvent& e) {
        for (auto& m : window_modules) m->on_window_event(application, e);
      });
      std::string failed;
      for (auto& m : window_modules) {
        m->register_state(application);
        registry->modules.push_back(m);
        if (auto set = m->setup(application); !set && failed.empty()) failed = set.error();
      }
      opened.set_value(failed);
      panel_shell->run();
    }).detach();
    if (auto failed = opened.get_future().get(); !failed.empty()) {
      std::cout << "error " << one_line(failed) << std::endl;
      return 1;
    }
  } else if (std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) {
    static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread([] { g_main_loop_run(loop); }).detach();
  }

  // The start-up identity load holds the contact data for a moment, and a
  // join during it is refused as busy: ready only once it is done (bounded).
  for (int i = 0; i < 500 && !state->snapshot().identity.loaded; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "join") {
      auto code = core::InviteCode::parse(arg);
      if (!code) {
        std::cout << "error invalid code" << std::endl;
        continue;
      }
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await app::calls::join_room(application, *code);
        co_return r ? std::string("ok") : "error " + r.error();
      }());
      std::cout << one_line(out) << std::endl;
    } else if (verb == "leave" || verb == "quit") {
      wait(runtime, [&]() -> boost::asio::awaitable<int> {
        (void)co_await app::calls::leave(application);
        co_return 0;
      }());
      if (verb == "quit")
        if (auto contacts = application.managed().get<app::surface::ContactsLifecycle>()) {
          // As the application's quit: the contacts' and the chats' last writes.
          std::promise<void> saved;
          contacts->stop_refresh();
          contacts->save_on_quit([&saved] { saved.set_value(); });
          saved.get_future().wait();
        }
      std::cout << "ok" << std::endl;
      if (verb == "quit") {
        app::sharing::MainThreadQueue::instance().close();
        break;
      }
    } else if (verb == "drop") {
      application.managed().get<app::calls::DropAllowlist>()->allow(
          {arg}, std::chrono::steady_clock::now());
      std::cout << "ok" << std::endl;
    } else if (verb == "command") {
      const auto split = arg.find(' ');
      app::commands::Call call;
      call.name = arg.substr(0, split);
      call.window = "panel";
      if (const auto at = call.name.find('@'); at != std::string::npos) {
        call.window = call.name.substr(at + 1);
        call.name.resize(at);
      }
      call.args = nlohmann::json::parse(split == std::string::npos ? "{}" : arg.substr(split + 1),
                                        nullptr, false);
      std::promise<std::string> answered;
      call.reply = app::commands::Reply(call.name, [&answered](app::commands::Answer a) {
        answered.set_value(!a                         ? "error " + a.error()
                           : a.value().text == "null" ? std::string("ok")
                                                      : "ok " + a.value().text);
      });
      if (!dispatch.invoke(call)) {
        std::cout << "error unknown command" << std::endl;
        continue;
      }
      std::cout << one_line(answered.get_future().get()) << std::endl;
    } else if (verb == "advance") {
      clock->advance(std::chrono::seconds(std::stoll(arg.empty() ? "0" : arg)));
      std::cout << "ok" << std::endl;
    } else if (verb == "exchange") {
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto guard = co_await calls->lock();
        const auto& c = calls->state().contacts;
        nlohmann::json doc{{"counter", c.request_counter},
                           {"outgoing", nlohmann::json::object()},
                           {"incoming", nlohmann::json::object()}};
        for (const auto& [peer, r] : c.outgoing) doc["outgoing"][peer] = r.request;
        for (const auto& [peer, r] : c.incoming) doc["incoming"][peer] = r.request;
        co_return doc.dump();
      }());
      std::cout << out << std::endl;
    } else if (verb == "flood") {
      std::istringstream in(arg);
      std::size_t n = 0;
      std::string name;
      in >> n >> name;
      std::string rest;
      std::getline(in, rest);
      const auto args = nlohmann::json::parse(rest, nullptr, false);
      std::vector<std::future<std::string>> answers;
      std::vector<std::shared_ptr<std::promise<std::string>>> promises;
      for (std::size_t i = 0; i < n; ++i) {
        auto answered = std::make_shared<std::promise<std::string>>();
        answers.push_back(answered->get_future());
        app::commands::Call call;
        call.name = name;
        call.window = "share";
        call.args = args;
        call.reply = app::commands::Reply(name, [answered](app::commands::Answer a) {
          answered->set_value(a ? std::string() : a.error());
        });
        if (!dispatch.invoke(call)) answered->set_value("unknown command");
      }
      nlohmann::json out = {{"ok", 0}, {"errors", nlohmann::json::object()}};
      for (auto& f : answers) {
        const auto text = f.get();
        if (text.empty())
          out["ok"] = out["ok"].get<int>() + 1;
        else
          out["errors"][text] = out["errors"].value(text, 0) + 1;
      }
      std::cout << out.dump() << std::endl;
    } else if (verb == "gofa") {
      application.events().emit_snapshot(
          state->update([](app::state::AppSnapshot& s) { s.recording_available = true; }));
      std::cout << "ok" << std::endl;
    } else if (verb == "find") {
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await app::calls::find_transfer(application, arg);
        co_return r ? "ok " + r.value() : "error " + r.error();
      }());
      std::cout << one_line(out) << std::endl;
    } else if (verb == "snapshot") {
      auto doc = state->snapshot().to_json();
      std::cout << (doc ? *doc : std::string("{}")) << std::endl;
    } else if (verb == "audio") {
      auto connection = links->connection(arg);
      std::int64_t packets = -1;
      if (connection) {
        packets = wait(runtime, [connection]() -> boost::asio::awaitable<std::int64_t> {
          auto stats = co_await connection->get_stats();
          co_return stats.ok() ? static_cast<std::int64_t>(stats->audio_packets_received) : -1;
        }());
      }
      std::cout << packets << std::endl;
    } else if (verb == "video") {
      auto connection = links->connection(arg);
      std::int64_t frames_decoded = -1;
      if (connection) {
        frames_decoded = wait(runtime, [connection]() -> boost::asio::awaitable<std::int64_t> {
          auto stats = co_await connection->get_stats();
          if (!stats.ok()) co_return -1;
          std::int64_t n = 0;
          for (const auto& v : stats->inbound_video) n += v.frames_decoded;
          co_return n;
        }());
      }
      std::cout << frames_decoded << std::endl;
    } else if (verb == "pictures") {
      const auto split = arg.find(' ');
      const auto ms = split == std::string::npos ? 0 : std::atoi(arg.c_str() + split + 1);
      std::cout << one_line(camera_pictures(runtime, *frames->hub(), arg.substr(0, split),
                                            std::chrono::milliseconds(std::clamp(ms, 0, 10000))))
                << std::endl;
    } else if (verb == "screen" || verb == "await_screen") {
      std::istringstream in(arg);
      std::string peer, colour;
      long long ms = 0;
      in >> peer;
      if (verb == "await_screen") in >> colour;
      in >> ms;
      std::optional<std::pair<std::uint32_t, std::uint32_t>> point;
      if (std::uint32_t x = 0, y = 0; in >> x >> y) point = std::pair{x, y};
      const unsigned long rgb = colour.empty() ? 0 : std::stoul(colour, nullptr, 16);
      std::function<bool(const std::array<int, 3>&)> stop;
      if (verb == "await_screen")
        stop = [rgb](const std::array<int, 3>& c) {
          const int want[3] = {int(rgb >> 16) & 0xff, int(rgb >> 8) & 0xff, int(rgb) & 0xff};
          for (int i = 0; i < 3; ++i)
            if (std::abs(c[i] - want[i]) > 40) return false;
          return true;
        };
      const auto seen =
          wait(runtime,
               screens.watch(peer, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                             stop, point));
      if (verb == "await_screen") {
        std::cout << (seen.frames > 0 && stop(seen.centre) ? seen.at : -1) << std::endl;
      } else {
        nlohmann::json doc = {
            {"frames", seen.frames},
            {"width", seen.last.width},
            {"height", seen.last.height},
            {"sourceWidth", seen.last.source_width},
            {"sourceHeight", seen.last.source_height},
            {"centre", seen.centre},
            {"pixel", seen.pixel ? nlohmann::json(*seen.pixel) : nlohmann::json()},
            {"at", seen.at}};
        std::cout << doc.dump() << std::endl;
      }
    } else if (verb == "events") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& payload : shell.take(arg))
        out.push_back(nlohmann::json::parse(payload, nullptr, false));
      std::cout << out.dump() << std::endl;
    } else if (verb == "page" || verb.starts_with("page@")) {
      const std::string label =
          verb == "page" ? std::string(app::surface::kPanelLabel) : verb.substr(5);
      std::cout << (panel_shell ? one_line(evaluate(*panel_shell, label, arg))
                                : std::string("null"))
                << std::endl;
    } else if (verb == "window") {
      std::cout << (panel_shell ? x_window(*panel_shell, arg) : std::string("null")) << std::endl;
    } else if (verb == "clipboard") {
      std::cout << nlohmann::json(read_clipboard()).dump() << std::endl;
    } else if (verb == "mic") {
      // Picks another microphone for the running call.
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto guard = co_await calls->lock();
        auto* audio = dynamic_cast<app::devices::DeviceCallAudio*>(calls->state().audio.get());
        co_return audio && audio->switch_device(app::devices::AudioDirection::Input, arg)
            ? std::string("ok")
            : std::string("error no call audio");
      }());
      std::cout << out << std::endl;
    } else {
      std::cout << "error unknown request" << std::endl;
    }
  }
  std::fflush(nullptr);
  ::_exit(0);
}
