/*
 * Declares the decoded forms of a minisign key and signature, the decoders that fill them from
 * file text, and the check that takes both with the message.
 */
#pragma once
// The minisign file formats and their verification over libsodium.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::updater::impl {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  // Chosen by the algorithm mark: true means the signature covers the message's hash, false the
  // message itself.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  // Kept without its "trusted comment: " prefix, exactly as the global signature covers it.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Failures are the verifier's message.
tavro::support::Result<MinisignKey, std::string> decode_public_key(std::string_view file_text);
tavro::support::Result<MinisignSignature, std::string> decode_signature(std::string_view file_text);
tavro::support::Result<void, std::string> verify(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::span<const std::uint8_t> message);

}  // namespace qev::updater::impl
