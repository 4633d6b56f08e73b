/*
 * Turns error texts from the bridge into typed errors. A native error starts with fixed-width hex
 * fields followed by the message, an SDP parse error with a hex length that splits the rest. Text
 * that does not fit its form is kept whole as the message or description.
 */
#include "qev/rtc_native/native_error.hpp"

#include <cstdint>

namespace qev::rtc::native {
namespace {

// The widths of the four fields read below: 8 + 8 + 2 + 4.
constexpr std::size_t kFixedBytes = 22;

std::optional<std::uint32_t> hex_field(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    // "1F" gives 1 * 16 + 15 = 31. Callers pass at most 8 digits, which just fit 32 bits.
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::optional<rtc_bridge::RtcError> decode_native_error(std::string_view text) {
  if (text.size() < kFixedBytes) return std::nullopt;
  const auto type = hex_field(text.substr(0, 8));
  const auto detail = hex_field(text.substr(8, 8));
  const auto flag = hex_field(text.substr(16, 2));
  const auto cause = hex_field(text.substr(18, 4));
  if (!type || !detail || !flag || !cause) return std::nullopt;
  rtc_bridge::RtcError e;
  // An unknown number becomes None and does not reject the text, so the message survives.
  e.type = (*type >= 1 && *type <= 11) ? static_cast<rtc_bridge::RtcErrorType>(*type) : rtc_bridge::RtcErrorType::None;
  e.detail = (*detail >= 1 && *detail <= 7) ? static_cast<rtc_bridge::RtcErrorDetail>(*detail)
                                            : rtc_bridge::RtcErrorDetail::None;
  e.has_sctp_cause_code = *flag == 1;
  e.sctp_cause_code = static_cast<std::uint16_t>(*cause);
  e.message = std::string(text.substr(kFixedBytes));
  return e;
}

NativeError classify_native_error(const rtc_bridge::RtcError& error) {
  const auto kind = error.type == rtc_bridge::RtcErrorType::InvalidState ? NativeErrorKind::InvalidState
                                                                         : NativeErrorKind::Internal;
  return NativeError{kind, error.message};
}

NativeError native_error_of_text(std::string_view text) {
  if (auto decoded = decode_native_error(text)) return classify_native_error(*decoded);
  return NativeError{NativeErrorKind::Internal, std::string(text)};
}

SdpParseError decode_sdp_parse_error(std::string_view text) {
  SdpParseError out;
  const auto length = text.size() >= 8 ? hex_field(text.substr(0, 8)) : std::nullopt;
  if (!length) {
    out.description = std::string(text);
    return out;
  }
  const std::string_view rest = text.substr(8);
  // Clamped to what is there: "00000003abcdef" splits into "abc" and "def", while a length above 6
  // would put all of "abcdef" in the line.
  const std::size_t n = std::min<std::size_t>(*length, rest.size());
  out.line = std::string(rest.substr(0, n));
  out.description = std::string(rest.substr(n));
  return out;
}

}  // namespace qev::rtc::native
