/*
 * Decodes minisign public keys and signature files and checks a message against them with
 * libsodium. Both decoders split the text into lines, check the comment prefix and cut the base64
 * payload into algorithm mark, key id and data. verify then takes the two decoded values and
 * demands that the message signature and the global signature both hold. Failures come back as
 * plain text messages.
 */
#include "minisign.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "tavro/support/encoding.hpp"

namespace qev::updater::impl {

using tavro::support::err;

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines end with LF, optionally preceded by CR; a final line without LF counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The lines are views into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n"
  // gives only "a", with no empty line at the end.
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so repeated
// calls are fine.
bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

tavro::support::Result<MinisignKey, std::string> decode_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return err(std::string("invalid public key: missing comment or key line"));
  auto bytes = tavro::support::base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. Lines after the
  // second are ignored.
  if (!bytes || bytes->size() != 42) return err(std::string("invalid public key: bad encoding or length"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return err(std::string("unsupported public key algorithm"));
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

tavro::support::Result<MinisignSignature, std::string> decode_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted))
    return err(std::string("invalid signature: expected four lines"));
  auto bytes = tavro::support::base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!bytes || bytes->size() != 74) return err(std::string("invalid signature: bad encoding or length"));
  MinisignSignature sig;
  // The case of the second letter matters: "Ed" signs the message itself, "ED" its hash.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return err(std::string("unsupported signature algorithm"));
  }
  std::copy_n(bytes->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, sig.signature.begin());
  if (!lines[2].starts_with(kTrusted)) return err(std::string("invalid signature: trusted comment line missing"));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = tavro::support::base64_decode(lines[3]);
  if (!global || global->size() != 64) return err(std::string("invalid signature: bad global signature"));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

tavro::support::Result<void, std::string> verify(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::span<const std::uint8_t> message) {
  if (!ensure_sodium()) return err(std::string("signature library could not start"));
  // Comparing the ids first gives a mismatched key its own message instead of a general failure.
  if (key.key_id != sig.key_id) return err(std::string("the signature was made with a different key"));
  int ok;
  if (sig.prehashed) {
    // The signature covers the 64-byte unkeyed BLAKE2b hash here, so the digest length must stay
    // 64.
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.public_key.data());
  }
  if (ok != 0) return err(std::string("signature verification failed"));
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix: a 12-byte comment makes 76 bytes. This is what ties the comment to the signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.public_key.data()) != 0)
    return err(std::string("global signature verification failed"));
  return tavro::support::Ok{};
}

}  // namespace qev::updater::impl
