/*
 * Makes and checks the text forms of participant ids, public-key handles, room ids and Ovidra
 * identities, and cleans up display names. An identifier comes either from a parse that tests the
 * form of outside text or from a derivation that builds the form itself. Key bytes become a handle
 * and then a participant id, while an invite code becomes a room id; these derived ids are cut
 * from SHA-256 digests, so equal inputs give equal ids wherever they are computed.
 */
#include "qev/core/ids.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "digest.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/invite.hpp"
#include "tavro/support/text.hpp"
#include "wipe.hpp"

namespace qev::core {

namespace {

using tavro::support::err;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_base32_symbol(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

std::string hex_of_first_16(const impl::Digest& digest) {
  return tavro::support::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// Removed before trimming: C0 and C1 controls, DEL and the bidi formatting marks.
bool is_removed_from_display_name(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

constexpr std::size_t kDisplayNameMaxChars = 64;

}  // namespace

std::string_view text(IdError e) {
  switch (e) {
    case IdError::InvalidParticipantId:
      return "a participant id is 32 lower-case hex characters (a legacy label has 10)";
    case IdError::InvalidPublicKeyHandle:
      return "a public-key handle is 43 unpadded base64url characters that decode to 32 bytes";
  }
  return "unknown identifier error";
}

std::optional<Bytes> decode_base64url(std::string_view text) {
  return tavro::support::base64url_decode(text);
}

// Upper-case hex is refused, not folded, so an id has one spelling.
bool is_participant_id_form(std::string_view text) {
  return (text.size() == 32 || text.size() == 10) && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// 32 bytes are 256 bits, which at 6 bits a character need 43 characters. The length test goes
// first so that long text is never decoded.
bool is_public_key_handle_form(std::string_view text) {
  if (text.size() != 43) return false;
  auto bytes = decode_base64url(text);
  return bytes && bytes->size() == 32;
}

Result<ParticipantId, IdError> ParticipantId::parse(std::string_view text) {
  if (!is_participant_id_form(text)) return err(IdError::InvalidParticipantId);
  return ParticipantId(std::string(text));
}

// The argument is moved from only after the form test, so on an error the caller still has its
// text.
Result<ParticipantId, IdError> ParticipantId::from_string(std::string&& text) {
  if (!is_participant_id_form(text)) return err(IdError::InvalidParticipantId);
  return ParticipantId(std::move(text));
}

// Hashes kParticipantIdLine followed by the raw key bytes, not the handle's text. Changing the
// line or the order would give existing keys new ids.
ParticipantId ParticipantId::from_public_key_handle(const PublicKeyHandle& handle) {
  const auto key = handle.key_bytes();
  const auto digest = impl::sha256({impl::bytes_of(kParticipantIdLine), key});
  return ParticipantId(hex_of_first_16(digest));
}

PublicKeyHandle PublicKeyHandle::encode(std::span<const std::uint8_t, 32> key) {
  return PublicKeyHandle(tavro::support::base64url_encode(key));
}

Result<PublicKeyHandle, IdError> PublicKeyHandle::parse(std::string_view text) {
  if (!is_public_key_handle_form(text)) return err(IdError::InvalidPublicKeyHandle);
  return PublicKeyHandle(std::string(text));
}

std::array<std::uint8_t, 32> PublicKeyHandle::key_bytes() const {
  std::array<std::uint8_t, 32> key{};
  // The text passed the form test when the handle was made, so this decodes to 32 bytes.
  if (auto bytes = decode_base64url(text_); bytes && bytes->size() == key.size())
    std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<RoomId> RoomId::parse(std::string_view text) {
  if (text.size() != 12 || !std::all_of(text.begin(), text.end(), is_base32_symbol))
    return std::nullopt;
  return RoomId(std::string(text));
}

// Keeps the first 12 base32 symbols, 60 bits of the digest. The code is normalized first, so
// grouping dashes and letter case do not change the room.
RoomId RoomId::from_invite_code(std::string_view label, std::string_view code_text) {
  std::string code = normalize_invite_text(code_text);
  // Declared after code, so it is destroyed first and wipes the string while that still exists.
  const impl::WipeOnExit wipe_code(code);
  const char bar = '|';
  const auto digest =
      impl::sha256({impl::bytes_of(label), impl::bytes_of(std::string_view(&bar, 1)),
                    impl::bytes_of(code)});
  return RoomId(tavro::support::base32_encode(digest).substr(0, 12));
}

Result<OvidraIdentity, OvidraIdentityError> OvidraIdentity::parse(std::string_view text) {
  if (text.size() != 35 || text.substr(0, 3) != "a1_" ||
      !std::all_of(text.begin() + 3, text.end(), is_lower_hex))
    return err(OvidraIdentityError{});
  return OvidraIdentity(std::string(text));
}

// Each signature byte is written in decimal with a colon after it: 1, 20, 255, 0, 7 becomes
// "1:20:255:0:7:". Without the colons 1, 23 and 12, 3 would both read "123".
OvidraIdentity OvidraIdentity::derive(std::span<const std::uint8_t, 5> signature,
                                      std::span<const std::uint8_t> seed) {
  std::string numbers;
  for (std::uint8_t b : signature) fmt::format_to(std::back_inserter(numbers), "{}:", b);
  const auto digest = impl::sha256({impl::bytes_of(numbers), seed});
  return OvidraIdentity("a1_" + hex_of_first_16(digest));
}

// Unwanted characters go before trimming, because a control character at the edge would shield the
// spaces behind it. A tab is dropped, not turned into a space.
std::string normalize_display_name(std::string_view text) {
  const std::string repaired = tavro::support::to_valid_utf8(text);
  std::string kept;
  kept.reserve(repaired.size());
  for (std::size_t pos = 0; pos < repaired.size();) {
    const auto cp = tavro::support::next_code_point(repaired, pos);
    if (cp && !is_removed_from_display_name(*cp)) tavro::support::append_utf8(kept, *cp);
  }
  std::string_view trimmed = tavro::support::trim_white_space(kept);
  // end is a byte offset moved by whole code points, so the cut cannot split a multi-byte
  // character.
  std::size_t end = 0;
  for (std::size_t count = 0; end < trimmed.size() && count < kDisplayNameMaxChars; ++count)
    tavro::support::next_code_point(trimmed, end);
  // The cut can expose a space: 63 letters, a space and more text comes out as 63 letters.
  trimmed = tavro::support::trim_white_space(trimmed.substr(0, end));
  if (trimmed.empty()) return "Guest";
  return std::string(trimmed);
}

std::string invalid_type_message(std::string_view json_type, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_type, expected);
}

}  // namespace qev::core
