#pragma once
// Line checks for SDP text and candidate lines. The stack's SDP parser accepts
// almost anything, so these decide what counts as well-formed; a failure names
// the offending line and what is wrong with it.
#include <optional>
#include <string>
#include <string_view>

namespace rtc_bridge::impl {

struct SdpProblem {
  std::string line;
  std::string description;
};

// `candidate` without "a=" prefix and line end, e.g. "candidate:1 1 udp ...".
std::optional<SdpProblem> check_candidate(std::string_view candidate);
std::optional<SdpProblem> check_sdp(std::string_view sdp);

// Cuts at the first NUL character.
std::string_view up_to_nul(std::string_view text);

}  // namespace rtc_bridge::impl
