#pragma once
// The status icon as a StatusNotifierItem of our own on the session bus, with
// its menu exported over the menu protocol: a click on the icon (the host's
// Activate) reaches the application, which the indicator library does not
// pass on. Where the host's watcher answers but no host shows the item,
// `fallback` is the icon instead; where no watcher runs, there is no icon.
#include <functional>
#include <memory>
#include <string>

#include "qev/app/surface/tray.hpp"

namespace qev::app::surface {

// `id` names the item; `on_hosted(false)` is heard (on the main thread) when
// the host's watcher leaves the bus.
std::shared_ptr<tray::StatusIcon> make_status_notifier_icon(
    std::string id, std::shared_ptr<tray::StatusIcon> fallback,
    std::function<void(bool hosted)> on_hosted);

}  // namespace qev::app::surface
