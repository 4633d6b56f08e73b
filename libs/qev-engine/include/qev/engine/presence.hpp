#pragma once
// The local participant as the signaling server announces it, and the
// presence payload that a contact chat or a door presence seals in place of
// a plain display name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qev/crypto/errors.hpp"
#include "qev/engine/config.hpp"
#include "qev/proto/envelope.hpp"
#include "tavro/support/result.hpp"

namespace qev::engine {

// The unit separator and the versioned label that start every payload.
inline constexpr std::string_view kPresencePrefix = "\x1Fqev-presence.v1|";
// The marker byte and the label up to its version dot: the same in every version.
inline constexpr std::string_view kPresenceStem = kPresencePrefix.substr(0, 14);

enum class PresenceMode : std::uint8_t { Peek = 0, Chat = 1, Tender = 2 };
std::string_view text(PresenceMode m);  // "peek", "chat", "tender"

// Prefix, mode, "|", the flag digit, "|" and the normalized display name.
std::string presence_payload(PresenceMode mode, bool flag, std::string_view display_name);

struct PresencePayload {
  PresenceMode mode = PresenceMode::Chat;
  bool flag = false;
  std::string name;
};
std::optional<PresencePayload> parse_presence_payload(std::string_view text);

enum class LocalParticipantError : std::uint8_t { OvidraProof = 4, Seal = 5 };

// The sealed local participant: in a call the sealed display name, in a
// contact chat the sealed "chat" presence payload; with an Ovidra identity
// also the identity and its first-version proof.
tavro::support::Result<proto::Participant, LocalParticipantError> build_local_participant(
    const IdentityHandles& handles, std::string_view display_name, bool muted, bool camera,
    const std::optional<std::string>& ovidra_identity);

}  // namespace qev::engine
