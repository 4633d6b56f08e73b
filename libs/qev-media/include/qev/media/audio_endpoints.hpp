#pragma once
// Audio endpoints: what the sound server lists for one direction, the service
// that answers list requests and reports changes, and microphone consent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qev/core/device.hpp"
#include "tavro/support/result.hpp"

namespace qev::media {

struct AudioEndpoint {
  std::string id;
  std::string name;
  bool bluetooth = false;
  bool operator==(const AudioEndpoint&) const = default;
};

struct EndpointSnapshot {
  std::vector<AudioEndpoint> endpoints;
  std::optional<std::string> communications_default;
  std::optional<std::string> console_default;
  // The client's own configuration names the default device (PULSE_SINK,
  // PULSE_SOURCE): no other endpoint stands in for it.
  bool client_named = false;
  bool operator==(const EndpointSnapshot&) const = default;
};

// The raw consent record. Linux keeps no consent store, so every field stays
// absent there and the record allows; the reduction is kept for stored records.
struct MicrophonePolicy {
  std::optional<std::string> machine_value;
  std::optional<std::string> user_value;
  std::optional<std::string> non_packaged_value;
  std::optional<std::uint32_t> policy;
  bool allows() const;
};

MicrophonePolicy microphone_policy();
bool microphone_consent_from_registry();

using EndpointListener = std::shared_ptr<const std::function<void()>>;

class AudioEndpointService {
 public:
  virtual ~AudioEndpointService() = default;
  virtual tavro::support::Result<EndpointSnapshot, core::DeviceError> list_endpoints(
      bool output) = 0;
  virtual MicrophonePolicy microphone_policy() { return media::microphone_policy(); }
  // Replaces any earlier listener; it is called on the service's events thread.
  virtual void set_listener(EndpointListener listener) = 0;
  virtual void clear_listener() = 0;
};

// Playback always succeeds; capture fails with "permission denied" when denied.
tavro::support::Result<void, core::DeviceError> microphone_consent(AudioEndpointService& service,
                                                                   bool output);

// True when an enumerator or bus name marks a Bluetooth device ("bth"/"bluez", any case).
bool bluetooth_bus(std::string_view name);

}  // namespace qev::media
