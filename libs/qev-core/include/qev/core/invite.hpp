#pragma once
// Invite codes: 19 payload symbols of a 32-letter alphabet and one check symbol,
// read from typed or pasted text, links and whole invitation messages.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qev/core/redact.hpp"
#include "tavro/support/result.hpp"

namespace qev::core {

using tavro::support::Result;

// Upper-case letters without I and O, then 2 to 9; a symbol's value is its position.
inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kInviteCodeLength = 20;
inline constexpr std::size_t kInvitePayloadLength = 19;

// In the order the reader checks them.
enum class InviteCodeErrorKind : std::uint8_t {
  Empty,
  Outdated,     // a code of an earlier generation (6 or 12 symbols)
  WrongLength,
  BadCharacter, // I, O, 0 or 1
  BadCheck,
  LowEntropy,
};

struct InviteCodeError {
  InviteCodeErrorKind kind = InviteCodeErrorKind::Empty;
  std::size_t length = 0;  // the normalized length, for Outdated and WrongLength
  bool operator==(const InviteCodeError&) const = default;
};

enum class JoinInputErrorKind : std::uint8_t {
  Empty,
  NotAnInvitation,
  Outdated,
  WrongLength,
  BadCharacter,
  BadCheck,
  LowEntropy,
};

struct JoinInputError {
  JoinInputErrorKind kind = JoinInputErrorKind::Empty;
  std::size_t length = 0;  // for Outdated and WrongLength
  bool operator==(const JoinInputError&) const = default;
};

// The application's join error key, e.g. "err.join.badCheck".
std::string_view join_error_key(JoinInputErrorKind kind);

// Full Unicode upper-casing, then only ASCII letters and digits are kept.
std::string normalize_invite_text(std::string_view text);

class InviteCode {
 public:
  static Result<InviteCode, InviteCodeError> parse(std::string_view text);
  // Each byte gives one payload symbol (its low five bits); fails only with LowEntropy.
  static Result<InviteCode, InviteCodeError> from_symbols(std::span<const std::uint8_t, 19> bytes);
  // Up to 32 random payloads; LowEntropy when every one failed the variety rules.
  static Result<InviteCode, InviteCodeError> generate();
  // Reads the join field: a bare code, a room or web link, or a whole invitation text.
  static Result<InviteCode, JoinInputError> from_link_or_code(std::string_view text);

  // Five groups of four joined by "-" for a 20-character normalized text; otherwise
  // the normalized text. No check is applied.
  static std::string format_grouped(std::string_view text);
  // Three or five groups of exactly four upper-case alphabet symbols joined by "-".
  static bool looks_grouped(std::string_view word);

  // The normalized 20 characters.
  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  std::string grouped() const { return format_grouped(text_); }

  bool operator==(const InviteCode&) const = default;

  // The text is wiped before its buffer is released or overwritten.
  InviteCode(const InviteCode&) = default;
  InviteCode(InviteCode&&) noexcept = default;
  InviteCode& operator=(const InviteCode& other);
  InviteCode& operator=(InviteCode&& other) noexcept;
  ~InviteCode();

 private:
  explicit InviteCode(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Test output shows the marker "<redacted:invite-code>", never the code.
void PrintTo(const InviteCode& code, std::ostream* os);

// The check symbol of 19 payload symbol values (each 0-31).
std::uint8_t invite_check_symbol(std::span<const std::uint8_t, 19> values);
// The variety rules over 19 payload symbol values.
bool invite_payload_has_variety(std::span<const std::uint8_t, 19> values);

// One word of text: the normalized code text carried by a room or web link, or nothing.
std::optional<std::string> parse_invite_link(std::string_view word);
// "%XY" escapes decoded; anything else kept; ill-formed UTF-8 becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);

enum class InviteLanguage : std::uint8_t { English, German };
// German when the first preferred interface language is "de", "de-…" or "de_…".
InviteLanguage invite_language_for(std::string_view first_preferred_language);

// The room link of a code: scheme "://room/" grouped code.
std::string room_link(std::string_view scheme, std::string_view code_text);
// "https://" web invite host "/call#" grouped code.
std::string web_invite_link(std::string_view code_text);

std::string invite_text_app(std::string_view app_link, std::string_view code_text,
                            InviteLanguage language);
std::string invite_text_web(std::string_view code_text, InviteLanguage language);

}  // namespace qev::core

// Debug and log forms show the marker, never the code.
template <>
struct fmt::formatter<qev::core::InviteCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::core::InviteCode&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        qev::core::text(qev::core::RedactionKind::InviteCode), ctx);
  }
};
