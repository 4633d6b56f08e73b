#pragma once
// The tray module: the status icon with its menu, its picture following the
// snapshot (a call or a waiting knock draws the accent dot, a knock wiggles),
// and the menu's actions.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qev/app/surface/module.hpp"
#include "qev/app/surface/tray_icon.hpp"

namespace qev::app::surface::tray {

// The desktop's status icon (an Ayatana indicator in the product). Main thread.
class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  // Creates the icon with the menu of `kMenu`; `on_menu` gets the chosen entry's id.
  virtual VoidResult create(const IconImage& icon, std::string_view tooltip,
                            std::function<void(std::string)> on_menu) = 0;
  virtual VoidResult set_image(const IconImage& icon) = 0;
  // A primary click on the icon, at x, y on the screen (main thread); before `create`.
  virtual void set_on_activate(std::function<void(int x, int y)> on_activate) {
    static_cast<void>(on_activate);
  }
  // Light when the desktop prefers a light look; none when it does not say.
  virtual std::optional<bool> desktop_light() const { return std::nullopt; }
};

struct State {
  std::mutex mutex;
  SyncState sync;
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<StatusIcon> icon;  // set at set-up, main thread only afterwards
  std::atomic<bool> unhosted_logged{false};
};

// What the menu's entries do; failures are logged, not shown.
void handle_menu(App& app, std::string_view id);

// The icon has no host on this desktop: logged once, and the snapshot's
// `trayBackend` says "none" (the panel is reached by launching Qev again).
void on_unhosted(App& app);

// Plays the knock frames on the icon while `generation` is current, at most
// 30 seconds. Each frame is set on the main thread.
void start_knock_animation(App& app, std::uint64_t generation, TrayTheme theme);

class TrayModule final : public SurfaceModule {
 public:
  using MakeIcon = std::function<std::shared_ptr<StatusIcon>(App&)>;
  explicit TrayModule(MakeIcon make = {}) : make_(std::move(make)) {}
  std::string_view name() const override { return "tray"; }
  void register_state(App& app) override;
  VoidResult setup(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;

 private:
  MakeIcon make_;
};

}  // namespace qev::app::surface::tray
