#pragma once
// Reactions: the six allowed emoji, the signed and sealed record that carries
// one to one peer, and the book of reactions a session shows.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/engine/events.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/proto/uuid.hpp"
#include "qev/session/rate_window.hpp"
#include "qev/session/session_time.hpp"
#include "tavro/support/result.hpp"

namespace qev::engine {

// Every participant of a call must use the same bytes: they separate reaction
// signatures from every other signature (15 bytes) ...
inline constexpr std::string_view kReactionLabel = "qev/reaction/v1";
// ... and bind a sealed reaction to its sender, id and time.
inline constexpr std::string_view kReactionSealLabel = "qev/reaction-ad/v1";

enum class ReactionError : std::uint8_t {
  NotAllowed,    // not one of the six emoji
  SealFailed,    // the record could not be sealed
  OpenFailed,    // the sealed text does not open with the room's key
  BadRecord,     // the opened text is not a signed reaction
  WrongSigner,   // the record's key is not the envelope sender's
  BadSignature,  // the signature does not verify for this room, sender and recipient
};
std::string_view text(ReactionError e);

bool is_allowed_reaction(std::string_view emoji);

// The signed bytes: a compact JSON array of the label, room, sender,
// recipient, reaction id, send time and emoji.
std::string build_reaction_message(std::string_view room_id, std::string_view sender,
                                   std::string_view recipient, std::string_view reaction_id,
                                   std::string_view sent_at, std::string_view emoji);

// "<sequence>:<uuid>" with the uuid in its hyphenated lower-case form.
std::string make_reaction_id(std::uint64_t sequence, const proto::Uuid& uuid);
// UTC, RFC 3339 with milliseconds and Z ("2026-01-31T09:05:07.042Z").
std::string format_sent_at(std::chrono::system_clock::time_point t);

struct SignedReaction {
  std::string emoji;
  std::string pubkey;  // the sender's public-key handle text
  crypto::Signature signature{};
  bool operator==(const SignedReaction&) const = default;
};

std::string write_signed_reaction(const SignedReaction& r);
// The object (fields in any order, no others) or the array of three values.
tavro::support::Result<SignedReaction, ReactionError> read_signed_reaction(std::string_view text);

// The payload of a reaction envelope to `recipient`: id and time in clear, the
// signed record sealed with the room's key.
tavro::support::Result<proto::ReactionPayload, ReactionError> make_signed_reaction(
    const crypto::IdentityKey& key, const crypto::RoomKeys& room, std::string_view recipient,
    std::string_view reaction_id, std::string_view emoji, std::string_view sent_at);

// The verified emoji of a reaction that `sender` addressed to `own_id`.
tavro::support::Result<std::string, ReactionError> open_signed_reaction(
    std::string_view sender, const proto::ReactionPayload& payload, const crypto::RoomKeys& room,
    std::string_view own_id);

inline constexpr std::size_t kReactionItemLimit = 64;
inline constexpr std::size_t kReactionSenderLimit = 512;
inline constexpr session::Nanos kReactionShown = 2'500 * session::kMillisecond;
// Reactions taken from one sender (the own ones included) in any second; a
// peer's page that sends in a loop costs the receivers no more than this.
inline constexpr std::uint64_t kReactionRatePerSecond = 5;

// The reactions shown now, and per sender the last sequence number taken and
// the times of its reactions in the last second.
class ReactionBook {
 public:
  // True when recorded; false drops the reaction without a trace (also a
  // sender's reaction past its rate).
  bool accept(std::string_view reaction_id, std::string_view sender, std::string_view emoji,
              session::SessionTime now);
  // Drops the items whose time is up; true when any went.
  bool prune(session::SessionTime now);
  const std::vector<ReactionView>& items() const { return items_; }
  std::optional<session::SessionTime> next_deadline() const;

 private:
  struct Sender {
    std::uint64_t last_sequence = 0;
    session::RateWindow window{session::kSecond, kReactionRatePerSecond};
  };
  std::vector<ReactionView> items_;
  std::map<std::string, Sender, std::less<>> senders_;
};

// The sequence number of a reaction id, when the id has the accepted form.
std::optional<std::uint64_t> reaction_sequence(std::string_view reaction_id);

}  // namespace qev::engine
