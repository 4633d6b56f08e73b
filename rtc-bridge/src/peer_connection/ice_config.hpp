#pragma once
// The configuration record in the forms the stack takes: one STUN URI (the
// first STUN server given; the stack takes only one) and TURN URIs of the form
// turn(s)://user:password@host:port?transport=..., with user and password
// percent-encoded so that ":" and "@" in them survive.
#include <optional>
#include <string>
#include <vector>

#include "rtc_bridge/records.hpp"

namespace rtc_bridge::impl {

struct GstIceConfig {
  std::optional<std::string> stun;  // stun://host:port
  std::vector<std::string> turn;
  bool relay_only = false;
  // URLs that could not be read, for the log (never with credentials).
  std::vector<std::string> refused;
};

GstIceConfig to_gst_ice_config(const RtcConfiguration& configuration);

// RFC 3986 percent-encoding of everything but unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace rtc_bridge::impl
