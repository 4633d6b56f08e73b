#pragma once
// The contacts' part of the engine bridge's surface module: the contacts
// service registered with its state, the contact identity loaded once the
// secret store is open, and every new snapshot shown to the service.
#include <memory>

#include "qev/app/surface/module.hpp"

namespace qev::app::contacts {

// The engine bridge module with the contacts' hooks around its own.
std::shared_ptr<surface::SurfaceModule> with_contacts(
    std::shared_ptr<surface::SurfaceModule> engine_bridge);

}  // namespace qev::app::contacts
