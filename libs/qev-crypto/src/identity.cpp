#include "qev/crypto/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "sodium_ready.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/random.hpp"

namespace qev::crypto {
namespace {

constexpr std::size_t kSeedTextLength = 44;
constexpr std::size_t kSignatureTextLength = 88;

// Strict padded base64 of exactly `size` bytes whose re-encoding is the text.
// Both the decoded bytes and the re-encoded text are wiped before release.
bool decode_canonical(std::string_view text, std::span<std::uint8_t> out) {
  auto decoded = tavro::support::base64_decode(text);
  if (!decoded) return false;
  SecretBytes bytes(*decoded);
  impl::wipe(decoded->data(), decoded->size());
  if (bytes.size() != out.size()) return false;
  SecretString again(tavro::support::base64_encode(bytes.span()));
  // The text may be a seed: compared without an early exit.
  if (!equal_constant_time(tavro::support::as_bytes(again.view()), tavro::support::as_bytes(text)))
    return false;
  std::copy(bytes.span().begin(), bytes.span().end(), out.begin());
  return true;
}

}  // namespace

SignatureText SignatureText::encode(std::span<const std::uint8_t, 64> signature) {
  return SignatureText(tavro::support::base64_encode(signature));
}

Result<Signature, SignatureError> parse_signature_text(std::string_view text) {
  Signature signature{};
  if (text.size() != kSignatureTextLength || !decode_canonical(text, signature))
    return tavro::support::err(SignatureError::BadSignatureText);
  return signature;
}

IdentityKey::IdentityKey(SecretArray<64> secret, PublicKeyHandle handle)
    : secret_(std::move(secret)),
      public_(std::move(handle)),
      id_(ParticipantId::from_public_key_handle(public_)) {}

IdentityKey IdentityKey::generate() {
  SecretArray<32> seed;
  tavro::support::random_fill(seed.span());
  return from_seed(seed.span());
}

IdentityKey IdentityKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  impl::sodium_ready();
  SecretArray<64> secret;
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  return IdentityKey(std::move(secret), PublicKeyHandle::encode(public_key));
}

Result<IdentityKey, SignatureError> IdentityKey::from_seed_text(std::string_view text) {
  SecretArray<32> seed;
  if (text.size() != kSeedTextLength || !decode_canonical(text, seed.span()))
    return tavro::support::err(SignatureError::BadKey);
  return from_seed(seed.span());
}

Signature IdentityKey::sign(ByteView statement) const {
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, impl::in(statement), statement.size(),
                       secret_.data());
  return signature;
}

SecretString IdentityKey::seed_text() const {
  return SecretString(tavro::support::base64_encode(std::span(secret_.data(), 32)));
}

PointForm check_ed25519_point(std::span<const std::uint8_t, 32> key) {
  impl::sodium_ready();
  // RFC 8032 5.1.3: y must be below p = 2^255 - 19 ...
  bool all_ff = (key[31] & 0x7f) == 0x7f;
  for (std::size_t i = 1; i < 31 && all_ff; ++i) all_ff = key[i] == 0xff;
  if (all_ff && key[0] >= 0xed) return PointForm::NotPoint;
  // ... and x = 0 (y = 1 or y = p - 1) must not carry the sign bit.
  std::array<std::uint8_t, 32> y{};
  std::copy(key.begin(), key.end(), y.begin());
  y[31] &= 0x7f;
  if (key[31] & 0x80) {
    constexpr std::array<std::uint8_t, 32> kOne = {1};
    if (y == kOne || (all_ff && key[0] == 0xec)) return PointForm::NotPoint;
  }
  // The eight points of small order have one of five y coordinates: 1, p - 1,
  // 0 and the two of the points of order 8.
  static const std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = [] {
    std::array<std::array<std::uint8_t, 32>, 5> ys{};
    ys[0][0] = 1;
    ys[1].fill(0xff);
    ys[1][0] = 0xec;
    ys[1][31] = 0x7f;
    const char* order8[] = {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"};
    for (int i = 0; i < 2; ++i)
      sodium_hex2bin(ys[3 + i].data(), 32, order8[i], 64, nullptr, nullptr, nullptr);
    return ys;
  }();
  if (std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end())
    return PointForm::SmallOrder;
  // Point addition decodes its operands and refuses a y without a matching x.
  std::array<std::uint8_t, 32> sum{};
  if (crypto_core_ed25519_add(sum.data(), key.data(), key.data()) != 0) return PointForm::NotPoint;
  return PointForm::Valid;
}

Result<void, SignatureError> verify(std::string_view handle_text, ByteView statement,
                                    std::span<const std::uint8_t, 64> signature) {
  std::array<std::uint8_t, 32> key{};
  if (auto decoded = core::decode_base64url(handle_text); decoded && decoded->size() == 32)
    std::copy(decoded->begin(), decoded->end(), key.begin());
  switch (check_ed25519_point(key)) {
    case PointForm::NotPoint: return tavro::support::err(SignatureError::BadKey);
    case PointForm::SmallOrder: return tavro::support::err(SignatureError::BadSignature);
    case PointForm::Valid: break;
  }
  // libsodium's verification is the strict one: canonical S, R and A not of
  // small order, and no cofactor in the equation.
  if (crypto_sign_verify_detached(signature.data(), impl::in(statement), statement.size(),
                                  key.data()) != 0)
    return tavro::support::err(SignatureError::BadSignature);
  return tavro::support::Ok{};
}

Result<void, SignatureError> verify(const PublicKeyHandle& handle, ByteView statement,
                                    std::span<const std::uint8_t, 64> signature) {
  return verify(handle.view(), statement, signature);
}

bool signer_is(const PublicKeyHandle& handle, std::string_view sender) {
  return sender.size() == 32 && ParticipantId::from_public_key_handle(handle).view() == sender;
}

}  // namespace qev::crypto
