#pragma once
// Verification of a downloaded update package: a minisign signature (legacy
// "Ed" or pre-hashed "ED") under the configured key, then the signed-version
// rule binding the signature to the announced release.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qev/updater/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

tavro::support::Result<void, UpdaterError> verify_update_signature(std::span<const std::uint8_t> package,
                                                                   std::string_view signature_text,
                                                                   std::string_view pubkey_text,
                                                                   std::string_view announced_version,
                                                                   bool require_signed_version);

// Strict standard Base64 to UTF-8 text.
tavro::support::Result<std::string, UpdaterError> base64_to_text(std::string_view base64);

tavro::support::Result<void, UpdaterError> check_signed_version(std::string_view trusted_comment,
                                                                std::string_view announced_version,
                                                                bool require_signed_version);

}  // namespace qev::updater
