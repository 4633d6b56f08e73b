#pragma once
// Removes secrets from a log line of the stack before it is logged anywhere.
// A peer controls parts of these lines (channel labels, candidates, SDP), so
// a line is first cut to a fixed length and then scrubbed by the project's
// one linear-time scanner; no regular expression ever sees it.
#include <cstddef>
#include <string>
#include <string_view>

namespace rtc_bridge::impl {

// The longest line kept, in bytes; the rest is replaced by a count of what was cut.
inline constexpr std::size_t kMaxLogLine = 4096;

std::string redact_line(std::string_view line);

}  // namespace rtc_bridge::impl
