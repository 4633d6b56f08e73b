/*
 * Wraps libsodium's SHA-256 and HMAC-SHA256 and adds HKDF and constant-time comparison.
 * hkdf_extract condenses key material into a 32-byte key, which hkdf_expand stretches to the
 * length the caller asks for. The HMAC state and the HKDF blocks are wiped after use because they
 * can reveal key material.
 */
#include "qev/crypto/hash.hpp"

#include <sodium.h>

#include <algorithm>

#include "sodium_ready.hpp"

namespace qev::crypto {

Digest sha256(ByteView data) {
  impl::sodium_ready();
  Digest out{};
  crypto_hash_sha256(out.data(), impl::in(data), data.size());
  return out;
}

// The methods cast state_ to libsodium's state type, so the build stops if that type outgrows 128
// bytes.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256::Sha256() {
  impl::sodium_ready();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

void Sha256::update(ByteView data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()),
                            impl::in(data), data.size());
}

Digest Sha256::finish() {
  Digest out{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), out.data());
  return out;
}

// The parts are hashed as one run of bytes without separators: "ab", "c" and "a", "bc" give the
// same digest.
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  impl::sodium_ready();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, impl::in(key), key.size());
  for (ByteView part : parts) crypto_auth_hmacsha256_update(&state, impl::in(part), part.size());
  Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  impl::wipe(&state, sizeof state);
  return out;
}

SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm) {
  // HMAC pads a short key with zeros, so an empty salt already equals 32 zero bytes.
  Digest prk = hmac_sha256(salt, {ikm});
  SecretArray<32> out{std::span<const std::uint8_t, 32>(prk)};
  impl::wipe(prk.data(), prk.size());
  return out;
}

bool hkdf_expand(const SecretArray<32>& prk, ByteView info, std::span<std::uint8_t> out) {
  constexpr std::size_t kHash = 32;
  // The round counter is one byte starting at 1, so 255 * 32 = 8160 bytes is the limit; a larger
  // request leaves out zeroed.
  if (out.size() > 255 * kHash) {
    impl::wipe(out.data(), out.size());
    return false;
  }
  Digest block{};
  std::size_t block_len = 0;
  std::size_t done = 0;
  // Each block covers the previous block, info and the counter; the first has no predecessor,
  // hence block_len 0. A 40-byte request takes 32 bytes, then 8.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const std::uint8_t c[1] = {counter};
    block = hmac_sha256(prk.span(), {ByteView(block.data(), block_len), info, ByteView(c)});
    block_len = kHash;
    const std::size_t take = std::min(kHash, out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  impl::wipe(block.data(), block.size());
  return true;
}

bool equal_constant_time(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return crypto_verify_32(a.data(), b.data()) == 0;
}

// A length mismatch returns at once; only the contents are kept out of the timing.
bool equal_constant_time(ByteView a, ByteView b) {
  return a.size() == b.size() && sodium_memcmp(impl::in(a), impl::in(b), a.size()) == 0;
}

}  // namespace qev::crypto
