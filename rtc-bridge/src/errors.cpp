/*
 * Packs errors into single strings whose leading hex fields are zero-padded, so they can be split
 * by position.
 */
#include "rtc_bridge/errors.hpp"

#include <fmt/format.h>

namespace rtc_bridge {

std::string rtc_error_text(const RtcError& error) {
  return fmt::format("{:08x}{:08x}{:02x}{:04x}{}", static_cast<std::uint32_t>(error.type),
                     static_cast<std::uint32_t>(error.detail), error.has_sctp_cause_code ? 1u : 0u,
                     error.sctp_cause_code, error.message);
}

// A 26-byte line gives the prefix 0000001a, which tells where the description starts.
std::string sdp_parse_error_text(std::string_view line, std::string_view description) {
  std::string out = fmt::format("{:08x}", line.size());
  out.append(line);
  out.append(description);
  return out;
}

}  // namespace rtc_bridge
