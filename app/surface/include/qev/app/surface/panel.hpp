#pragma once
// The panel: the main window, 320 logical pixels wide, beside the tray icon or
// at the bottom right of the work area; its page reports its height, and it
// hides as soon as it loses the focus.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/windows/panel_place.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kPanelLabel = "panel";
inline constexpr std::string_view kPanelHiddenEvent = "panel://hidden";

// How other modules show the panel; managed by the panel module. Any thread.
struct PanelControl {
  std::function<VoidResult()> show;
};

enum class PanelHideReason : std::uint8_t {
  Requested,
  FocusLost,
  QuickInvokeFocusLost,
  QuickInvokeCallStarted,
  ShareSurfacePolicy,
};

// The panel's managed state. Everything but the seen revision is used on the
// main thread only; the mutex keeps the record whole for the rare other reader.
struct PanelState {
  std::atomic<std::uint64_t> seen_revision{0};
  std::mutex mutex;
  std::optional<windows::AnchorRect> anchor;  // the tray icon at its last click
  double reported_height = 0;
  bool size_reported = false;
  bool should_show = false;
  bool quick_invoke = false;
  std::optional<std::chrono::steady_clock::time_point> hidden_at;
  // The time of a focus loss and of a tray click; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // A hide waits for the panel's capture to drain: until then the window
  // stays as it is, whatever the page reports.
  bool draining = false;
};

namespace panel {
// Main thread.
VoidResult show(App& app);
// Without the capture check of a focus loss; a capture that still drains
// keeps the window and answers success (`drained` hears how it ended).
VoidResult hide(App& app, PanelHideReason reason, std::optional<std::uint64_t> guard = std::nullopt,
                std::function<void(VoidResult)> drained = nullptr);
// The full hide, from a task: the capture check of a focus loss (under the
// call service's lock), the hide on the main thread and, when the panel's
// capture has to drain first, its outcome: a failed drain is the answer and
// the window stays.
boost::asio::awaitable<VoidResult> hide_task(App& app, PanelHideReason reason,
                                             std::optional<std::uint64_t> guard = std::nullopt);
VoidResult report_size(App& app, double width, double height);
// `show` for an opened message notice of the knock window, from a task: the
// same steps on the main thread; whether the panel is to be on the screen (a
// share may ask it to wait), or "Das Panel ist noch nicht bereit." when the
// main loop is gone.
boost::asio::awaitable<tavro::support::Result<bool, std::string>> show_for_knock(App& app);
// The tray icon's click: shows the panel beside `anchor` when it is hidden,
// hides it when it shows. A click within 180 ms of a hide (the focus loss the
// click itself caused) leaves it hidden.
VoidResult toggle(App& app, std::optional<windows::AnchorRect> anchor,
                  std::chrono::steady_clock::time_point now);
// The panel's clock (the steady clock when the panel is not set up).
std::chrono::steady_clock::time_point now(App& app);
// The panel shows at start for the Ovidra onboarding: nothing joins or runs,
// the onboarding was not put off and no profile is saved.
bool wants_onboarding(const state::AppSnapshot& s);
// The visibility a click asks for.
bool toggled_visibility(bool wanted, std::optional<std::chrono::steady_clock::time_point> hidden_at,
                        std::chrono::steady_clock::time_point now);
}  // namespace panel

class PanelModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "panel"; }
  void register_state(App& app) override;
  VoidResult setup(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;
  void on_window_event(App& app, const WindowEvent& event) override;
};

// `panel_hide` and `panel_report_size`.
void bind_panel_commands(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface
