#pragma once
// Identifiers exchanged and stored by the whole system. Each value owns the
// exact text its parser accepted (no re-encoding, no case folding), compares
// by that text, and can only be made by its parser or derivation, so a value
// in hand always satisfies its form.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro/support/encoding.hpp"
#include "tavro/support/result.hpp"

namespace qev::core {

using tavro::support::Bytes;
using tavro::support::Result;

enum class IdError : std::uint8_t {
  InvalidParticipantId,
  InvalidPublicKeyHandle,
};
// "a participant id is 32 lower-case hex characters (a legacy label has 10)" and
// "a public-key handle is 43 unpadded base64url characters that decode to 32 bytes".
std::string_view text(IdError e);

// The one error of the Ovidra-identity parser.
struct OvidraIdentityError {
  bool operator==(const OvidraIdentityError&) const = default;
};
inline constexpr std::string_view kOvidraIdentityErrorText = "invalid Ovidra identity";
inline std::string_view text(OvidraIdentityError) { return kOvidraIdentityErrorText; }

// Strict unpadded base64url (length 4n+1, "=", "+", "/" and non-zero spare bits refused).
std::optional<Bytes> decode_base64url(std::string_view text);

class PublicKeyHandle;

// 32 lower-case hex characters derived from a public key; 10 for a legacy label.
class ParticipantId {
 public:
  static Result<ParticipantId, IdError> parse(std::string_view text);
  static Result<ParticipantId, IdError> from_string(std::string&& text);
  static ParticipantId from_public_key_handle(const PublicKeyHandle& handle);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  bool is_legacy() const { return text_.size() == 10; }

  bool operator==(const ParticipantId&) const = default;
  auto operator<=>(const ParticipantId&) const = default;

 private:
  explicit ParticipantId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// An Ed25519 public key as 43 unpadded base64url characters.
class PublicKeyHandle {
 public:
  static PublicKeyHandle encode(std::span<const std::uint8_t, 32> key);
  static Result<PublicKeyHandle, IdError> parse(std::string_view text);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  // The 32 key bytes (not checked to be a curve point).
  std::array<std::uint8_t, 32> key_bytes() const;

  bool operator==(const PublicKeyHandle&) const = default;
  auto operator<=>(const PublicKeyHandle&) const = default;

 private:
  explicit PublicKeyHandle(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A room's name on the signaling server: 12 characters of A-Z and 2-7.
class RoomId {
 public:
  static std::optional<RoomId> parse(std::string_view text);
  // SHA-256 over label, "|" and the normalized code text; base32, first 12 characters.
  // Every caller passes kAdHocRoomLabel.
  static RoomId from_invite_code(std::string_view label, std::string_view code_text);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  bool operator==(const RoomId&) const = default;
  auto operator<=>(const RoomId&) const = default;

 private:
  explicit RoomId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "a1_" followed by 32 lower-case hex characters.
class OvidraIdentity {
 public:
  static Result<OvidraIdentity, OvidraIdentityError> parse(std::string_view text);
  // From the five sound-signature bytes and the (secret) seed bytes.
  static OvidraIdentity derive(std::span<const std::uint8_t, 5> signature,
                               std::span<const std::uint8_t> seed);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  bool operator==(const OvidraIdentity&) const = default;
  auto operator<=>(const OvidraIdentity&) const = default;

 private:
  explicit OvidraIdentity(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Controls and bidi formatting removed, trimmed, at most 64 characters, "Guest" when empty.
// Ill-formed UTF-8 is repaired to U+FFFD first.
std::string normalize_display_name(std::string_view text);

// Form tests without making a value (for validators that only judge a text).
bool is_participant_id_form(std::string_view text);
bool is_public_key_handle_form(std::string_view text);

// The decoding error of the identifier JSON readers: the parser's text for a
// refused string, "invalid type: <json type>, expected a string" otherwise.
struct IdReadError {
  std::string message;
  bool operator==(const IdReadError&) const = default;
};
std::string invalid_type_message(std::string_view json_type, std::string_view expected);

// JSON readers; `Json` is nlohmann::json or nlohmann::ordered_json.
template <class Json>
Result<ParticipantId, IdReadError> read_participant_id(const Json& value) {
  if (!value.is_string())
    return tavro::support::err(IdReadError{invalid_type_message(value.type_name(), "a string")});
  auto id = ParticipantId::parse(value.template get_ref<const std::string&>());
  if (!id) return tavro::support::err(IdReadError{std::string(text(id.error()))});
  return std::move(id).value();
}

template <class Json>
Result<PublicKeyHandle, IdReadError> read_public_key_handle(const Json& value) {
  if (!value.is_string())
    return tavro::support::err(IdReadError{invalid_type_message(value.type_name(), "a string")});
  auto handle = PublicKeyHandle::parse(value.template get_ref<const std::string&>());
  if (!handle) return tavro::support::err(IdReadError{std::string(text(handle.error()))});
  return std::move(handle).value();
}

template <class Json>
Result<OvidraIdentity, IdReadError> read_ovidra_identity(const Json& value) {
  if (!value.is_string())
    return tavro::support::err(IdReadError{invalid_type_message(value.type_name(), "a string")});
  auto identity = OvidraIdentity::parse(value.template get_ref<const std::string&>());
  if (!identity) return tavro::support::err(IdReadError{std::string(kOvidraIdentityErrorText)});
  return std::move(identity).value();
}

}  // namespace qev::core

template <>
struct std::hash<qev::core::ParticipantId> {
  std::size_t operator()(const qev::core::ParticipantId& v) const noexcept {
    return std::hash<std::string_view>{}(v.view());
  }
};
template <>
struct std::hash<qev::core::PublicKeyHandle> {
  std::size_t operator()(const qev::core::PublicKeyHandle& v) const noexcept {
    return std::hash<std::string_view>{}(v.view());
  }
};
template <>
struct std::hash<qev::core::RoomId> {
  std::size_t operator()(const qev::core::RoomId& v) const noexcept {
    return std::hash<std::string_view>{}(v.view());
  }
};
