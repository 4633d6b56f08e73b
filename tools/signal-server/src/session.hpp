#pragma once
// The dial request and the routing of one connection of the test server
// (the connection itself is in session.cpp).
#include <optional>
#include <string>
#include <string_view>

#include "core.hpp"

namespace qev::signal_server::impl {

inline constexpr std::string_view kRelayLog = "qev_signal_server::relay";

struct DialRequest {
  std::string room;
  std::string participant_id;
  std::string display_name;
};
// ".../room/<room>?participantId=..&displayName=.." with a valid room and participant id.
std::optional<DialRequest> parse_dial_target(std::string_view target);

// A participant id as the log shows it: its first characters only.
std::string short_participant(std::string_view id);

// Checks one text frame of a participant and routes it; returns an error text
// for the sender. Addressees that held the frame back are added to `held`.
std::optional<std::string> route_frame(ServerCore& core, const DialRequest& who, const Peer* self,
                                       const Sender& sender, const std::string& text, bool& leave,
                                       std::vector<Held>& held);

}  // namespace qev::signal_server::impl
