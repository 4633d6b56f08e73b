#pragma once
// Bringing a window to the front, showing it without taking the focus, and
// hiding it. On the main thread the requests run at once; from another thread
// they are posted to it and the call does not wait.
#include <cstdint>
#include <string_view>

#include "qev/app/surface/shell.hpp"

namespace qev::app::surface {
class App;
}

namespace qev::app::surface::window_front {

inline constexpr std::string_view kTarget = "qev_app::window_front";

// Where a window goes as it is shown: left where it is, or (the windows other
// than the work window) kept inside the work area of the monitor under the
// pointer by the geometry store.
enum class Placement : std::uint8_t { None, Cursor };

// Restore (failure ignored), place, show (failure returned), focus (failure
// logged).
VoidResult bring_to_front(App& app, std::string_view label, Placement placement = Placement::None);
// Restore, place, then on top without the focus; where the desktop cannot, a
// plain show.
VoidResult show_without_focus(App& app, std::string_view label,
                              Placement placement = Placement::None);
// Hides; every failure is dropped.
void hide(App& app, std::string_view label);

}  // namespace qev::app::surface::window_front
