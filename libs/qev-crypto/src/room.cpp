/*
 * Derives a room's id and keys from its invite secret and seals short texts, such as display
 * names, under the seal key. A sealed text is "s1:" followed by the base64url form of nonce,
 * ciphertext and tag. Sealing checks size and UTF-8 before it encrypts; opening checks tag, size
 * and encoding first, then decrypts, then applies the same limits to the plaintext. The associated
 * data is not stored in the text, so the opener must supply the same bytes as the sealer.
 */
#include "qev/crypto/room.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "qev/core/invite.hpp"
#include "qev/crypto/labels.hpp"
#include "sealed_text.hpp"
#include "sodium_ready.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using tavro::support::err;

constexpr std::string_view kTag = "s1:";

std::string room_key_info(std::string_view label) {
  std::string info(label);
  info += '|';
  info += labels::kAdHocRoom;
  return info;
}

// Ties a sealed name to one participant: moved to another participant's id, it no longer opens.
std::string display_name_data(std::string_view participant_id) {
  std::string data(labels::kDisplayNamePrefix);
  data += participant_id;
  return data;
}

}  // namespace

// The secret is normalised first, so spellings that normalise to the same text lead to the same
// room id and keys. The two keys come from one extracted key and differ through the label in their
// info string, so neither can stand in for the other.
RoomKeys RoomKeys::derive(std::string_view room_secret) {
  const SecretString secret(core::normalize_invite_text(room_secret));
  const SecretArray<32> prk = hkdf_extract({}, as_bytes(secret.view()));
  RoomKeys keys{core::RoomId::from_invite_code(labels::kAdHocRoom, secret.view()), {}, {}};
  // Expansion to 32 bytes cannot fail.
  hkdf_expand(prk, as_bytes(room_key_info(labels::kRoomSealKey)), keys.seal_key.span());
  hkdf_expand(prk, as_bytes(room_key_info(labels::kRoomBindKey)), keys.bind_key.span());
  return keys;
}

// The nonce must not repeat under the same seal_key; seal_text meets this by drawing a random one
// for each call.
Result<SealedText, SealError> SealedTextAccess::seal_with_nonce(
    std::string_view plaintext, const SecretArray<32>& seal_key, ByteView associated_data,
    std::span<const std::uint8_t, kSealNonceBytes> nonce) {
  if (plaintext.size() > kMaxSealedPlaintext) return err(SealError::TooLong);
  // Every opener refuses such bytes: sealing them would only hide the failure.
  if (!tavro::support::is_valid_utf8(plaintext)) return err(SealError::NotText);
  impl::sodium_ready();
  // An empty plaintext still takes 12 + 0 + 16 = 28 bytes. The nonce travels in front because the
  // opener needs it to decrypt.
  std::vector<std::uint8_t> sealed(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          sealed.data() + kSealNonceBytes, &written,
          impl::in(as_bytes(plaintext)), plaintext.size(), impl::in(associated_data),
          associated_data.size(), nullptr, nonce.data(),
          seal_key.data()) != 0)
    return err(SealError::TooLong);
  std::string text(kTag);
  text += tavro::support::base64url_encode(sealed);
  return SealedText(std::move(text));
}

Result<SealedText, SealError> seal_text(std::string_view plaintext,
                                        const SecretArray<32>& seal_key, ByteView associated_data) {
  std::array<std::uint8_t, kSealNonceBytes> nonce{};
  tavro::support::random_fill(nonce);
  return SealedTextAccess::seal_with_nonce(plaintext, seal_key, associated_data, nonce);
}

Result<std::string, SealError> open_sealed_text(std::string_view text,
                                                const SecretArray<32>& seal_key,
                                                ByteView associated_data) {
  if (text.size() < kTag.size() || text.substr(0, kTag.size()) != kTag)
    return err(SealError::NotSealed);
  const std::string_view body = text.substr(kTag.size());
  // Bounds the work before anything is decoded. The largest allowed plaintext gives 12 + 1024 + 16
  // = 1052 bytes, which is 1403 characters, so it still fits.
  if (body.size() > kMaxSealedChars) return err(SealError::TooLong);
  const auto sealed = tavro::support::base64url_decode(body);
  if (!sealed) return err(SealError::BadEncoding);
  // Must come before the plaintext size is computed, since the unsigned subtraction would wrap.
  // Exactly 28 bytes pass and hold an empty text.
  if (sealed->size() < kSealNonceBytes + kSealTagBytes) return err(SealError::TooShort);
  impl::sodium_ready();
  std::string plaintext(sealed->size() - kSealNonceBytes - kSealTagBytes, '\0');
  unsigned long long written = 0;
  // The tag check cannot tell a wrong key, other associated data and altered bytes apart, so they
  // all end as OpenFailed.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          impl::out(std::span(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size())),
          &written, nullptr,
          sealed->data() + kSealNonceBytes, sealed->size() - kSealNonceBytes,
          impl::in(associated_data), associated_data.size(), sealed->data(), seal_key.data()) != 0)
    return err(SealError::OpenFailed);
  // 1404 characters can carry 1025 bytes of plaintext; the format allows 1024.
  if (plaintext.size() > kMaxSealedPlaintext) return err(SealError::TooLong);
  if (!tavro::support::is_valid_utf8(plaintext)) return err(SealError::NotText);
  return plaintext;
}

// The name is normalised before sealing, so opening returns the normalised form, and the size
// limit applies to that form too.
Result<SealedText, SealError> seal_display_name(std::string_view display_name,
                                                const SecretArray<32>& seal_key,
                                                std::string_view participant_id) {
  return seal_text(core::normalize_display_name(display_name), seal_key,
                   as_bytes(display_name_data(participant_id)));
}

Result<std::string, SealError> open_display_name(std::string_view sealed,
                                                 const SecretArray<32>& seal_key,
                                                 std::string_view participant_id) {
  return open_sealed_text(sealed, seal_key, as_bytes(display_name_data(participant_id)));
}

}  // namespace qev::crypto
