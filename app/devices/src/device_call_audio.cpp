/*
 * Connects a call to the worker that routes its microphone and speaker. The worker's outcome
 * callback logs and queues, and a coroutine on the app's executor takes the outcomes out and
 * stores them under the Calls lock. DeviceCallAudio forwards commands to the worker under one
 * mutex; join() and release() move the worker out, so later commands find none. How the queue ends
 * decides what follows: after a close the task still reports the audio as unavailable, after an
 * abort it leaves quietly. install_device_audio wires these parts together for each call start.
 */
#include "qev/app/devices/device_call_audio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/devices/call_audio_release.hpp"

#include "qev/app/surface/app_state.hpp"
#include "qev/log/log.hpp"
#include "qev/media/audio_endpoint_service.hpp"
#include "qev/rtc_native/factory.hpp"

namespace qev::app::devices {

// Outcomes that arrive after close() or abort() are dropped. The waker is notified once the mutex
// is free, so a woken reader does not run straight into a held lock.
void AudioReports::post(AudioSwitchOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(outcome));
  }
  waker_.notify();
}

// The queue keeps its content, so take() still hands out what was posted before the close.
void AudioReports::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  waker_.notify();
}

// Unlike close(), this discards what is still queued. Both flags change under one lock, so a
// reader that sees the queue closed by an abort also sees aborted().
void AudioReports::abort() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    aborted_ = true;
    queue_.clear();
  }
  waker_.notify();
}

bool AudioReports::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

// An empty result means nothing is queued right now; whether more can come is answered by
// closed().
std::optional<AudioSwitchOutcome> AudioReports::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto o = std::move(queue_.front());
  queue_.pop_front();
  return o;
}

bool AudioReports::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The audio is held weakly so this task does not keep a call's audio alive, while the queue is
// held strongly because the task may outlast the audio. The arguments come by value: they live in
// the coroutine frame, where the lambdas below can refer to them across suspensions.
boost::asio::awaitable<void> audio_report_task(
    surface::App& app, std::shared_ptr<calls::Calls> calls, std::uint64_t generation,
    std::weak_ptr<calls::CallAudio> audio, std::shared_ptr<AudioReports> reports,
    std::function<std::uint64_t()> latest_sequence, DeviceSave save) {
  const auto emit = [&app](const state::AppSnapshot& s) { app.events().emit_snapshot(s); };
  // Both the generation and the audio object must match, so an outcome of a call that has been
  // replaced is never written into its successor.
  const auto ours = [&](const calls::CallState& state) {
    auto mine = audio.lock();
    return mine && state.generation == generation && state.audio == mine;
  };
  // The outcome is taken by reference across suspensions. That holds because each caller awaits
  // the result within the lifetime of the object it passes.
  const auto persist = [&](const AudioSwitchOutcome& o) -> boost::asio::awaitable<void> {
    auto st = app.managed().get<state::AppState>();
    if (!st || !save) co_return;
    // The guard lives until this coroutine returns, so the call that passed the check is still the
    // current one while the selection is saved.
    auto guard = co_await calls->lock();
    if (!ours(calls->state())) co_return;
    // An applied outcome that a later switch overtakes is not saved.
    if (o.kind == AudioSwitchOutcome::Kind::Applied && latest_sequence &&
        o.sequence != latest_sequence())
      co_return;
    (void)co_await calls::run_blocking([&] {
      persist_audio_selection(*st, o, save, emit);
      return true;
    });
  };
  for (;;) {
    while (auto o = reports->take()) co_await persist(*o);
    if (reports->closed()) break;
    co_await reports->wait();
  }
  if (reports->aborted()) co_return;  // released with its call: the release logs the routes
  // Reached when the queue was closed without an abort, so both directions are logged as gone.
  for (const auto d : {AudioDirection::Input, AudioDirection::Output})
    log_route_state_word(d, "unavailable");
  co_await persist(AudioSwitchOutcome{});  // a start failure, for a worker gone mid-call
}

DeviceCallAudio::DeviceCallAudio(std::unique_ptr<AudioRouteWorker> worker,
                                 std::shared_ptr<AudioReports> reports)
    : worker_(std::move(worker)), reports_(std::move(reports)) {}

// Command 0 restarts the input and 1 the output; a higher command or a handle without a pointer is
// ignored. The pointer cast is unchecked, so the handle must really carry an EpochSignal. The cast
// shares ownership, which keeps the signal alive as long as the token.
void DeviceCallAudio::send_media(std::uint8_t command, const engine::MediaHandle& media) {
  if (command > 1 || !media.a) return;
  // The link's media epoch travels as its signal and the version it saw.
  rtc::AudioEpoch token{
      std::static_pointer_cast<rtc::EpochSignal>(std::const_pointer_cast<void>(media.a)),
      media.word};
  std::lock_guard lock(mu_);
  if (worker_)
    (void)worker_->restart_with_token(command == 0 ? AudioDirection::Input : AudioDirection::Output,
                                      std::move(token));
}

// Without a stop flag there is nothing to guard and the request is ignored. The deadline is
// optional, and the worker gets an empty one when no freshness limit was given.
void DeviceCallAudio::send_sources(engine::ev::AudioSources sources) {
  if (!sources.stop) return;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The pair holds seconds and nanoseconds counted from the steady clock's epoch: {12, 500000000}
  // becomes the time point 12.5 s after it. A value from the wall clock would give a meaningless
  // deadline.
  if (sources.fresh_until)
    deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(sources.fresh_until->first) +
            std::chrono::nanoseconds(sources.fresh_until->second)));
  std::lock_guard lock(mu_);
  if (worker_) {
    (void)worker_->restart_guarded(AudioDirection::Input, sources.stop, deadline);
    return;
  }
  // With no worker to take the flag over, it is moved from 0 to 2 here. If it already holds
  // another value, the exchange fails and leaves that value alone.
  std::uint8_t open = 0;
  sources.stop->compare_exchange_strong(open, 2);
}

void DeviceCallAudio::remote_audio(bool present) {
  std::lock_guard lock(mu_);
  if (!worker_) return;
  if (present)
    (void)worker_->activate();
  else
    (void)worker_->deactivate();
}

// The worker stays in place, so join() or release() can still take it afterwards.
void DeviceCallAudio::stop() {
  std::lock_guard lock(mu_);
  if (worker_) worker_->stop();
}

// Reads 0 once join() or release() has taken the worker.
std::uint64_t DeviceCallAudio::last_sequence() {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->last_sequence() : 0;
}

namespace {

// The route report's issues as the devices that did not follow; a refused
// command leaves the promise broken.
std::future<std::vector<std::string>> devices_not_following(std::future<RouteReport> report) {
  // Deferred means that nothing waits here: the report is awaited on the thread that calls get()
  // on the returned future, and a broken promise throws there. A caller that polls with wait_for
  // sees the status deferred, not ready. The lambda is mutable because get() consumes the captured
  // future.
  return std::async(std::launch::deferred, [report = std::move(report)]() mutable {
    std::vector<std::string> failed;
    for (const RouteIssue& issue : report.get().issues)
      failed.push_back(issue.direction == AudioDirection::Input ? "microphone" : "playout");
    return failed;
  });
}

}  // namespace

// The command goes out under the lock, but the wait for its report happens later in the caller's
// get(), with the mutex free.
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

// The worker is moved out first so that the wait for it runs without the mutex; other methods
// meanwhile see no worker instead of blocking. No worker gives an empty report, a failed join
// gives nullopt, so a second call returns the empty report.
std::optional<calls::AudioReport> DeviceCallAudio::join() {
  std::unique_ptr<AudioRouteWorker> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (!worker) return calls::AudioReport{};
  auto joined = worker->join();
  worker.reset();  // no outcome comes after this
  // Closing earlier would make post() drop an outcome the worker delivers while it ends.
  if (reports_) reports_->close();
  if (!joined) return std::nullopt;
  return audio_report_of(*joined);
}

// The abort comes first, so outcomes that arise while the worker is torn down are dropped and the
// report task ends without saving them.
bool DeviceCallAudio::release(const std::function<bool()>& release_backend) {
  if (reports_) reports_->abort();
  std::unique_ptr<AudioRouteWorker> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  std::atomic<bool> unsafe{false};
  return release_call_audio(std::move(worker), release_backend, unsafe);
}

// Carries over every issue whatever its kind; the flag in each entry is true for the input
// direction.
calls::AudioReport audio_report_of(const RouteReport& report) {
  calls::AudioReport out;
  for (const auto& issue : report.issues)
    out.unstopped.push_back({issue.direction == AudioDirection::Input, issue.text});
  return out;
}

// The hook keeps a reference to the app, so the app must outlive each call start made through
// these deps.
void install_device_audio(surface::App& app, calls::Calls& calls, DeviceSave save) {
  calls.deps().make_audio = [&app, save](rtc::RtcFactory& factory, bool muted) {
    std::pair<engine::GivenAudioTrack, std::shared_ptr<calls::CallAudio>> out;
    // Without a native factory the second half of the pair stays null, so the call starts with no
    // device audio.
    auto* native = calls::make_device_microphone(factory, muted, out.first);
    if (!native) return out;
    core::DeviceSettings choice;
    if (auto state = app.managed().get<state::AppState>())
      choice = state->snapshot().settings.devices;
    // The call service keeps its factory for as long as it lives, past every
    // call's audio, so the backend borrows it.
    std::shared_ptr<const rtc::native::NativeRtcFactory> borrowed(native, [](auto*) {});
    // One queue shared by three holders: the worker's callback writes to it, DeviceCallAudio
    // closes it and the report task reads it.
    auto reports = std::make_shared<AudioReports>(app.runtime().executor());
    auto worker = std::make_unique<AudioRouteWorker>(
        [borrowed](const std::shared_ptr<media::AudioEndpointService>& directory) {
          return std::make_shared<NativeAudioBackend>(
              borrowed, std::make_shared<rtc::native::PlatformAudioStatus>(), directory);
        },
        [] { return media::start_audio_endpoint_service(); }, choice.audio_in, choice.audio_out,
        [reports](const AudioSwitchOutcome& o) {
          log_route_state(o);
          // Inactive outcomes are logged but not stored. The callback captures the queue and not
          // the audio object, which would otherwise own itself through its worker.
          if (o.kind != AudioSwitchOutcome::Kind::Inactive) reports->post(o);
        });
    auto audio = std::make_shared<DeviceCallAudio>(std::move(worker), reports);
    // make_audio runs inside the call start, under the Calls lock.
    if (auto c = calls::Calls::get(app)) {
      // The caller already holds the Calls lock, so the generation is read directly. An early
      // outcome waits for that lock in the report task.
      auto service = c.value();
      // A strong pointer here would let the task keep the audio alive, and the task's own
      // ownership check could then never see it gone.
      std::weak_ptr<DeviceCallAudio> weak = audio;
      boost::asio::co_spawn(app.runtime().executor(),
                            audio_report_task(
                                app, service, service->state().generation, audio, reports,
                                [weak] {
                                  auto a = weak.lock();
                                  return a ? a->last_sequence() : 0;
                                },
                                save),
                            boost::asio::detached);
    }
    out.second = std::move(audio);
    return out;
  };
}

}  // namespace qev::app::devices
