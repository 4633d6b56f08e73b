#pragma once
// Becoming contacts inside a call: sending the own contact card ("share"),
// asking a participant for its door link ("request") and answering such a
// request ("respond"), storing a participant's verified card ("save"), and
// "add", which plans and runs whatever is still missing. Every step works
// under the Calls lock and re-checks the call after each wait, so a command
// meant for an earlier call never acts on a later one: it then ends without
// effect and reports success.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/peer_contacts.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/contacts/service.hpp"

namespace qev::app::contacts {

enum class ContactAction { Share, Save, Respond, Request, Add };
std::optional<ContactAction> parse_contact_action(std::string_view text);

inline constexpr std::string_view kPeerIdInvalid = "Die Teilnehmerkennung ist ungültig.";
inline constexpr std::string_view kPeerNotConnected = "Der Kontakt ist noch nicht verbunden.";
inline constexpr std::string_view kChannelNotReady =
    "Der authentifizierte Steuerkanal ist noch nicht bereit.";
inline constexpr std::string_view kOwnIdentityOff = "Deine Kontaktidentität ist nicht verfügbar.";
inline constexpr std::string_view kNoVerifiedLink =
    "Die Gegenstelle hat noch keinen verifizierten Türlink geteilt.";
inline constexpr std::string_view kNotRequestable =
    "Für diesen Kontakt kann aktuell kein Türlink angefragt werden.";
inline constexpr std::string_view kRequestExpired = "Die Anfrage ist abgelaufen.";
inline constexpr std::string_view kRequestsExhausted =
    "Die Anfrage ist abgelaufen. Bitte erneut versuchen.";
inline constexpr std::string_view kContactNotSaved = "Der Kontakt konnte nicht gespeichert werden.";
inline constexpr std::string_view kCardStale = "Die Kontaktkarte ist nicht mehr aktuell.";
inline constexpr std::string_view kContactNotConfirmed =
    "Der Kontakt konnte nicht bestätigt werden.";
inline constexpr std::string_view kNoIdentitySuffix =
    " hat keine Kontaktidentität. Speichern geht erst, wenn sie eingeschaltet ist.";
inline constexpr auto kDoorRequestLife = std::chrono::seconds(120);
inline constexpr std::string_view kContactsLogTarget = "qev::contacts";

// The two steps of "add", each optional. The participant's one record holds
// its door link (card), identity, seed and whether it is stored already.
struct AddPlan {
  std::optional<ContactAction> first, second;
  bool operator==(const AddPlan&) const = default;
};
AddPlan plan_contact_add(bool own_identity_enabled, bool incoming_open,
                         const calls::PeerContact* peer, bool outgoing_open);

// One action on participant `peer` of the call whose own id is `expected`.
boost::asio::awaitable<Outcome> contact_action(surface::App& app, std::string expected,
                                               std::string peer, ContactAction action);

// The automatic save once an asked-for door link arrived; a failure is logged
// (without its text), never shown.
void spawn_contact_save(surface::App& app, std::string expected, std::string peer);

// `share_contact` (expectedCall, peer, action) of the share window.
void bind_contact_exchange_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::contacts
