#pragma once
// The stack's own log lines as the program's log takes them.
#include <string_view>

namespace qev::rtc::native {

// The log target of the stack's own lines.
inline constexpr char kStackLinesTarget[] = "libwebrtc";

// The line without one trailing CR LF pair, or else one trailing LF.
std::string_view stack_line_text(std::string_view line);

}  // namespace qev::rtc::native
