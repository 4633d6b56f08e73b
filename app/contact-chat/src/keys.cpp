// Conversation keys and message texts.
#include "qev/app/contact_chat/keys.hpp"

#include "qev/core/ids.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::contact_chat {

using tavro::support::err;

bool is_contact_key(std::string_view key) {
  return proto::Uuid::parse(key).has_value();
}

// A UUID comes back in the one form to_string prints, so different spellings of it find the same
// map entry. Anything else, door keys included, passes through unchanged.
std::string canonical_key(std::string_view key) {
  auto id = proto::Uuid::parse(key);
  return id ? id->to_string() : std::string(key);
}

tavro::support::Result<void, std::string> validate_conversation_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return err(std::string(kKeyInvalid));
  if (is_contact_key(key)) return {};
  constexpr std::string_view kDoor = "door:";
  // A bare "door:" fails here, as something must follow the five bytes. The name must already be
  // in its normalized form, so two spellings of one name cannot become two conversations.
  if (key.size() > kDoor.size() && key.substr(0, kDoor.size()) == kDoor) {
    const auto name = key.substr(kDoor.size());
    if (core::normalize_display_name(name) == name) return {};
  }
  return err(std::string(kKeyInvalid));
}

tavro::support::Result<std::string, std::string> validate_chat_message(std::string_view text) {
  const auto trimmed = tavro::support::trim_white_space(text);
  if (trimmed.empty()) return err(std::string(kMessageEmpty));
  // The limit counts bytes after trimming, so surrounding white space never makes a text too long.
  if (trimmed.size() > kMaxMessageBytes) return err(std::string(kMessageTooLong));
  return std::string(trimmed);
}

std::string door_conversation_key(std::string_view name) {
  return "door:" + core::normalize_display_name(name);
}

}  // namespace qev::app::contact_chat
