#include "qev/proto/text_checks.hpp"

#include "qev/core/ids.hpp"

namespace qev::proto {

using tavro::support::base64_decode;
using tavro::support::base64url_decode;
using tavro::support::base64url_encode;

bool is_participant_id_text(std::string_view text) { return core::is_participant_id_form(text); }

bool is_public_key_text(std::string_view text) { return core::is_public_key_handle_form(text); }

std::optional<tavro::support::Bytes> decode_b64url_canonical(std::string_view text, std::size_t least,
                                                             std::size_t most) {
  auto bytes = base64url_decode(text);
  if (!bytes || bytes->size() < least || bytes->size() > most) return std::nullopt;
  if (base64url_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

bool is_key32_text(std::string_view text) {
  return text.size() == 43 && decode_b64url_canonical(text, 32, 32).has_value();
}

bool is_signature_text(std::string_view text) {
  if (text.size() != 88) return false;
  auto bytes = base64_decode(text);
  return bytes && bytes->size() == 64;
}

bool is_door_ciphertext_text(std::string_view text) {
  return text.size() >= 22 && text.size() <= 683 && decode_b64url_canonical(text, 16, 512).has_value();
}

bool is_sealed_text(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("s1:")) return false;
  auto bytes = base64url_decode(text.substr(3));
  return bytes && bytes->size() >= 28;
}

bool is_room_id_text(std::string_view text) { return core::RoomId::parse(text).has_value(); }

}  // namespace qev::proto
