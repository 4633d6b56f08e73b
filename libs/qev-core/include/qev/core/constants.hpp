#pragma once
// Fixed values that every program of a deployment must agree on: derivation
// labels (changing one splits rooms and ids between old and new programs) and
// the deployment's host names. Each value is pinned by a golden test.
#include <array>
#include <string_view>

namespace qev::core {

// Digest prefix of a participant id (version 2), ended by one line feed.
inline constexpr std::string_view kParticipantIdLine = "qev/participant-id/v2\n";

// Label of ad-hoc rooms (version 2): names the room on the signaling server
// and feeds the room-key derivation.
inline constexpr std::string_view kAdHocRoomLabel = "qev/adhoc-room/v2";

// Associated-data prefix of a sealed display name; the participant id follows it.
inline constexpr std::string_view kDisplayNamePrefix = "qev/display-name/v1:";

// Link schemes: release, and development builds ("qev" + "-" + suffix).
inline constexpr std::string_view kLinkScheme = "qev";
inline constexpr std::string_view kDevLinkSchemeSuffix = "dev";
inline constexpr std::string_view DEV_LINK_SCHEME = "qev-dev";

// Host of the browser join page and of the download page.
inline constexpr std::string_view kWebInviteHost = "qev.app";

// Defaults of the settings document; no test ever dials them.
inline constexpr std::string_view kDefaultSignalingUrl = "wss://signal.qev.app";
inline constexpr std::array<std::string_view, 2> kDefaultStunServers = {
    "stun:stun1.qev.app:19302",
    "stun:stun2.qev.app:19302",
};

}  // namespace qev::core
