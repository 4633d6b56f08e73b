#pragma once
// What the stored microphone and speaker choices mean: an endpoint id or the
// system-default sentinel, resolved against the devices the machine offers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/forms/snapshot_sections.hpp"

namespace qev::app::devices {

// One row of a direction's choice list, the system-default row first.
struct AudioChoice {
  std::string id;
  std::string label;
  bool operator==(const AudioChoice&) const = default;
};

struct AudioResolution {
  std::string value;
  bool fell_back = false;
  bool operator==(const AudioResolution&) const = default;
};

// The sentinel and every listed id stand; anything else (the empty text too)
// falls back to the sentinel.
AudioResolution resolve_audio_selection(std::string_view choice, std::string_view sentinel,
                                        const std::vector<std::string>& ids);

// The microphone a recording opens: none for the system default, otherwise
// the stored text itself.
struct InputDevice {
  std::string stored;
  std::optional<std::string> device;
};
InputDevice resolve_audio_input(std::string_view stored);

// The settings keys the fallback writes after one listing.
struct FallbackPatch {
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  bool empty() const { return !audio_in && !audio_out; }
};

// A stored choice missing from the listing becomes the sentinel, unless the
// shown list already holds it as available again (it came back meanwhile).
FallbackPatch audio_route_fallback_patch(std::string_view stored_in, std::string_view stored_out,
                                         const std::vector<std::string>& ids_in,
                                         const std::vector<std::string>& ids_out,
                                         const forms::DevicesSnapshot& shown);

}  // namespace qev::app::devices
