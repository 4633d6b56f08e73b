#include "qev/app/updates/service.hpp"

#include <algorithm>

#include "qev/app/calls/calls.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/media/device_gate.hpp"
#include "run_blocking.hpp"
#include "tavro/support/time_gate.hpp"

namespace qev::app::updates {

using tavro::support::err;
using tavro::support::Result;

namespace {

class SteadyTickClock final : public TickClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point when) override {
    std::unique_lock lock(mutex_);
    return !cv_.wait_until(lock, when, [&] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<TickClock> steady_tick_clock() {
  return std::make_unique<SteadyTickClock>();
}

nlohmann::json build_plugins() {
  const std::string key = updater::build_release_pubkey();
  if (key.empty()) return nlohmann::json::object();
  return {{"updater",
           {{"endpoints", {updater::default_release_channel().default_endpoint}},
            {"pubkey", key},
            {"requireSignedVersion", true}}}};
}

UpdateService::UpdateService(surface::App& app, ServiceOptions options)
    : app_(app), options_(std::move(options)) {
  if (!options_.clock) options_.clock = steady_tick_clock();
}

UpdateService::~UpdateService() {
  stop();
}

void UpdateService::stop() {
  options_.clock->stop();
  if (ticker_.joinable()) ticker_.join();
}

void UpdateService::set_updates(const std::function<void(forms::UpdatesSnapshot&)>& change) {
  auto state = app_.managed().get<state::AppState>();
  if (!state) return;
  app_.events().emit_snapshot(state->update([&](state::AppSnapshot& s) { change(s.updates); }));
}

bool UpdateService::signed_channel() const {
  // The Debian package is the kind of build that updates itself here.
  return options_.package_kind == updater::PackageKind::Debian &&
         updater::signed_update_channel(options_.app_identifier, options_.plugins,
                                        media::real_devices_disabled(app_.env()), options_.channel);
}

void UpdateService::setup() {
  const bool self = options_.package_kind == updater::PackageKind::Debian;
  // Started again by the update helper after a failed or refused installation.
  const auto& args = app_.args();
  const bool failed = args.size() > 1 && std::find(args.begin() + 1, args.end(),
                                                   updater::kUpdateFailedFlag) != args.end();
  if (auto state = app_.managed().get<state::AppState>()) {
    app_.events().emit_snapshot(state->update([&](state::AppSnapshot& s) {
      s.updates.self_updating = self;
      if (failed)
        s.errors.push_back(forms::ErrorEntry{"updates:install", forms::ErrorClass::Feature,
                                             forms::ErrorArea::Updates, std::string(kInstallFailed),
                                             std::nullopt});
    }));
  }
  if (signed_channel()) ticker_ = std::thread([this] { auto_check_loop(); });
}

void UpdateService::auto_check_loop() {
  const auto start = options_.clock->now();
  for (std::uint64_t tick = 0;; ++tick) {
    // Ticks count from the start; missed ones come at once, one after another.
    if (!options_.clock->sleep_until(start + tick * options_.interval)) return;
    auto state = app_.managed().get<state::AppState>();
    if (state && state->snapshot().settings.updates.automatic) (void)check_now();
  }
}

Result<updater::UpdaterBuilder, std::string> UpdateService::builder_from_state() const {
  auto st = app_.managed().get<UpdaterState>();
  if (!st) return err(std::string("the updater is not set up"));
  auto version = updater::parse_version(options_.app_version);
  if (!version) return err(std::string("the running version is not a version"));
  updater::UpdaterBuilder b(options_.app_name, *version, st->config);
  for (const auto& [name, value] : st->headers) b.header(name, value);
  if (st->target) b.target(*st->target);
  std::vector<std::string> launch = app_.args();
  std::erase(launch, std::string(updater::kUpdateFailedFlag));  // never carried into the next start
  b.launch_args(std::move(launch));
  if (st->comparator) {
    b.version_comparator(st->comparator);
  } else if (st->config.allowDowngrades) {
    b.version_comparator(
        [](const updater::Version& current, const updater::RemoteRelease& release) {
          return !(release.version == current);
        });
  }
  b.transport(options_.transport);
  b.install_settings(options_.install_settings);
  b.on_before_exit([this] { before_exit(); });
  return b;
}

Result<updater::Updater, updater::UpdaterError> UpdateService::open_updater() const {
  auto b = builder_from_state();
  if (!b) return err(updater::UpdaterError::wrap(updater::UpdaterErrorKind::Io, b.error()));
  return b->build();
}

Result<forms::UpdateAvailability, std::string> UpdateService::check_now() {
  if (!signed_channel()) return err(std::string(kNoChannel));
  set_updates([](forms::UpdatesSnapshot& u) { u.checking = true; });
  std::optional<forms::UpdateAvailability> found;
  std::string failure;
  if (auto u = open_updater(); !u) {
    failure = kOpenFailed;
  } else if (auto checked = impl::run_blocking(u->check()); !checked) {
    failure = kCheckFailed;
  } else if (!checked->has_value()) {
    stage_.clear();
    found = forms::UpdateAvailability{};
  } else {
    found = forms::UpdateAvailability{(*checked)->version, (*checked)->body};
  }
  set_updates([&](forms::UpdatesSnapshot& u) {
    u.checking = false;
    if (found) {
      u.available = found->available;
      u.notes = found->available ? found->notes : std::nullopt;
    }
  });
  if (!found) return err(std::move(failure));
  return *found;
}

Result<std::string, std::string> UpdateService::download_update() {
  if (!signed_channel()) return err(std::string(kNoChannel));
  auto u = open_updater();
  if (!u) return err(std::string(kOpenFailed));
  auto checked = impl::run_blocking(u->check());
  if (!checked) return err(std::string(kCheckFailedShort));
  if (!checked->has_value()) {
    stage_.clear();
    return err(std::string(kNoNewer));
  }
  updater::Update update = std::move(**checked);
  auto [answer, claim] = stage_.begin(update.version);
  if (answer == BeginAnswer::Busy) return err(std::string(kAlreadyDownloading));
  if (answer == BeginAnswer::AlreadyStaged) return update.version;

  std::mutex gate_mutex;
  tavro::support::TimeGate gate;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    std::optional<tavro::support::UpdateProgress> due;
    {
      std::lock_guard lock(gate_mutex);
      received += chunk;
      announced = total;
      due = gate.check(std::chrono::steady_clock::now(), chunk, total);
    }
    if (due) app_.events().emit_event_text(kProgressEvent, tavro::support::to_json(*due));
  };
  auto on_finish = [&] {
    std::lock_guard lock(gate_mutex);
    app_.events().emit_event_text(
        kProgressEvent,
        tavro::support::to_json({received, announced ? *announced : received, false}));
  };
  auto package = impl::run_blocking(update.download(on_chunk, on_finish));
  // A failed download or verification drops the claim: the stage is empty again.
  if (!package) return err(std::string(kDownloadFailed));
  std::string version = update.version;
  stage_.store(claim, version, std::move(update), std::move(package).value());
  return version;
}

void UpdateService::before_exit() const {
  std::shared_ptr<void> lease;
  {
    std::lock_guard lock(lease_mutex_);
    lease = std::exchange(lease_, nullptr);
  }
  lease.reset();
  if (options_.before_exit) options_.before_exit();
}

Result<void, std::string> UpdateService::install_update() {
  if (!signed_channel()) return err(std::string(kNoChannel));
  auto guard = app_.managed().get<CallGuard>();
  if (!guard) return err(std::string(kCallsNotReady));
  auto lease = guard->update_guard();  // no call can start until the installation ends
  if (!lease) return err(std::move(lease).error());
  {
    std::lock_guard lock(lease_mutex_);
    lease_ = std::move(lease).value();
  }
  auto installed = stage_.install();
  std::lock_guard lock(lease_mutex_);
  lease_.reset();
  return installed;
}

namespace {

// The call service's guard: its lock, held while no call starts or runs.
class CallsUpdateGuard final : public CallGuard {
 public:
  explicit CallsUpdateGuard(std::shared_ptr<calls::Calls> calls) : calls_(std::move(calls)) {}
  Result<std::shared_ptr<void>, std::string> update_guard() override {
    auto held = std::make_shared<async::AsyncMutex::Guard>(calls_->lock_blocking());
    const calls::CallState& s = calls_->state();
    if (s.starting || s.engine) return err(std::string(kFinishCallFirst));
    return std::shared_ptr<void>(std::move(held));
  }

 private:
  std::shared_ptr<calls::Calls> calls_;
};

class UpdaterModule final : public surface::SurfaceModule {
 public:
  explicit UpdaterModule(std::function<ServiceOptions(surface::App&)> options)
      : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  void register_state(surface::App& app) override {
    ServiceOptions o = options_(app);
    // A section that does not read leaves the updater without state: its
    // commands then answer that the channel could not be opened.
    if (auto section = o.plugins.find("updater"); section != o.plugins.end()) {
      if (auto config = updater::read_config(section->dump())) {
        auto st = std::make_shared<UpdaterState>();
        st->config = std::move(config).value();
        app.managed().manage(std::move(st));
      }
    }
    app.managed().manage(std::make_shared<UpdateService>(app, std::move(o)));
    // The engine bridge has registered the call service by now, when there is one.
    if (auto calls = app.managed().get<calls::Calls>())
      app.managed().manage<CallGuard>(std::make_shared<CallsUpdateGuard>(std::move(calls)));
  }
  surface::VoidResult setup(surface::App& app) override {
    if (auto service = app.managed().get<UpdateService>()) service->setup();
    return tavro::support::Ok{};
  }

 private:
  std::function<ServiceOptions(surface::App&)> options_;
};

}  // namespace

std::shared_ptr<surface::SurfaceModule> make_updater_module(
    std::function<ServiceOptions(surface::App&)> options) {
  return std::make_shared<UpdaterModule>(std::move(options));
}

void bind_update_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("check_for_updates", [&app](commands::Call call) {
    auto service = app.managed().get<UpdateService>();
    if (!service) return call.reply.fail(std::string(kNoChannel));
    auto r = service->check_now();
    if (!r) return call.reply.fail(r.error());
    auto text = forms::to_json(*r);
    if (!text) return call.reply.fail(std::string(forms::text(text.error())));
    call.reply.ok_text(std::move(text).value());
  });
  dispatch.bind("download_update", [&app](commands::Call call) {
    auto service = app.managed().get<UpdateService>();
    if (!service) return call.reply.fail(std::string(kNoChannel));
    auto r = service->download_update();
    if (!r) return call.reply.fail(r.error());
    call.reply.ok(*r);
  });
  dispatch.bind("install_update", [&app](commands::Call call) {
    auto service = app.managed().get<UpdateService>();
    if (!service) return call.reply.fail(std::string(kNoChannel));
    auto r = service->install_update();
    if (!r) return call.reply.fail(r.error());
    call.reply.ok(nullptr);
  });
}

}  // namespace qev::app::updates
