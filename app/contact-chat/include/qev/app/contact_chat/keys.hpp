#pragma once
// Conversation keys and message texts as the commands and the service check
// them. A contact key is a contact id in any UUID text form; a door key is
// "door:" and a display name already in its normalised form. The key limit
// fits the longest door key the service makes (64 four-byte characters).
#include <cstddef>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::app::contact_chat {

inline constexpr std::size_t kMaxKeyBytes = 5 + 64 * 4;
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::string_view kKeyInvalid = "Die Unterhaltung ist ungültig.";
inline constexpr std::string_view kMessageEmpty = "Die Nachricht ist leer.";
inline constexpr std::string_view kMessageTooLong =
    "Die Nachricht darf höchstens 4096 UTF-8-Bytes enthalten.";

tavro::support::Result<void, std::string> validate_conversation_key(std::string_view key);
// The trimmed text.
tavro::support::Result<std::string, std::string> validate_chat_message(std::string_view text);
std::string door_conversation_key(std::string_view name);
// A contact key in its stored form (lower-case hyphenated); other keys unchanged.
std::string canonical_key(std::string_view key);
bool is_contact_key(std::string_view key);

}  // namespace qev::app::contact_chat
