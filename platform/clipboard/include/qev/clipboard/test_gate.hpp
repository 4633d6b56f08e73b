#pragma once
// The gates that keep automated tests from touching the desktop: the device
// gate (QEV_NO_REAL_DEVICES) and the hermetic-mode test. Both read the
// environment on every call and keep no state.
#include <optional>
#include <string_view>

namespace qev::clipboard {

inline constexpr std::string_view kSystemActionsLocked =
    "Systemaktionen sind in dieser Testumgebung gesperrt.";

// The locked text exactly when real devices are switched off.
std::optional<std::string_view> test_environment_locked();

// TAVRO_ALLOW_HARDWARE and TAVRO_ALLOW_SYSTEM_EFFECTS both exactly "1" allow;
// otherwise TAVRO_HERMETIC (any value, the empty one too) or a run under the
// test runner refuse; otherwise allowed. The audio library's hardware gate.
bool system_effects_allowed();

}  // namespace qev::clipboard
