#pragma once
// Removes secrets from a log line of the stack before it is logged anywhere:
// SDP bodies, candidate lines, STUN/TURN URIs (with their credentials), user
// names and passwords given as key/value, and IPv4/IPv6 addresses.
#include <string>
#include <string_view>

namespace rtc_bridge::impl {

std::string redact_line(std::string_view line);

}  // namespace rtc_bridge::impl
