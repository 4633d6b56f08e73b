#pragma once
// Redaction of sensitive values in logs and diagnostics. A value known to be
// sensitive is never formatted: its kind's marker ("<redacted:invite-code>")
// is written in its place. Free text of unknown content (error texts of the
// media stack, the diagnostics bundle) goes through `redact_for_log`, which
// masks SDP blocks, ICE candidates, passwords and user fragments (also inside
// a candidate or its JSON form), certificate fingerprints, addresses (also
// inside URLs and mDNS names), e-mail addresses, the user information of URLs
// and the credentials and names in their queries, resume tokens, JSON web
// tokens, 32-byte keys, invite links and codes (upper case, or any case with a
// valid check symbol, grouped or with spaces), sealed display names, the
// user's name in a home folder and the path below it, and Secret Service
// items. One pass in linear time; scrubbing scrubbed text changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qev::core {

enum class RedactionKind : std::uint8_t {
  Sdp,
  IceCandidate,
  Address,
  DisplayName,
  ChatText,
  FileName,
  InviteCode,
  Key,
  Credential,
};

// The text form of a kind is its marker, "<redacted:" name ">" (for example
// "<redacted:invite-code>"): the only thing ever written for a redacted value.
std::string_view text(RedactionKind kind);
// The bare name inside the marker: "sdp", "ice-candidate", "address",
// "display-name", "chat-text", "file-name", "invite-code", "key", "credential".
std::string_view redaction_kind_name(RedactionKind kind);
std::optional<RedactionKind> parse_redaction_kind(std::string_view name);

// Scrubs free text line by line, keeping line endings.
std::string redact_for_log(std::string_view text);
// The replacement of one token (text without separators), or nothing.
std::optional<std::string> redact_token(std::string_view token);
// IPv4, IPv6, an IPv4 or bracketed IPv6 socket address, or a bracketed address.
bool is_ip_address(std::string_view text);

// A URL for logs: its user information (up to the last "@" of the authority)
// becomes "<redacted:credential>"; a URL without one is returned unchanged.
std::string redact_url_user_info(std::string_view url);

}  // namespace qev::core

// Formatting a kind writes its marker, so a typed sensitive value can be logged as
// `.text("name", text(RedactionKind::DisplayName))` or `fmt::format("{}", kind)`.
template <>
struct fmt::formatter<qev::core::RedactionKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qev::core::RedactionKind kind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::core::text(kind), ctx);
  }
};
