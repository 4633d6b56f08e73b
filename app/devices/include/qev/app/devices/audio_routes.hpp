#pragma once
// The call's two audio routes and how one is brought in line with the chosen
// device: stop, set, init and start on the platform backend, a second try of
// a failed start, the old device brought back when a step fails, and a
// generation that lets a stop for release overtake a switch.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/devices/audio_backend.hpp"
#include "qev/app/devices/audio_selection.hpp"
#include "qev/media/audio_devices.hpp"
#include "qev/media/audio_endpoints.hpp"

namespace qev::app::devices {

inline constexpr char kAudioManagerTarget[] = "qev_media::audio::manager";
std::string_view route_name(AudioDirection direction);
std::string_view sentinel_of(AudioDirection direction);

enum class IssueKind : std::uint8_t { DeviceMissing = 0, SwitchFailed = 1, ConsentDenied = 2 };

// The user texts of the routes; the consent text names the Linux settings.
namespace route_text {
inline constexpr std::string_view kUnsafeStop =
    "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.";
inline constexpr std::string_view kNoMicrophone =
    "Kein geeignetes Mikrofon verfügbar. Bitte wähle in den Einstellungen ein Mikrofon aus.";
inline constexpr std::string_view kConsent =
    "Qev braucht Mikrofon-Zugriff. Erlaube ihn in den Einstellungen deines Systems unter "
    "Datenschutz > Mikrofon und versuch es erneut.";
inline constexpr std::string_view kInputGone = "Das ausgewählte Mikrofon ist nicht mehr verfügbar.";
inline constexpr std::string_view kOutputGone =
    "Das ausgewählte Ausgabegerät ist nicht mehr verfügbar.";
inline constexpr std::string_view kInputFailed = "Audio-Eingabe konnte nicht gewechselt werden.";
inline constexpr std::string_view kOutputFailed = "Audio-Ausgabe konnte nicht gewechselt werden.";
}  // namespace route_text

struct RouteIssue {
  std::string text;
  IssueKind kind = IssueKind::SwitchFailed;
  AudioDirection direction = AudioDirection::Input;
  bool operator==(const RouteIssue&) const = default;
};

struct RouteSelection {
  AudioDirection direction = AudioDirection::Input;
  std::string value;
  bool operator==(const RouteSelection&) const = default;
};

struct RouteReport {
  std::vector<RouteSelection> selections;
  std::vector<RouteIssue> issues;
  std::vector<AudioDirection> switched;
  bool has_issue(AudioDirection d) const;
  bool switched_dir(AudioDirection d) const;
};

struct FailedAttempt {
  std::string target;
  std::vector<AudioChoice> choices;
};

struct AudioRoute {
  std::string selected;
  // The user's choice whose device went away during the call: the route runs
  // on the system default meanwhile and goes back to it when it returns. A
  // choice made in the call forgets it.
  std::optional<std::string> awaited;
  std::string reported;
  std::vector<AudioChoice> choices;
  std::optional<std::string> applied;
  std::optional<FailedAttempt> failed_attempt;
  bool failed = false;
};

struct RouteSlot {
  std::mutex mu;
  std::optional<std::string> current;
  std::atomic<std::uint64_t> generation{0};
  std::mutex switch_mu;  // one switch of this direction at a time
};

struct RouteCore {
  RouteCore(std::shared_ptr<AudioRouteBackend> backend,
            std::shared_ptr<media::AudioEndpointService> directory);
  ~RouteCore();
  RouteSlot& slot(AudioDirection d) { return d == AudioDirection::Input ? input : output; }
  std::optional<std::string> current(AudioDirection d);
  void set_current(AudioDirection d, std::optional<std::string> value);
  bool store_current_if(AudioDirection d, std::optional<std::string> value,
                        std::uint64_t generation);

  RouteSlot input;
  RouteSlot output;
  std::shared_ptr<AudioRouteBackend> backend;
  std::shared_ptr<media::AudioEndpointService> directory;
};

// No value: the route runs on the requested device.
using SwitchResult = std::optional<media::AudioSwitchFailure>;

struct DeviceIndex {
  std::optional<std::uint16_t> index;
  media::AudioSwitchFailure::Kind failure = media::AudioSwitchFailure::Kind::NotListed;
};
DeviceIndex resolve_device_index(RouteCore& core, AudioDirection d, std::string_view id);
SwitchResult switch_route(RouteCore& core, AudioDirection d, const std::string& id);
bool retry_audio_start(RouteCore& core, AudioDirection d, std::uint16_t index,
                       std::uint64_t generation);
SwitchResult restore_old_device(RouteCore& core, AudioDirection d, media::SwitchStep step,
                                const std::optional<std::string>& old, std::uint64_t generation);

struct UnsafeRoute {
  AudioDirection direction = AudioDirection::Input;
  std::string text;
};
// Stops both directions for release and gives the platform device back;
// lists what did not stop or whose release is not confirmed.
std::vector<UnsafeRoute> unsafe_routes(RouteCore& core);

class AudioRoutes {
 public:
  AudioRoutes(std::shared_ptr<RouteCore> core, std::string input_choice, std::string output_choice);

  void apply(AudioDirection d, bool force, RouteReport& report);
  RouteReport stop();
  RouteReport reconcile();

  AudioRoute& route(AudioDirection d) { return d == AudioDirection::Input ? input_ : output_; }
  const AudioRoute& route(AudioDirection d) const {
    return d == AudioDirection::Input ? input_ : output_;
  }
  bool any_failed() const { return input_.failed || output_.failed; }
  RouteCore& core() { return *core_; }

  std::uint64_t epoch = 0;
  bool active = false;

 private:
  AudioRoute input_;
  AudioRoute output_;
  std::shared_ptr<RouteCore> core_;
};

}  // namespace qev::app::devices
