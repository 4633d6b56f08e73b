#pragma once
// The call's local audio on the route worker: the microphone track of the
// factory, and capture and playout routed to the user's chosen devices by
// the call's audio worker, which the end of the call stops and joins.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/devices/audio_fallback.hpp"
#include "qev/app/devices/audio_route_worker.hpp"
#include "qev/async/waker.hpp"

namespace qev::app::devices {

// The worker's outcomes on their way to the call service: posted on the
// worker's thread, read by the call's report task. Unbounded: the worker
// posts at most one outcome per command it carried out. Closed once the
// worker has been joined.
class AudioReports {
 public:
  explicit AudioReports(boost::asio::any_io_executor executor) : waker_(std::move(executor)) {}
  void post(AudioSwitchOutcome outcome);
  void close();
  // The call's audio is being released: the task ends without saving or
  // logging anything more.
  void abort();
  bool aborted() const;
  std::optional<AudioSwitchOutcome> take();
  bool closed() const;
  boost::asio::awaitable<void> wait() { return waker_.wait(); }

 private:
  mutable std::mutex mu_;
  std::deque<AudioSwitchOutcome> queue_;
  bool closed_ = false;
  bool aborted_ = false;
  async::Waker waker_;
};

// One call's report task: each start-failed or applied outcome is saved
// (persist_audio_selection under the Calls lock) only while the call of
// `generation` still runs with the audio `audio`, an applied one only when no
// later switch was asked for (`latest_sequence`). When the reports close it
// logs both routes "unavailable" and, when that call still runs with that
// audio (its worker ended under it), hands over one start failure.
boost::asio::awaitable<void> audio_report_task(
    surface::App& app, std::shared_ptr<calls::Calls> calls, std::uint64_t generation,
    std::weak_ptr<calls::CallAudio> audio, std::shared_ptr<AudioReports> reports,
    std::function<std::uint64_t()> latest_sequence, DeviceSave save);

class DeviceCallAudio final : public calls::CallAudio {
 public:
  DeviceCallAudio(std::unique_ptr<AudioRouteWorker> worker,
                  std::shared_ptr<AudioReports> reports = nullptr);
  void send(std::uint8_t) override {}
  // A link's media check: command 0 (audio goes out unanswered: the
  // microphone) restarts the input, 1 (audio comes in unplayed) the output,
  // while the media epoch the check saw holds.
  void send_media(std::uint8_t command, const engine::MediaHandle& media) override;
  // The capture statistics stalled: the input restarts when the worker takes
  // the session's claim in time; otherwise the claim is abandoned.
  void send_sources(engine::ev::AudioSources sources) override;
  // The routes open while someone is there to hear them.
  void remote_audio(bool present) override;
  void stop() override;
  std::optional<calls::AudioReport> join() override;
  // The report task aborted first, then the worker released as
  // `release_call_audio` does it.
  bool release(const std::function<bool()>& release_backend) override;
  // The worker's deactivate and activate: the directions with an issue did not follow.
  std::future<std::vector<std::string>> pause() override;
  std::future<std::vector<std::string>> resume() override;
  // The user picked another device during the call.
  bool switch_device(AudioDirection direction, std::string device);
  // The sequence of the worker's last switch (0 once it has been joined).
  std::uint64_t last_sequence();

 private:
  std::mutex mu_;
  std::unique_ptr<AudioRouteWorker> worker_;
  std::shared_ptr<AudioReports> reports_;
};

// The final report's route issues as the call service reads them.
calls::AudioReport audio_report_of(const RouteReport& report);

// Makes the call service open each call's audio through the route worker,
// with the microphone and speaker chosen in the settings; the worker's
// outcomes are logged and go to the call's report task, which saves them
// through `save` (none: only logged).
void install_device_audio(surface::App& app, calls::Calls& calls, DeviceSave save = nullptr);

}  // namespace qev::app::devices
