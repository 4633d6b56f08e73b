#pragma once
// TAVRO_HERMETIC is read two ways. The logging set-up asks whether it is
// present at all: any value, also an empty one, keeps every event out of the
// log files. The gate of system dialogs and the file manager asks whether it
// is switched on (tavro::support::switch_is_on).
#include <optional>
#include <string_view>

namespace qev::log {

inline constexpr const char* kHermeticVariable = "TAVRO_HERMETIC";

// `value` as the environment gives it (null when unset).
bool hermetic_present(const char* value);
bool hermetic_switched_on(std::optional<std::string_view> value);

}  // namespace qev::log
