// Door payloads: their canonical base64url values and the byte accessors.
#include "qev/proto/envelope.hpp"
#include "qev/proto/text_checks.hpp"

namespace qev::proto {

namespace {

using tavro::support::base64url_encode;
using tavro::support::err;

Result<Bytes, ProtocolError> decode_value(std::string_view text, std::string_view field, std::size_t min_chars,
                                          std::size_t max_chars, std::size_t least, std::size_t most) {
  if (text.size() < min_chars || text.size() > max_chars) return err(ProtocolError::invalid_field(field));
  auto bytes = decode_b64url_canonical(text, least, most);
  if (!bytes) return err(ProtocolError::invalid_field(field));
  return std::move(*bytes);
}

Result<Bytes, ProtocolError> decode_key32(std::string_view text, std::string_view field) {
  return decode_value(text, field, 43, 43, 32, 32);
}

}  // namespace

DoorChallengePayload DoorChallengePayload::create(std::span<const std::uint8_t, 32> attempt_nonce,
                                                  std::span<const std::uint8_t, 32> recipient_public_key,
                                                  std::span<const std::uint8_t, 32> bind_tag) {
  return {base64url_encode(attempt_nonce), base64url_encode(recipient_public_key), base64url_encode(bind_tag)};
}

Result<Bytes, ProtocolError> DoorChallengePayload::recipient_key_bytes() const {
  return decode_key32(recipientPublicKey, "recipientPublicKey");
}

Result<Bytes, ProtocolError> DoorChallengePayload::bind_tag_bytes() const {
  return decode_key32(bindTag, "bindTag");
}

Result<DoorOfferPayload, ProtocolError> DoorOfferPayload::create(std::span<const std::uint8_t, 32> attempt_nonce,
                                                                 std::span<const std::uint8_t, 32> enc,
                                                                 std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < 16 || ciphertext.size() > 512) return err(ProtocolError::invalid_field("ciphertext"));
  return DoorOfferPayload{base64url_encode(attempt_nonce), base64url_encode(enc), base64url_encode(ciphertext)};
}

Result<Bytes, ProtocolError> DoorOfferPayload::enc_bytes() const { return decode_key32(enc, "enc"); }

Result<Bytes, ProtocolError> DoorOfferPayload::ciphertext_bytes() const {
  return decode_value(ciphertext, "ciphertext", 22, 683, 16, 512);
}

Result<Bytes, ProtocolError> decode_attempt_nonce(const DoorChallengePayload& payload) {
  return decode_key32(payload.attemptNonce, "attemptNonce");
}

Result<Bytes, ProtocolError> decode_attempt_nonce(const DoorOfferPayload& payload) {
  return decode_key32(payload.attemptNonce, "attemptNonce");
}

}  // namespace qev::proto
