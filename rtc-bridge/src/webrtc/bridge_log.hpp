#pragma once
// The bridge's own log lines. Each goes to the installed log sinks with its
// severity, tagged "(<source file>:<line>)" as the stack's lines are, and to
// the structured log under the target "rtc_bridge::<area>".
#include <source_location>
#include <string>
#include <string_view>

#include "rtc_bridge/enums.hpp"

namespace rtc_bridge::impl {

void bridge_log(Severity severity, std::string_view file_tag, std::string_view text,
                std::source_location loc = std::source_location::current());

// Hands one already redacted line to every installed sink.
void dispatch_to_sinks(const std::string& line, Severity severity);
bool any_sink_installed();
// Whether a line of `severity` would reach any sink (checked before it is built).
bool any_sink_wants(Severity severity);

// Starts GStreamer once per process with the bridge's log handler in place of
// its standard-error output. False when GStreamer cannot start.
bool ensure_gstreamer();

}  // namespace rtc_bridge::impl
