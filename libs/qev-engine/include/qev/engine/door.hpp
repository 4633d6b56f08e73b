#pragma once
// The door exchange as a session sees it: a door challenge addressed to this
// session (from a participant outside it or from a connected peer), and the
// door offer that answers this session's own request. The checks only read;
// a refused envelope is dropped by the caller without a trace.
#include <cstdint>
#include <optional>
#include <string_view>

#include "qev/core/invite.hpp"
#include "qev/crypto/secret.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine {

// How long a challenge waits for its answer and a request for its offer.
inline constexpr session::Nanos kDoorExchangeWait = 120 * session::kSecond;

struct DoorCheckContext {
  session::SessionTime now = 0;
  std::uint64_t number = 0;  // the challenge number the caller gives it
  std::string_view room_id;
  const crypto::SecretArray<32>* bind_key = nullptr;
  std::string_view own_id;
  std::string_view sender;
};

// A challenge from a participant without a peer entry: its key must be the
// one its participant id is derived from.
std::optional<PendingDoorChallenge> check_door_challenge(const proto::Envelope& envelope,
                                                         const DoorCheckContext& c);

// A challenge from a peer: its key must be the peer's known key; the entry's
// reset count is kept so a reset in between voids the challenge.
std::optional<PendingDoorChallenge> check_peer_door_challenge(const proto::Envelope& envelope,
                                                              const DoorCheckContext& c,
                                                              std::string_view known_key,
                                                              std::uint64_t unverifications);

struct DoorOfferContext {
  session::SessionTime now = 0;
  std::string_view room_id;
  std::string_view own_id;
  std::string_view sender;
  bool listed = false;  // the sender is in the roster
  std::uint64_t unverifications = 0;
  std::optional<std::string_view> known_key;  // given only while the entry is door-ready
};

// The invite code of an offer that answers `request`; the request's secret is
// wiped whatever the result.
std::optional<core::InviteCode> check_door_offer(PendingDoorRequest request, const proto::Envelope& envelope,
                                                 const DoorOfferContext& c);

// The 32 bytes of a decoded door value, when it has exactly that size.
std::optional<std::array<std::uint8_t, 32>> door_value(
    const tavro::support::Result<tavro::support::Bytes, proto::ProtocolError>& decoded);

}  // namespace qev::engine
