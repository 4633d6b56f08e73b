#pragma once
// Starting a call from what the user typed or pasted, ad-hoc rooms, the
// personal room and the invitations copied to the clipboard.
//
// Names: `Calls::start_personal_room` is `join_personal_room` here;
// `Calls::copy_invite_link` is `copy_current_invite`; `copy_personal_invite_body`
// is the blocking step of `copy_personal_invite`; `read_personal_room` (load
// only) stays with the door service.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/invite.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::calls {

// What `join` accepts, counted in bytes before any trimming.
inline constexpr std::size_t kJoinInputLimit = 16384;
inline constexpr std::string_view kJoinTooLong = "Der Einladungs-Link ist zu lang.";
inline constexpr std::string_view kJoinTooLongKey = "err.join.tooLong";
inline constexpr std::string_view kNoSafeCode =
    "Ein sicherer Einladungscode konnte nicht erzeugt werden.";
inline constexpr std::string_view kLinkNotReady = "Der Einladungs-Link ist noch nicht bereit.";
inline constexpr std::string_view kClipboardNotReady = "Die Zwischenablage ist noch nicht bereit.";
inline constexpr std::string_view kInviteCopyFailed =
    "Der Einladungs-Link konnte nicht kopiert werden.";
inline constexpr std::string_view kPersonalCopyFailed =
    "Der persönliche Link konnte nicht kopiert werden.";
inline constexpr std::string_view kCopyCancelled =
    "Das Kopieren wurde durch einen Anrufwechsel abgebrochen.";
inline constexpr std::string_view kPersonalRoomUnreadable =
    "Der persönliche Raum konnte nicht gelesen werden.";
inline constexpr std::string_view kDoorSaveFailed =
    "Die Türeinstellungen konnten nicht gespeichert werden.";
inline constexpr std::string_view kIdentityUnreadable =
    "Die Kontaktidentität konnte nicht gelesen werden.";
inline constexpr std::string_view kSecretsNotReady = "Der Secret-Store ist noch nicht bereit.";

// The German text of a join error kind (0 to 6); any other value gives kind 0's.
std::string join_error_text(std::size_t kind);

// The first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG that
// is set and not empty; "C" and "POSIX" read as English.
core::InviteLanguage user_invite_language(const media::EnvSource& env);
// The web-link invitation of a call, in the user's language.
std::string call_invite_text(const media::EnvSource& env, const core::InviteCode& code);
// The app-link invitation of the personal room, in the user's language.
std::string personal_invite_text(const media::EnvSource& env, std::string_view link,
                                 const core::InviteCode& code);
// The room link, with "#contact=" and the handle when one is given.
std::string personal_room_link(const core::InviteCode& code, std::optional<std::string_view> handle,
                               std::string_view app_identifier);

// The personal room and the door switch as the secret and settings stores
// keep them (the engine bridge provides it). Every member blocks.
class PersonalRoom {
 public:
  virtual ~PersonalRoom() = default;
  // The room code, created and read back on first use; the store's text otherwise.
  virtual tavro::support::Result<core::InviteCode, std::string> load_or_create() = 0;
  // The door switched on (do-not-disturb kept), saved, and the snapshot after it.
  virtual tavro::support::Result<state::AppSnapshot, std::string> switch_door_on() = 0;
  // The contact identity's public handle while the identity is on.
  virtual tavro::support::Result<std::optional<std::string>, std::string> contact_handle() = 0;
  // The contact data's generation, and `body` run under the store's lock only
  // while it is unchanged (the store's text otherwise).
  virtual std::uint64_t contact_generation() = 0;
  virtual Outcome with_store_locked(std::uint64_t generation,
                                    const std::function<Outcome()>& body) = 0;
};

// Writes to the clipboard from a blocking thread: nothing, or the failure text.
using ClipboardWriter = std::function<std::optional<std::string>(std::string_view)>;
// The managed clipboard's writer, or nothing when there is none.
std::optional<ClipboardWriter> managed_clipboard(surface::App& app);

// The shared body of `join` and `create_adhoc_room`.
boost::asio::awaitable<Outcome> join_with_input(surface::App& app, std::string input);
// A valid code handed to the call service: the clear, the profile and the start.
boost::asio::awaitable<Outcome> start_checked(surface::App& app, core::InviteCode code);
boost::asio::awaitable<Outcome> create_adhoc_room(surface::App& app);
// Copies the current call's invitation; with an expected code (grouped), a
// call or code that is no longer current succeeds without copying.
boost::asio::awaitable<Outcome> copy_current_invite(std::shared_ptr<Calls> calls, surface::App& app,
                                                    std::optional<std::string> expected);
// The personal room's code, the door switched on on the way.
boost::asio::awaitable<tavro::support::Result<core::InviteCode, std::string>> open_personal_door(
    surface::App& app);
boost::asio::awaitable<Outcome> copy_personal_invite(surface::App& app);
boost::asio::awaitable<Outcome> join_personal_room(surface::App& app);

// Binds `join`, `create_adhoc_room`, `join_personal_room`, `copy_invite`,
// `copy_personal_invite` and the calendar commands.
void bind_invite_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::calls
