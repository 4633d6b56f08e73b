#pragma once
// The update service of the `updater` surface module: the signed-channel
// test, the daily check, the `updates` section of the snapshot, the staged
// update, and the pages' update commands.
//
// The check runs daily on an injected clock; `download_update` reports progress on
// `tavro://update-progress`. The updater's own commands (`plugin:updater|…`) are granted to no
// window and use per-web-view resource ids; their event channel arrives as the window event
// `qev://channel/<id>`. A release-notes line `![text](file)` names a media file of the release,
// fetched by `whats_new_media` from `QEV_RELEASE_MEDIA_BASE` into its cache and shown as a picture
// or clip; `whats_new_from_native` is answered false inline. A build without `QEV_UPDATE_PUBKEY`
// has no update channel.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/updates/stage.hpp"
#include "qev/forms/replies.hpp"
#include "qev/updater/config.hpp"
#include "qev/updater/target.hpp"

namespace qev::app::updates {

inline constexpr std::string_view kProgressEvent = "tavro://update-progress";
inline constexpr std::string_view kNoChannel =
    "Für diesen Build ist kein signierter Update-Kanal eingerichtet.";
inline constexpr std::string_view kOpenFailed = "Der Update-Kanal konnte nicht geöffnet werden.";
inline constexpr std::string_view kCheckFailed =
    "Die Update-Prüfung ist fehlgeschlagen. Bitte erneut versuchen.";
inline constexpr std::string_view kCheckFailedShort = "Die Update-Prüfung ist fehlgeschlagen.";
inline constexpr std::string_view kNoNewer = "Es ist kein neueres Update verfügbar.";
inline constexpr std::string_view kAlreadyDownloading = "Das Update wird schon heruntergeladen.";
inline constexpr std::string_view kDownloadFailed =
    "Das Update konnte nicht heruntergeladen werden. Bitte erneut versuchen.";
inline constexpr std::string_view kCallsNotReady = "Der Anrufdienst ist noch nicht bereit.";

// The updater's managed state, made once at start from its configuration.
struct UpdaterState {
  updater::HeaderList headers;
  updater::Config config;
  std::optional<std::string> target;
  updater::VersionComparator comparator;
};

// The call service's guard: holds its lock (the lease) while no call, call
// switch or Ovidra capture runs, or answers the German refusal.
class CallGuard {
 public:
  virtual ~CallGuard() = default;
  virtual tavro::support::Result<std::shared_ptr<void>, std::string> update_guard() = 0;
};

inline constexpr std::string_view kFinishCallFirst =
    "Bitte zuerst das laufende Gespräch oder die Ovidra-Aufnahme beenden.";

// The daily check's time: `sleep_until` returns false once the service stops.
class TickClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TickClock() = default;
  virtual time_point now() = 0;
  virtual bool sleep_until(time_point when) = 0;
  virtual void stop() = 0;
};
std::unique_ptr<TickClock> steady_tick_clock();

// Build facts and the seams tests replace.
struct ServiceOptions {
  std::string app_identifier;
  std::string app_version;
  std::string app_name = "qev";
  nlohmann::json plugins = nlohmann::json::object();  // the configuration's plugin section
  updater::PackageKind package_kind = updater::build_package_kind();
  updater::ReleaseChannel channel = updater::default_release_channel();
  updater::UpdaterTransport transport;
  updater::InstallSettings install_settings;
  std::function<void()> before_exit;  // the shell's clean-up before exit
  std::shared_ptr<TickClock> clock;   // steady time unless set
  std::chrono::seconds interval = std::chrono::hours(24);
};

// The plugin section this build ships: the updater's section when the build
// has a release key, empty otherwise.
nlohmann::json build_plugins();

class UpdateService {
 public:
  UpdateService(surface::App& app, ServiceOptions options);
  ~UpdateService();
  // Ends the daily check; before the application handle goes.
  void stop();

  // The module's set-up: `selfUpdating` from the package kind, then the daily
  // check when the build has the signed channel. Never fails.
  void setup();
  bool signed_channel() const;

  tavro::support::Result<forms::UpdateAvailability, std::string> check_now();
  tavro::support::Result<updater::UpdaterBuilder, std::string> builder_from_state() const;
  tavro::support::Result<updater::Updater, updater::UpdaterError> open_updater() const;

  tavro::support::Result<std::string, std::string> download_update();
  // Returns only on failure (or when a test's exit function returns).
  tavro::support::Result<void, std::string> install_update();

  UpdateStage& stage() { return stage_; }
  const ServiceOptions& options() const { return options_; }

 private:
  void auto_check_loop();
  // The clean-up before exit; the call guard's lease goes first, since the
  // quit leaves through the call service's lock.
  void before_exit() const;
  void set_updates(const std::function<void(forms::UpdatesSnapshot&)>& change);

  surface::App& app_;
  ServiceOptions options_;
  UpdateStage stage_;
  std::thread ticker_;
  mutable std::mutex lease_mutex_;
  mutable std::shared_ptr<void> lease_;  // held by install_update through the installation
};

// The `updater` surface module: registers `UpdaterState` and the service.
std::shared_ptr<surface::SurfaceModule> make_updater_module(
    std::function<ServiceOptions(surface::App&)> options);

// check_for_updates, download_update, install_update.
void bind_update_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::updates
