#pragma once
// Device lists, the choices shown to the user, device-module index matching
// and the error a failed device switch becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/device.hpp"
#include "qev/media/audio_endpoints.hpp"

namespace qev::media {

inline constexpr std::string_view kAudioInputSystemDefault = "qev.audioInput.systemDefault";
inline constexpr std::string_view kAudioOutputSystemDefault = "qev.audio.systemDefault";

struct DeviceEntry {
  std::string id;
  std::string name;
  bool operator==(const DeviceEntry&) const = default;
};

struct DeviceList {
  std::vector<DeviceEntry> devices;
  std::optional<std::string> recommended;
  bool operator==(const DeviceList&) const = default;
};

// The recommendation rule applied to one snapshot.
DeviceList device_list_from(const EndpointSnapshot& snapshot, bool output);
tavro::support::Result<DeviceList, core::DeviceError> list_audio_endpoints(
    AudioEndpointService& service, bool output);
// The system-default entry first, then every device; never empty.
std::vector<DeviceEntry> audio_device_choices(const DeviceList& list, bool output);
std::vector<std::string> match_adm_devices(const std::vector<std::string>& adm_ids,
                                           const DeviceList& list);
std::optional<std::uint16_t> find_device_index(const std::vector<std::string>& adm_names,
                                               const DeviceList& list, std::string_view id,
                                               bool skip_first);

enum class SwitchStep : std::uint8_t { Stop, Set, Init, Start };
std::string_view text(SwitchStep step);

struct OldDeviceOutcome {
  enum class Kind : std::uint8_t { Failed, NotNeeded, Restored };
  Kind kind = Kind::NotNeeded;
  SwitchStep failed_at = SwitchStep::Stop;  // for Failed only
  std::uint8_t code() const;
  std::string debug_text() const;  // "Failed(Init)", "NotNeeded", "Restored"
};

struct AudioSwitchFailure {
  enum class Kind : std::uint8_t {
    FailedStop, FailedSet, FailedInit, FailedStart, NotListed, DirectoryUnavailable,
    Cancelled, NoTarget,
  };
  Kind kind = Kind::NoTarget;
  OldDeviceOutcome old_device;  // for the four Failed kinds
};

// Records the diagnostics step for kinds up to NotListed.
core::DeviceError audio_switch_error_text(const AudioSwitchFailure& failure);

}  // namespace qev::media
