// Microphone consent. Linux has no consent store: the record read here is
// always empty and allows; the reduction serves records read elsewhere.
#include <algorithm>
#include <cctype>

#include "qev/media/audio_endpoints.hpp"

namespace qev::media {

namespace {

bool is_deny(const std::optional<std::string>& v) {
  if (!v || v->size() != 4) return false;
  constexpr std::string_view deny = "deny";
  return std::equal(v->begin(), v->end(), deny.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

bool MicrophonePolicy::allows() const {
  if (policy == 1u) return true;
  if (policy == 2u) return false;
  return !is_deny(machine_value) && !is_deny(user_value) && !is_deny(non_packaged_value);
}

MicrophonePolicy microphone_policy() { return {}; }

bool microphone_consent_from_registry() { return microphone_policy().allows(); }

tavro::support::Result<void, core::DeviceError> microphone_consent(AudioEndpointService& service,
                                                                   bool output) {
  if (output) return tavro::support::Ok{};
  if (service.microphone_policy().allows()) return tavro::support::Ok{};
  return tavro::support::err(core::DeviceError{core::DeviceErrorKind::PermissionDenied, {}});
}

}  // namespace qev::media
