#pragma once
// Shape checks of the texts inside an envelope. Each is a pure yes/no (or the
// decoded bytes); none opens, verifies or keeps anything.
#include <cstddef>
#include <optional>
#include <string_view>

#include "tavro/support/encoding.hpp"

namespace qev::proto {

// 32 or 10 characters of 0-9 and a-f.
bool is_participant_id_text(std::string_view text);
// 43 characters of unpadded base64url holding 32 bytes.
bool is_public_key_text(std::string_view text);
// 43 characters whose canonical unpadded base64url decoding is 32 bytes.
bool is_key32_text(std::string_view text);
// 88 characters of padded standard base64 holding 64 bytes.
bool is_signature_text(std::string_view text);
// 22 to 683 characters whose canonical unpadded base64url decoding is 16 to 512 bytes.
bool is_door_ciphertext_text(std::string_view text);
// "s1:" and unpadded base64url of at least 28 bytes (nonce and tag).
bool is_sealed_text(std::string_view text);
// 12 characters of A-Z and 2-7.
bool is_room_id_text(std::string_view text);

// The bytes when `text` is canonical unpadded base64url of least..most bytes.
std::optional<tavro::support::Bytes> decode_b64url_canonical(std::string_view text, std::size_t least,
                                                             std::size_t most);

}  // namespace qev::proto
