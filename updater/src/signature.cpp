/*
 * Decides whether a downloaded package belongs to the configured key and to the announced version.
 * Key and signature both arrive as base64 around a text file, which base64_to_text unwraps before
 * the minisign decoders read it. verify_update_signature stops at the first failing step and ends
 * with check_signed_version, which reads the version out of the signature's trusted comment.
 */
#include "qev/updater/signature.hpp"

#include <optional>

#include "minisign.hpp"
#include "qev/updater/semver.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/text.hpp"

namespace qev::updater {

using tavro::support::err;
using tavro::support::Ok;
using K = UpdaterErrorKind;

// Two failures stay apart: text that is not base64 gives Base64, and decoded bytes that are not
// UTF-8 give SignatureNotText with the original input attached.
tavro::support::Result<std::string, UpdaterError> base64_to_text(std::string_view base64) {
  auto bytes = tavro::support::base64_decode(base64);
  if (!bytes) return err(UpdaterError::wrap(K::Base64, "invalid base64: not canonical standard base64 with padding"));
  std::string text(bytes->begin(), bytes->end());
  if (!tavro::support::is_valid_utf8(text)) return err(UpdaterError::wrap(K::SignatureNotText, std::string(base64)));
  return text;
}

tavro::support::Result<void, UpdaterError> check_signed_version(std::string_view trusted_comment,
                                                                std::string_view announced, bool require_signed_version) {
  constexpr std::string_view kPrefix = "version:";
  std::optional<std::string_view> value;
  std::string_view rest = trusted_comment;
  // Walks the tab-separated fields and takes the first that starts with the prefix:
  // \"file:a\\tversion:1.4.0\" yields \"1.4.0\". A later version field is not looked at.
  for (;;) {
    std::size_t tab = rest.find('\t');
    // Without a further tab, tab is npos and substr takes the whole rest, so the last field is
    // examined before the loop ends.
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kPrefix)) {
      value = field.substr(kPrefix.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // A missing version is an error only on request; one that is present must match in either mode.
  if (!value) {
    if (require_signed_version) return err(UpdaterError::plain(K::SignedVersionMissing));
    return Ok{};
  }
  // Lenient parsing lets \"v1.4.0\" match \"1.4.0\". If either side does not parse, the two texts
  // must be identical.
  auto signed_version = parse_version_lenient(*value);
  auto announced_version = parse_version_lenient(announced);
  // Pre-release and build metadata compared as text: 1.4.0+2 is not 1.4.0+3.
  bool match = signed_version.ok() && announced_version.ok() ? *signed_version == *announced_version
                                                              : *value == announced;
  if (!match) return err(UpdaterError::mismatch(std::string(*value), std::string(announced)));
  return Ok{};
}

tavro::support::Result<void, UpdaterError> verify_update_signature(std::span<const std::uint8_t> package,
                                                                   std::string_view signature_text,
                                                                   std::string_view pubkey_text,
                                                                   std::string_view announced_version,
                                                                   bool require_signed_version) {
  auto key_file = base64_to_text(pubkey_text);
  if (!key_file) return err(std::move(key_file).error());
  auto key = impl::decode_public_key(*key_file);
  if (!key) return err(UpdaterError::wrap(K::Signature, key.error()));
  auto sig_file = base64_to_text(signature_text);
  if (!sig_file) return err(std::move(sig_file).error());
  auto sig = impl::decode_signature(*sig_file);
  if (!sig) return err(UpdaterError::wrap(K::Signature, sig.error()));
  // Must come before the version check, so that the comment is used only after the signature has
  // passed.
  if (auto v = impl::verify(*key, *sig, package); !v.ok()) return err(UpdaterError::wrap(K::Signature, v.error()));
  return check_signed_version(sig->trusted_comment, announced_version, require_signed_version);
}

}  // namespace qev::updater
