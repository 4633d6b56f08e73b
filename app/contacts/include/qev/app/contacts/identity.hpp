#pragma once
// The contact identity on the application side: always on (a start-up load
// switches a stored, switched-off identity back on with its seed), changed
// and re-read only before a call, shown in the snapshot's `identity` section.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/contacts/service.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::contacts {

inline constexpr std::string_view kIdentityAlwaysOn =
    "Die Kontaktidentität ist immer eingeschaltet.";
inline constexpr std::string_view kIdentityOnlyBeforeCall =
    "Die Kontaktidentität kann nur vor einem Anruf geändert werden.";
inline constexpr std::string_view kIdentityNotSaved =
    "Die Kontaktidentität konnte nicht gespeichert werden.";
inline constexpr std::string_view kIdentityNotRead =
    "Die Kontaktidentität konnte nicht gelesen werden.";

Outcome identity_change_allowed(surface::App& app);
// Writes the `identity` section and answers the snapshot to emit.
state::AppSnapshot snapshot_set_identity(state::AppState& st,
                                         const std::optional<secret_store::SharedIdentity>& key);

// The start-up load (blocking): creates or switches on the identity; a
// failure is logged and leaves the section as it was.
Outcome load_identity_at_start(surface::App& app);

boost::asio::awaitable<Outcome> set_identity_enabled(surface::App& app, bool enabled);
boost::asio::awaitable<Outcome> load_identity(surface::App& app);

}  // namespace qev::app::contacts
