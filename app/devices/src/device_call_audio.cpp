#include "qev/app/devices/device_call_audio.hpp"

#include <future>

#include "qev/app/surface/app_state.hpp"
#include "qev/log/log.hpp"
#include "qev/media/audio_endpoint_service.hpp"
#include "qev/rtc_native/factory.hpp"

namespace qev::app::devices {

DeviceCallAudio::DeviceCallAudio(std::unique_ptr<AudioRouteWorker> worker)
    : worker_(std::move(worker)) {}

void DeviceCallAudio::send_sources(engine::ev::AudioSources sources) {
  // The stall watch of the speaking feed is not wired to the routes yet.
  if (!sources.stop) return;
  std::uint8_t expected = 0;
  sources.stop->compare_exchange_strong(expected, 2);
}

void DeviceCallAudio::stop() {
  std::lock_guard lock(mu_);
  if (worker_) worker_->stop();
}

namespace {

// The route report's issues as the devices that did not follow; a refused
// command leaves the promise broken.
std::future<std::vector<std::string>> devices_not_following(std::future<RouteReport> report) {
  return std::async(std::launch::deferred, [report = std::move(report)]() mutable {
    std::vector<std::string> failed;
    for (const RouteIssue& issue : report.get().issues)
      failed.push_back(issue.direction == AudioDirection::Input ? "microphone" : "playout");
    return failed;
  });
}

}  // namespace

std::future<std::vector<std::string>> DeviceCallAudio::pause() {
  std::lock_guard lock(mu_);
  if (!worker_) return ready_reply();
  return devices_not_following(worker_->deactivate());
}

std::future<std::vector<std::string>> DeviceCallAudio::resume() {
  std::lock_guard lock(mu_);
  if (!worker_) return ready_reply();
  return devices_not_following(worker_->activate());
}

bool DeviceCallAudio::switch_device(AudioDirection direction, std::string device) {
  std::lock_guard lock(mu_);
  return worker_ && worker_->switch_device(direction, std::move(device));
}

std::optional<calls::AudioReport> DeviceCallAudio::join() {
  std::unique_ptr<AudioRouteWorker> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (!worker) return calls::AudioReport{};
  auto joined = worker->join();
  if (!joined) return std::nullopt;
  return audio_report_of(*joined);
}

calls::AudioReport audio_report_of(const RouteReport& report) {
  calls::AudioReport out;
  for (const auto& issue : report.issues)
    out.unstopped.push_back({issue.direction == AudioDirection::Input, issue.text});
  return out;
}

namespace {
// Lets the worker's outcomes read its latest switch sequence; cleared
// before the worker goes.
struct WorkerSlot {
  std::mutex mu;
  AudioRouteWorker* worker = nullptr;
};
}  // namespace

void install_device_audio(surface::App& app, calls::Calls& calls, DeviceSave save) {
  calls.deps().make_audio = [&app, save](rtc::RtcFactory& factory, bool muted) {
    std::pair<engine::GivenAudioTrack, std::shared_ptr<calls::CallAudio>> out;
    auto* native = dynamic_cast<rtc::native::NativeRtcFactory*>(&factory);
    if (!native) return out;
    auto made = native->create_device_audio_source("qev-audio-0");
    if (!made) {
      out.first = made.error();
      return out;
    }
    if (muted) made->track->set_enabled(false);
    out.first = std::move(made).value();
    core::DeviceSettings choice;
    if (auto state = app.managed().get<state::AppState>())
      choice = state->snapshot().settings.devices;
    // The call service keeps its factory for as long as it lives, past every
    // call's audio, so the backend borrows it.
    std::shared_ptr<const rtc::native::NativeRtcFactory> borrowed(native, [](auto*) {});
    auto holder = std::make_shared<WorkerSlot>();
    auto worker = std::make_unique<AudioRouteWorker>(
        [borrowed](const std::shared_ptr<media::AudioEndpointService>& directory) {
          return std::make_shared<NativeAudioBackend>(
              borrowed, std::make_shared<rtc::native::PlatformAudioStatus>(), directory);
        },
        [] { return media::start_audio_endpoint_service(); }, choice.audio_in, choice.audio_out,
        [&app, save, holder](const AudioSwitchOutcome& o) {
          log_route_state(o);
          auto state = app.managed().get<state::AppState>();
          if (!save || !state) return;
          // An applied outcome that a later switch overtakes is not saved.
          if (o.kind == AudioSwitchOutcome::Kind::Applied) {
            std::lock_guard lock(holder->mu);
            if (holder->worker && o.sequence != holder->worker->last_sequence()) return;
          }
          persist_audio_selection(*state, o, save, [&app](const state::AppSnapshot& s) {
            app.events().emit_snapshot(s);
          });
        });
    {
      std::lock_guard lock(holder->mu);
      holder->worker = worker.get();
    }
    (void)worker->activate();
    out.second = std::make_shared<DeviceCallAudio>(std::move(worker));
    return out;
  };
}

}  // namespace qev::app::devices
