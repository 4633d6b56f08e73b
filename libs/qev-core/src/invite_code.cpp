/*
 * Reads, makes and formats invite codes: 19 payload symbols of five bits each and a check symbol
 * computed over GF(32). Typed text is normalized, tested for length and then for characters, check
 * symbol and variety. Generated codes go from random bytes through from_symbols, which applies the
 * same variety rule and check computation. An InviteCode wipes its text when it is destroyed or
 * overwritten.
 */
#include <algorithm>
#include <array>
#include <ostream>

#include <sodium.h>

#include "ascii.hpp"
#include "qev/core/invite.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"
#include "unicode_case.hpp"
#include "wipe.hpp"

namespace qev::core {

namespace {

using impl::ascii_upper;
using impl::is_ascii_alnum;

using tavro::support::err;

// Value of an invite symbol, or -1.
constexpr std::array<std::int8_t, 256> make_symbol_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kInviteAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kInviteAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kSymbolValues = make_symbol_values();

// Where char is signed, a byte of 0x80 or more would be a negative index without the cast.
int symbol_value(char c) { return kSymbolValues[static_cast<unsigned char>(c)]; }

// GF(32) with x^5 + x^2 + 1.
constexpr std::uint8_t times_x(std::uint8_t a) {
  const bool carry = (a & 0x10) != 0;
  // Six bits are kept so that the XOR with 0x25 can clear bit 5 while adding x^2 + 1: 16 shifts to
  // 32, and 32 ^ 37 = 5.
  std::uint8_t r = static_cast<std::uint8_t>((a << 1) & 0x3F);
  if (carry) r ^= 0x25;
  return r;
}

// XORs together a times x^bit for each bit set in b. For 3 times 16 only bit 4 is set, and 3 steps
// through 6, 12, 24 to 21, the product. Both factors must be below 32.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  std::uint8_t shifted = a;
  for (int bit = 0; bit < 5; ++bit) {
    if (b & (1u << bit)) product ^= shifted;
    shifted = times_x(shifted);
  }
  return product;
}

// The weights are x^1 to x^19: 2, 4, 8, 16, 5, 10 and so on. They are distinct and non-zero, so
// one wrong payload symbol, or two different ones swapped, changes the check symbol.
constexpr std::array<std::uint8_t, 19> make_weights() {
  std::array<std::uint8_t, 19> w{};
  std::uint8_t current = 2;
  for (auto& v : w) {
    v = current;
    current = times_x(current);
  }
  return w;
}
constexpr auto kWeights = make_weights();
static_assert(kWeights[0] == 2 && kWeights[4] == 5 && kWeights[18] == 6);

constexpr std::size_t kMinDistinctSymbols = 8;
constexpr std::size_t kMaxRun = 5;

constexpr int kGenerateAttempts = 32;

// Steps 3 to 5 of reading a code: characters, check symbol, variety.
std::optional<InviteCodeErrorKind> symbol_problem(std::string_view normalized) {
  std::array<std::uint8_t, kInviteCodeLength> values{};
  std::optional<InviteCodeErrorKind> problem;
  for (std::size_t i = 0; i < kInviteCodeLength && !problem; ++i) {
    const int v = symbol_value(normalized[i]);
    if (v < 0) problem = InviteCodeErrorKind::BadCharacter;
    else values[i] = static_cast<std::uint8_t>(v);
  }
  const std::span<const std::uint8_t, 19> payload(values.data(), 19);
  if (!problem && invite_check_symbol(payload) != values[19])
    problem = InviteCodeErrorKind::BadCheck;
  if (!problem && !invite_payload_has_variety(payload)) problem = InviteCodeErrorKind::LowEntropy;
  // The tests above record a problem instead of returning, so that every outcome reaches this
  // wipe.
  sodium_memzero(values.data(), values.size());
  return problem;
}

}  // namespace

InviteCode::~InviteCode() { impl::wipe(text_); }

// The old text is wiped before the copy, so without the self-assignment test a code assigned to
// itself would be lost.
InviteCode& InviteCode::operator=(const InviteCode& other) {
  if (this != &other) {
    impl::wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

InviteCode& InviteCode::operator=(InviteCode&& other) noexcept {
  if (this != &other) {
    impl::wipe(text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

// Keeps only ASCII letters and digits, so "ab-cd 2" gives "ABCD2". The invite alphabet is not
// tested here; a letter outside it stays and makes parse report BadCharacter.
std::string normalize_invite_text(std::string_view text) {
  // Full mapping: U+00DF gives "SS", U+017F gives "S".
  std::string upper = impl::to_upper_full(text);
  const impl::WipeOnExit wipe_upper(upper);
  std::string out;
  out.reserve(upper.size());
  for (char c : upper)
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(ascii_upper(c));
  return out;
}

std::uint8_t invite_check_symbol(std::span<const std::uint8_t, 19> values) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i)
    sum ^= gf_mul(static_cast<std::uint8_t>(values[i] & 0x1F), kWeights[i]);
  return sum;
}

// Requires at least 8 different symbols and no run of more than 5 that stay equal, rise by one or
// fall by one. In 3, 4, 5, 6, 7, 8 the last symbol brings up to 6, so the payload fails. Runs do
// not wrap from 31 to 0.
bool invite_payload_has_variety(std::span<const std::uint8_t, 19> values) {
  std::array<bool, 32> seen{};
  std::size_t distinct = 0;
  for (auto v : values)
    if (!seen[v & 0x1F]) {
      seen[v & 0x1F] = true;
      ++distinct;
    }
  if (distinct < kMinDistinctSymbols) return false;
  std::size_t equal = 1, up = 1, down = 1;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int prev = values[i - 1] & 0x1F, cur = values[i] & 0x1F;
    equal = cur == prev ? equal + 1 : 1;
    up = cur == prev + 1 ? up + 1 : 1;
    down = cur == prev - 1 ? down + 1 : 1;
    if (equal > kMaxRun || up > kMaxRun || down > kMaxRun) return false;
  }
  return true;
}

Result<InviteCode, InviteCodeError> InviteCode::parse(std::string_view text) {
  std::string normalized = normalize_invite_text(text);
  // Moved into the code on success; wiped on every way out otherwise.
  const impl::WipeOnExit wipe_normalized(normalized);
  const std::size_t n = normalized.size();
  if (n == 0) return err(InviteCodeError{InviteCodeErrorKind::Empty, 0});
  // Must come before the general length test, which would report these lengths as WrongLength.
  if (n == 6 || n == 12) return err(InviteCodeError{InviteCodeErrorKind::Outdated, n});
  if (n != kInviteCodeLength) return err(InviteCodeError{InviteCodeErrorKind::WrongLength, n});
  if (const auto problem = symbol_problem(normalized)) return err(InviteCodeError{*problem, 0});
  return InviteCode(std::move(normalized));
}

Result<InviteCode, InviteCodeError> InviteCode::from_symbols(
    std::span<const std::uint8_t, 19> bytes) {
  std::array<std::uint8_t, 19> values{};
  // 256 is a multiple of 32, so uniformly random bytes give each symbol the same chance.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = bytes[i] & 0x1F;
  if (!invite_payload_has_variety(values))
    return err(InviteCodeError{InviteCodeErrorKind::LowEntropy, 0});
  std::string text;
  text.reserve(kInviteCodeLength);
  for (auto v : values) text.push_back(kInviteAlphabet[v]);
  text.push_back(kInviteAlphabet[invite_check_symbol(values)]);
  sodium_memzero(values.data(), values.size());
  return InviteCode(std::move(text));
}

Result<InviteCode, InviteCodeError> InviteCode::generate() {
  std::array<std::uint8_t, 19> random{};
  Result<InviteCode, InviteCodeError> result = err(InviteCodeError{InviteCodeErrorKind::LowEntropy, 0});
  // A random payload can fail the variety rule, so it is drawn again; if all 32 draws fail, the
  // caller gets the LowEntropy error.
  for (int attempt = 0; attempt < kGenerateAttempts; ++attempt) {
    tavro::support::random_fill(random);
    result = from_symbols(random);
    if (result) break;
  }
  sodium_memzero(random.data(), random.size());
  return result;
}

// Twenty symbols become five dashed groups of four, 24 characters. Text of another length comes
// back normalized but ungrouped, not as an error.
std::string InviteCode::format_grouped(std::string_view text) {
  std::string normalized = normalize_invite_text(text);
  if (normalized.size() != kInviteCodeLength) return normalized;
  std::string out;
  out.reserve(24);
  for (std::size_t i = 0; i < kInviteCodeLength; i += 4) {
    if (i) out.push_back('-');
    out.append(normalized, i, 4);
  }
  impl::wipe(normalized);
  return out;
}

// 14 characters are three groups of four with two dashes, 24 are five groups with four. The word
// is tested as it stands, without normalization or the check symbol.
bool InviteCode::looks_grouped(std::string_view word) {
  if (word.size() != 14 && word.size() != 24) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (i % 5 == 4) {
      if (word[i] != '-') return false;
    } else if (symbol_value(word[i]) < 0) {
      return false;
    }
  }
  return true;
}

// GoogleTest's printing hook: a failed assertion shows the redaction text in place of the code.
void PrintTo(const InviteCode&, std::ostream* os) { *os << text(RedactionKind::InviteCode); }

}  // namespace qev::core
