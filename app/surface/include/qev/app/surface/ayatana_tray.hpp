#pragma once
// The status icon as an Ayatana application indicator: registered with the
// desktop's StatusNotifier host over the session bus, its pictures written as
// PNG files into a private folder of the runtime directory.
#include <functional>
#include <memory>
#include <string>

#include "qev/app/surface/tray.hpp"

namespace qev::app::surface {

// `id` names the indicator on the bus; `on_hosted` hears whether a host shows
// it (on the main thread, whenever that changes).
std::shared_ptr<tray::StatusIcon> make_ayatana_status_icon(
    std::string id, std::function<void(bool hosted)> on_hosted);

}  // namespace qev::app::surface
