#pragma once
// A broken invariant of the media stack (a state value outside its range, a
// completion of the wrong kind) ends the process: nothing sensible can follow.
#include <string_view>

namespace qev::rtc {

// Logs the message at error level under "qev_rtc::fatal" and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qev::rtc
