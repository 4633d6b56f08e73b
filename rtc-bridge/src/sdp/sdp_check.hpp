#pragma once
// Line checks for SDP text and candidate lines. The stack's SDP parser accepts
// almost anything and quietly rewrites what it does not expect, so these
// accept only text the stack stores line for line as given; a failure names
// the offending line and what is wrong with it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rtc_bridge::impl {

struct SdpProblem {
  std::string line;
  std::string description;
};

// Bounds on outside text: a whole description (the largest signaling
// message), one line, and tokens such as ICE credentials and media ids.
inline constexpr std::size_t kMaxSdpSize = 262144;
inline constexpr std::size_t kMaxLineLength = 4096;
inline constexpr std::size_t kMaxTokenLength = 256;
// Media sections of one description: a connection of a call carries a few
// (audio, camera, screen and the data channels); renegotiations add some.
inline constexpr std::size_t kMaxMediaSections = 32;

// `candidate` without "a=" prefix and line end, e.g. "candidate:1 1 udp ...".
std::optional<SdpProblem> check_candidate(std::string_view candidate);
std::optional<SdpProblem> check_sdp(std::string_view sdp);

// Cuts at the first NUL character.
std::string_view up_to_nul(std::string_view text);

}  // namespace rtc_bridge::impl
