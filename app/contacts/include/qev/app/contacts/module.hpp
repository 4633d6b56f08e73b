#pragma once
// The contacts' part of the engine bridge's surface module: the contacts
// service registered with its state, the contact identity loaded once the
// secret store is open, and every new snapshot shown to the service.
#include <memory>

#include "qev/app/surface/module.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::contacts {

class Contacts;

// The contacts as the panel and the quit see them: the status refresh runs
// while the panel shows; the quit's step waits for the contact chat's last
// history writes (the contact list itself is saved as it changes).
std::shared_ptr<surface::ContactsLifecycle> contacts_lifecycle(surface::App& app,
                                                               std::weak_ptr<Contacts> service);

// The engine bridge module with the contacts' hooks around its own.
std::shared_ptr<surface::SurfaceModule> with_contacts(
    std::shared_ptr<surface::SurfaceModule> engine_bridge);

}  // namespace qev::app::contacts
