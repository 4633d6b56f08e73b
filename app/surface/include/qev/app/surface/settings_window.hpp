#pragma once
// The settings window: the application's one work window (label "settings"),
// sized and placed by the geometry store, opened on one of its tabs. While it
// is open, and no call or share holds it back, the device inventories run.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/windows/geometry_store.hpp"
#include "qev/forms/arg_enums.hpp"

namespace qev::app::surface::settings_window {

inline constexpr std::string_view kLabel = "settings";
inline constexpr std::string_view kNavigateEvent = "settings://navigate";
inline constexpr std::string_view kLockedText = "Die echte Fensterumgebung ist für Tests gesperrt.";
inline constexpr std::string_view kNotReady = "Die Einstellungen sind noch nicht bereit.";
inline constexpr std::string_view kQuitting = "Qev wird beendet.";
inline constexpr std::string_view kPauseShare =
    "Bitte die Bildschirmfreigabe pausieren, bevor du die Einstellungen öffnest.";
inline constexpr std::string_view kOpenFailed = "Die Einstellungen konnten nicht geöffnet werden.";
inline constexpr std::string_view kShowFailed = "Die Einstellungen konnten nicht angezeigt werden.";
inline constexpr windows::LogicalSize kDefaultSize{720, 460};

// One device inventory: `start` keeps one that already runs; `stop` does
// nothing when none runs. Both may be called from any thread.
struct Inventory {
  std::function<void()> start;
  std::function<void()> stop;
};

// The module's managed state, also the quit flow's `SettingsWindowLifecycle`.
class State final : public SettingsWindowLifecycle {
 public:
  explicit State(App& app) : app_(app) {}

  // The hook of the device inventories: each added inventory runs exactly
  // while the window is open, nothing quits, no call is joining or running
  // and pop-ups are allowed.
  void add_inventory(Inventory inventory);
  // Starts or stops every inventory by the rule above.
  void start_device_inventories();
  // Clears `open` and stops every inventory.
  void stop_device_inventories() override;
  void mark_quitting() override { quitting_.store(true); }

  bool open() const { return open_.load(); }
  void set_open() { open_.store(true); }
  bool quitting() const { return quitting_.load(); }

  // Serializes the opening paths and the hiding for a share.
  std::mutex task_mutex;

 private:
  App& app_;
  std::mutex inventories_mutex_;
  std::vector<Inventory> inventories_;
  std::atomic<bool> open_{false};
  std::atomic<bool> quitting_{false};
};

// Opens the settings window on `tab` (general without one), or brings the open
// one to the front and tells its page the tab; hides the panel; places it on
// the monitor of `caller` (the calling window's label), else under the
// pointer. Main thread.
VoidResult open(App& app, std::optional<forms::SettingsTab> tab,
                std::optional<std::string> caller = std::nullopt);

// The page address of a tab: "/settings.html?tab=<tab>".
std::string page_of(std::optional<forms::SettingsTab> tab);

class SettingsWindowModule final : public SurfaceModule {
 public:
  // `folder` finds the folder of `window-sizes.json` (the settings folder).
  explicit SettingsWindowModule(windows::WindowGeometry::FolderResolver folder);
  std::string_view name() const override { return "settings_window"; }
  void register_state(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;
  void on_window_event(App& app, const WindowEvent& event) override;

 private:
  windows::WindowGeometry::FolderResolver folder_;
};

// The geometry store's events of the application's run (a save at exit and at
// an exit request with a code). Main thread.
void on_run_event(App& app, const RunEvent& event);

// `open_settings_window`.
void bind_settings_window_command(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface::settings_window
