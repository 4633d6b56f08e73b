#pragma once
// The error entries of the pop-up windows: each window's task reports the
// outcome of its run in the snapshot's error list under the window's id, so
// that a page can show why a window is missing.
#include <optional>
#include <string>
#include <string_view>

#include "qev/app/surface/app_state.hpp"

namespace qev::app::surface {
class App;
}

namespace qev::app::surface::window_errors {

inline constexpr std::string_view kPillWindow = "pill-window";
inline constexpr std::string_view kKnockWindow = "knock-window";
inline constexpr std::string_view kControlToast = "control-toast";

// The update behind `set`: every entry with `id` removed (the others keep
// their order), the entry appended when a text is given; revision raised.
state::AppSnapshot update(state::AppState& state, std::string_view id,
                          const std::optional<std::string>& text);

// Brings the entry `id` in line with `text` (none: the run succeeded) and
// emits the snapshot only when that changed it; true when it did.
bool set(App& app, std::string_view id, const std::optional<std::string>& text);

}  // namespace qev::app::surface::window_errors
