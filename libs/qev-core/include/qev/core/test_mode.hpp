#pragma once
// QEV_NO_REAL_DEVICES: the test mode in which no real capture or playback
// device is touched and no system action runs. Every reader of the variable
// goes through here, so a camera, a microphone and a system dialog never
// disagree about whether the mode is on.
#include <optional>
#include <string_view>

namespace qev::core {

inline constexpr const char* kNoRealDevices = "QEV_NO_REAL_DEVICES";

// `value` as the environment gives it (nothing when unset): on unless unset,
// not well-formed text, blank, or "0", "no", "off", "false" in any ASCII case.
bool no_real_devices(std::optional<std::string_view> value);
// The same over the process environment, read on every call.
bool no_real_devices();

}  // namespace qev::core
