#pragma once
// Room keys derived from the room secret, and sealed texts ("s1:" followed by
// unpadded base64url of nonce, ciphertext and tag) under the room's seal key.
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qev/core/ids.hpp"
#include "qev/crypto/errors.hpp"
#include "qev/crypto/hash.hpp"
#include "qev/crypto/secret.hpp"
#include "tavro/support/result.hpp"

namespace qev::crypto {

using tavro::support::Result;

inline constexpr std::size_t kMaxSealedPlaintext = 1024;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
// Characters after the tag that an opener reads at most.
inline constexpr std::size_t kMaxSealedChars = 1404;

// What every member of a room derives from the room secret (its invite code).
struct RoomKeys {
  core::RoomId room_id;
  SecretArray<32> seal_key;  // ChaCha20-Poly1305 key of sealed texts
  SecretArray<32> bind_key;  // HMAC-SHA256 key of binding tags

  // The secret is the invite code's text; it is normalised as the code reader
  // does, so the room id and the keys always come from the same 20 symbols.
  static RoomKeys derive(std::string_view room_secret);
};

class SealedText {
 public:
  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  bool operator==(const SealedText&) const = default;

 private:
  friend class SealedTextAccess;
  explicit SealedText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Seals with a fresh random nonce; TooLong for a plaintext over 1024 bytes,
// NotText for one that is not UTF-8 (it could never be opened).
// The associated data is not sent: the opener must pass the same bytes.
Result<SealedText, SealError> seal_text(std::string_view plaintext,
                                        const SecretArray<32>& seal_key, ByteView associated_data);
Result<std::string, SealError> open_sealed_text(std::string_view text,
                                                const SecretArray<32>& seal_key,
                                                ByteView associated_data);

// Seals the normalised display name, bound to the participant whose name it is.
Result<SealedText, SealError> seal_display_name(std::string_view display_name,
                                                const SecretArray<32>& seal_key,
                                                std::string_view participant_id);
// Opens a display name sealed by seal_display_name for the same participant.
Result<std::string, SealError> open_display_name(std::string_view sealed,
                                                 const SecretArray<32>& seal_key,
                                                 std::string_view participant_id);

}  // namespace qev::crypto

template <>
struct fmt::formatter<qev::crypto::RoomKeys> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::crypto::RoomKeys& keys, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "RoomKeys {{ room_id: {}, seal_key: {}, bind_key: {} }}",
                          keys.room_id.view(), qev::crypto::kRedactedKey,
                          qev::crypto::kRedactedKey);
  }
};
