#pragma once
// Bringing a window to the front, showing it without taking the focus, and
// hiding it. On the main thread the requests run at once; from another thread
// they are posted to it and the call does not wait.
#include <string_view>

#include "qev/app/surface/shell.hpp"

namespace qev::app::surface {
class App;
}

namespace qev::app::surface::window_front {

inline constexpr std::string_view kTarget = "qev_app::window_front";

// Restore (failure ignored), show (failure returned), focus (failure logged).
VoidResult bring_to_front(App& app, std::string_view label);
// Restore, then on top without the focus; where the desktop cannot, a plain show.
VoidResult show_without_focus(App& app, std::string_view label);
// Hides; every failure is dropped.
void hide(App& app, std::string_view label);

}  // namespace qev::app::surface::window_front
