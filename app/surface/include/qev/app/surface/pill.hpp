#pragma once
// The call window (the pill): one floating window per call, label "pill",
// page "/pill.html?instance=N". A synchronisation run per snapshot change
// creates it for a new call, tears down one that belongs to no call, and
// presents it; it is shown only once its page measured itself for the
// surface the snapshot asks for (full, chip, hidden) and confirmed ready.
// Its commands (size report, ready, drag, reset, hit area, stages, the
// call's controls and contact actions) all run under the window's
// controller, an asynchronous lock; window work hops to the main thread.
//
// Names: the window record (`PillWindowRecord`) is `windows::PillModel`
// (`pill::new_window_record` is `windows::new_model`).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/app/windows/pill_geometry.hpp"
#include "qev/async/mutex.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kPillLabel = "pill";

class Shell;

// Where a pop-up of `width` by `height` (logical pixels) placed at `at` on
// `monitor` goes so that it never lies over the call window's controls.
std::pair<std::int32_t, std::int32_t> clear_of_pill(const Shell& shell,
                                                    std::pair<std::int32_t, std::int32_t> at,
                                                    double width, double height,
                                                    const windows::Monitor& monitor);
inline constexpr std::string_view kPillErrorId = "pill-window";

inline constexpr std::string_view kPillNotReady = "Die Anrufansicht ist noch nicht bereit.";
inline constexpr std::string_view kPillOpenFailed =
    "Die Anrufansicht konnte nicht geöffnet werden.";
inline constexpr std::string_view kPillPageFailed = "Die Anrufansicht konnte nicht geladen werden.";
inline constexpr std::string_view kPillPageSilent =
    "Die Anrufansicht hat sich nicht rechtzeitig gemeldet.";
inline constexpr std::string_view kPillShowFailed =
    "Die Anrufansicht konnte nicht angezeigt werden.";
inline constexpr std::string_view kPillSizeFailed =
    "Die Fenstergröße konnte nicht angepasst werden.";
inline constexpr std::string_view kPillCloseFailed =
    "Die Anrufansicht konnte nicht geschlossen werden.";
inline constexpr std::string_view kPillCloseSlow = "Der Abbau der Anrufansicht dauert zu lange.";
inline constexpr std::string_view kPillDragRefused =
    "Die Anrufansicht kann gerade nicht verschoben werden.";
inline constexpr std::string_view kPillUnreachable = "Die Anrufansicht ist nicht erreichbar.";
inline constexpr std::string_view kPillHitAreaFailed =
    "Die Klickfläche der Anrufansicht konnte nicht gesetzt werden.";
inline constexpr std::string_view kPositionNotSaved =
    "Die Position konnte nicht gespeichert werden.";
inline constexpr std::string_view kSettingsNotLoaded = "Die Einstellungen sind noch nicht geladen.";
inline constexpr std::string_view kCallServiceNotReady = "Der Anrufdienst ist noch nicht bereit.";

// Where the pill's placement is kept (state.json); the settings store
// provides it. Blocking, short.
class PillPlacementStore {
 public:
  virtual ~PillPlacementStore() = default;
  virtual tavro::support::Result<windows::PillPlacement, std::string> read() = 0;
  virtual VoidResult save(const windows::PillPlacement& placement) = 0;
};

// What the pill passes on to the call service: its control action and its
// contact action, each for the call the window was made for. `done` answers
// once, from any thread.
class PillCallActions {
 public:
  virtual ~PillCallActions() = default;
  virtual void control(std::string expected_call, forms::PillControl control, DoneResult done) = 0;
  virtual void contact(std::string expected_call, std::string peer, forms::ContactAction action,
                       DoneResult done) = 0;
};

namespace pill {

struct State {
  async::AsyncMutex controller;
  // Read and written only while holding the controller.
  std::optional<windows::PillModel> model;
  std::vector<windows::PillScreen> screens;
  std::vector<double> scales;  // each screen's scale factor, for physical positions
  std::uint64_t counter = 0;
  bool page_failed = false;      // the current window's page could not be loaded
  bool page_silent = false;      // its page has not reported ready within the limit
  std::uint64_t handshakes = 0;  // raised for each handshake the page is watched for
};

// The snapshot shows the model's call.
bool shows_call(const state::AppSnapshot& s, const windows::PillModel& m);

// The participant id of the call the window `instance` was made for, when it
// is the current window of the running call and fully shown (model and
// snapshot policy `full`); none otherwise; an error without window state.
// Takes the window's controller and releases it before answering.
boost::asio::awaitable<tavro::support::Result<std::optional<std::string>, std::string>>
full_window_call(App& app, std::string instance);

// One synchronisation run (spawned by every snapshot change).
boost::asio::awaitable<VoidResult> window_task(App& app);
// The present step for the model; the controller is held.
boost::asio::awaitable<VoidResult> apply(App& app, State& st);
void set_window_error(App& app, const std::optional<std::string>& text);

// Where a call window got stuck, for the diagnostics; never waits.
struct Diagnostics {
  std::string policy;
  std::string stage;
  std::string frontend;
  bool operator==(const Diagnostics&) const = default;
};
Diagnostics stage(App& app, const state::AppSnapshot& snapshot);

}  // namespace pill

class PillModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "pill"; }
  void register_state(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;
  void on_window_event(App& app, const WindowEvent& event) override;
};

// `pill_report_size`, `pill_ready`, `pill_frontend_stage`, `pill_drag`,
// `pill_reset_position`, `pill_report_hit_area`, `pill_control`, `pill_contact`.
void bind_pill_commands(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface
