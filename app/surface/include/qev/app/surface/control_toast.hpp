#pragma once
// The control toast: while the user shares a screen and another participant
// asks to control it, a small window at the top right of the work area asks
// to grant or deny. One toast window per request: a task per snapshot change
// opens it (hidden) for a new request and destroys it when the request ends;
// its page measures itself and calls `control_toast_ready`, which sizes,
// places and shows it. The answer goes through the sharing bridge's
// `grant_control` and `deny_control`.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/async/mutex.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kToastLabel = "control-toast";
inline constexpr std::string_view kToastErrorId = "control-toast";

inline constexpr std::string_view kToastBadHeight =
    "Die Steuerungsanfrage hat eine ungültige Höhe.";
inline constexpr std::string_view kToastNotReady = "Die Steuerungsansicht ist noch nicht bereit.";
inline constexpr std::string_view kToastWindowMissing = "Das Fenster der Steuerungsanfrage fehlt.";
inline constexpr std::string_view kToastShowFailed =
    "Die Steuerungsanfrage konnte nicht angezeigt werden.";
inline constexpr std::string_view kToastCloseFailed =
    "Die Steuerungsanfrage konnte nicht geschlossen werden.";
inline constexpr std::string_view kToastCloseSlow =
    "Der Abbau der Steuerungsanfrage dauert zu lange.";
inline constexpr std::string_view kToastHideFailed =
    "Die Steuerungsanfrage konnte nicht verborgen werden.";
inline constexpr std::string_view kToastStaleHideFailed =
    "Die veraltete Steuerungsanfrage konnte nicht verborgen werden.";
inline constexpr std::string_view kToastPlaceFailed =
    "Die Steuerungsanfrage konnte nicht positioniert werden.";
inline constexpr std::string_view kToastResizeFailed =
    "Die Fenstergröße konnte nicht angepasst werden.";

// The request a toast is for, compared field by field.
struct ControlToastRequest {
  std::string call;
  std::string call_generation;
  std::string sharer;
  std::string requester;
  std::string request_id;
  std::uint32_t share = 0;
  bool operator==(const ControlToastRequest&) const = default;
};
// Only while the user shares in a call, with pop-over texts allowed, and a
// participant asks for control.
std::optional<ControlToastRequest> current_control_request(const state::AppSnapshot& s);

namespace control_toast {

struct State {
  async::AsyncMutex mutex;
  // Read and written only while holding the mutex.
  std::optional<ControlToastRequest> request;  // the window was opened for it
  std::optional<double> presented_height;      // shown at this height
};

// Brings the slot in line with the newest snapshot; the mutex is held.
boost::asio::awaitable<VoidResult> reconcile(App& app, State& st);
// One toast task (spawned by every snapshot change).
boost::asio::awaitable<void> task(App& app);
// `control_toast_ready`.
boost::asio::awaitable<VoidResult> ready(App& app, ControlToastRequest request, double height);

}  // namespace control_toast

class ControlToastModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "control_toast"; }
  void register_state(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;
};

void bind_control_toast_commands(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface
