/*
 * Implements HPKE in base mode with X25519, HKDF-SHA256 and ChaCha20-Poly1305. The sender derives
 * an ephemeral key pair, combines it with the recipient's public key and runs the key schedule;
 * the recipient repeats this from its private key and the sender's ephemeral public key, enc. Both
 * arrive at the same Context, which seal and open then use. The labels, suite bytes and field
 * order feed the hashes, so both sides must agree on them to the byte.
 */
#include "qev/crypto/hpke.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "sodium_ready.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::crypto::hpke {
namespace {

using tavro::support::as_bytes;

constexpr std::uint16_t kKemId = 0x0020;
constexpr std::uint16_t kKdfId = 0x0001;
constexpr std::uint16_t kAeadId = 0x0003;
constexpr std::string_view kVersion = "HPKE-v1";

// The KEM steps hash under this short id, here "KEM" 0x00 0x20, and the key schedule under the
// longer one, so equal labels in the two stages cannot give equal output.
constexpr std::array<std::uint8_t, 5> kKemSuite = {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff};
constexpr std::array<std::uint8_t, 10> kHpkeSuite = {
    'H', 'P', 'K', 'E', kKemId >> 8, kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff, kAeadId >> 8,
    kAeadId & 0xff};

SecretArray<32> labeled_extract(ByteView salt, ByteView suite, std::string_view label, ByteView ikm) {
  // Extract(salt, "HPKE-v1" || suite_id || label || ikm), built in a buffer that is wiped.
  SecretBytes input(kVersion.size() + suite.size() + label.size() + ikm.size());
  std::uint8_t* p = input.data();
  for (ByteView part : {as_bytes(kVersion), suite, as_bytes(label), ikm}) {
    std::copy(part.begin(), part.end(), p);
    p += part.size();
  }
  return hkdf_extract(salt, input.span());
}

void labeled_expand(const SecretArray<32>& prk, ByteView suite, std::string_view label, ByteView info,
                    std::span<std::uint8_t> out) {
  // The output length is hashed in as two big-endian bytes, 0x00 0x20 for 32 bytes, so asking for
  // a different length changes the whole output, not just where it ends.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size() & 0xff)};
  SecretBytes full(2 + kVersion.size() + suite.size() + label.size() + info.size());
  std::uint8_t* p = full.data();
  for (ByteView part : {ByteView(length), as_bytes(kVersion), suite, as_bytes(label), info}) {
    std::copy(part.begin(), part.end(), p);
    p += part.size();
  }
  hkdf_expand(prk, full.span(), out);
}

// DH(sk, pk) followed by ExtractAndExpand; nothing for an all-zero DH result.
std::optional<SecretArray<32>> shared_secret(const SecretArray<32>& sk, const PublicKey& pk,
                                             const PublicKey& enc, const PublicKey& pk_r) {
  SecretArray<32> dh;
  // An all-zero result comes from a public key of small order and would be the same for every
  // private key, so no secret may be derived from it.
  if (crypto_scalarmult_curve25519(dh.data(), sk.data(), pk.data()) != 0 ||
      sodium_is_zero(dh.data(), dh.size()) != 0) {
    return std::nullopt;
  }
  // Binds the secret to both public keys, enc first and the recipient's second. Sender and
  // recipient must pass them in this same order or their secrets differ.
  std::array<std::uint8_t, 64> kem_context{};
  std::copy(enc.begin(), enc.end(), kem_context.begin());
  std::copy(pk_r.begin(), pk_r.end(), kem_context.begin() + 32);
  const SecretArray<32> eae_prk = labeled_extract({}, kKemSuite, "eae_prk", dh.span());
  SecretArray<32> secret;
  labeled_expand(eae_prk, kKemSuite, "shared_secret", kem_context, secret.span());
  return secret;
}

Context key_schedule(const SecretArray<32>& shared, ByteView info) {
  // Base mode: mode byte 0, empty psk and psk_id.
  const SecretArray<32> psk_id_hash = labeled_extract({}, kHpkeSuite, "psk_id_hash", {});
  const SecretArray<32> info_hash = labeled_extract({}, kHpkeSuite, "info_hash", info);
  // Holds 1 + 32 + 32 = 65 bytes. Byte 0 is the mode and stays 0 from the initialisation, which is
  // why the hashes start at offsets 1 and 33.
  std::array<std::uint8_t, 65> context{};
  std::copy_n(psk_id_hash.data(), 32, context.begin() + 1);
  std::copy_n(info_hash.data(), 32, context.begin() + 33);
  // The shared secret goes in as the salt and the empty psk as the input key material; swapping
  // them would give other keys.
  const SecretArray<32> secret = labeled_extract(shared.span(), kHpkeSuite, "secret", {});
  Context out;
  labeled_expand(secret, kHpkeSuite, "key", context, out.key.span());
  labeled_expand(secret, kHpkeSuite, "base_nonce", context, out.base_nonce.span());
  labeled_expand(secret, kHpkeSuite, "exp", context, out.exporter_secret.span());
  return out;
}

PublicKey public_of(const SecretArray<32>& sk) {
  PublicKey pk{};
  crypto_scalarmult_curve25519_base(pk.data(), sk.data());
  return pk;
}

}  // namespace

// Deterministic: the same ikm gives the same pair, so ikm must be as secret and as hard to guess
// as the private key itself.
KeyPair derive_key_pair(ByteView ikm) {
  impl::sodium_ready();
  const SecretArray<32> dkp_prk = labeled_extract({}, kKemSuite, "dkp_prk", ikm);
  KeyPair pair;
  labeled_expand(dkp_prk, kKemSuite, "sk", {}, pair.private_key.span());
  pair.public_key = public_of(pair.private_key);
  return pair;
}

// ikm_e must be fresh for every call. Repeating it with the same recipient and info gives the same
// key and base nonce again.
std::optional<SenderContext> setup_base_s(const PublicKey& recipient, ByteView info, ByteView ikm_e) {
  const KeyPair ephemeral = derive_key_pair(ikm_e);
  auto shared = shared_secret(ephemeral.private_key, recipient, ephemeral.public_key, recipient);
  if (!shared) return std::nullopt;
  return SenderContext{ephemeral.public_key, key_schedule(*shared, info)};
}

std::optional<Context> setup_base_r(const PublicKey& enc, const SecretArray<32>& recipient_private,
                                    ByteView info) {
  impl::sodium_ready();
  // The recipient's public key is recomputed from the private one, as it is part of the hashed KEM
  // context.
  auto shared = shared_secret(recipient_private, enc, enc, public_of(recipient_private));
  if (!shared) return std::nullopt;
  return key_schedule(*shared, info);
}

// The nonce is base_nonce itself, with no message counter, so a context may seal one message only:
// a second would reuse the nonce under the same key. The result is the ciphertext followed by the
// tag.
std::vector<std::uint8_t> seal(const Context& context, ByteView aad, ByteView plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, impl::in(plaintext),
                                            plaintext.size(), impl::in(aad), aad.size(), nullptr,
                                            context.base_nonce.data(), context.key.data());
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<SecretBytes> open(const Context& context, ByteView aad, ByteView ciphertext) {
  // Without this check the subtraction below would wrap around to a huge size.
  if (ciphertext.size() < kTagBytes) return std::nullopt;
  SecretBytes out(ciphertext.size() - kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(impl::out(out.span()), &written, nullptr,
                                                ciphertext.data(), ciphertext.size(),
                                                impl::in(aad), aad.size(),
                                                context.base_nonce.data(), context.key.data()) != 0) {
    return std::nullopt;  // out is wiped on release
  }
  out.truncate(static_cast<std::size_t>(written));
  return out;
}

}  // namespace qev::crypto::hpke
