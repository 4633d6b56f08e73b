#pragma once
// The call's audio worker: one thread "qev-audio-route" owns both routes and
// takes typed commands in batches, so a burst of device notices costs one
// reconcile and nothing queued before a deactivation reopens a device.
#include <atomic>
#include <chrono>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "qev/rtc/audio_epoch.hpp"

#include "qev/app/devices/audio_routes.hpp"
#include "qev/media/audio_worker.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

// A one-shot reply; dropped unanswered when the command is refused.
using RouteReply = std::shared_ptr<std::promise<RouteReport>>;

struct AudioCommand {
  enum class Kind : std::uint8_t { DevicesChanged, Activate, Switch, Deactivate, Restart };
  Kind kind = Kind::DevicesChanged;
  std::uint64_t epoch = 0;  // DevicesChanged, Activate, Restart
  RouteReply reply;         // Activate, Deactivate
  std::string device;       // Switch
  std::uint64_t sequence = 0;
  AudioDirection direction = AudioDirection::Input;
  // Restart guards: the media epoch the request saw (refused once it moved
  // on), and the sender's claim (0 open, 1 taken here, 2 abandoned) with the
  // time after which the request is stale.
  std::optional<rtc::AudioEpoch> token;
  std::shared_ptr<std::atomic<std::uint8_t>> claim;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct DirectionState {
  std::vector<AudioChoice> choices;
  std::string selected;
  std::optional<std::string> applied;
};

struct AudioSwitchOutcome {
  enum class Kind : std::uint8_t { StartFailed, Applied, Inactive };
  Kind kind = Kind::StartFailed;
  DirectionState input;
  DirectionState output;
  RouteReport report;
  std::uint64_t sequence = 0;
};
using RouteStateSink = std::function<void(const AudioSwitchOutcome&)>;

class AudioRouteWorker {
 public:
  using ServiceStart = std::function<
      tavro::support::Result<std::shared_ptr<media::AudioEndpointService>, core::DeviceError>()>;

  using BackendMake = std::function<std::shared_ptr<AudioRouteBackend>(
      const std::shared_ptr<media::AudioEndpointService>&)>;

  // Starts the worker: on its thread it starts the endpoint service (the
  // endpoints and their change notices) and makes the backend over it. The
  // choices are the stored texts of both directions.
  AudioRouteWorker(BackendMake backend, ServiceStart service, std::string input_choice,
                   std::string output_choice, RouteStateSink sink);
  ~AudioRouteWorker();
  AudioRouteWorker(const AudioRouteWorker&) = delete;
  AudioRouteWorker& operator=(const AudioRouteWorker&) = delete;

  // False without sending once the worker is stopping.
  bool switch_device(AudioDirection direction, std::string device);
  std::future<RouteReport> activate() { return activate_at(epoch()); }
  std::future<RouteReport> activate_at(std::uint64_t epoch);
  std::future<RouteReport> deactivate();
  bool restart(AudioDirection direction);
  // Restarts only while the media epoch `token` is unchanged.
  bool restart_with_token(AudioDirection direction, rtc::AudioEpoch token);
  // Restarts only when the worker takes `claim` (0 to 1) before `deadline`,
  // with its routes active and none failed; otherwise the claim is
  // abandoned (0 to 2), also when the command cannot be sent.
  bool restart_guarded(AudioDirection direction, std::shared_ptr<std::atomic<std::uint8_t>> claim,
                       std::optional<std::chrono::steady_clock::time_point> deadline);
  void devices_changed();
  std::uint64_t epoch() const;
  // The sequence of the last switch sent (0 before the first).
  std::uint64_t last_sequence() const;
  // Stops the worker; join answers the report of its final stop.
  void stop();
  tavro::support::Result<RouteReport, media::AudioWorkerError> join();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<media::AudioWorker<AudioCommand, RouteReport>> worker_;
};

// The route state log line of each direction for one outcome.
void log_route_state(const AudioSwitchOutcome& outcome);

}  // namespace qev::app::devices
