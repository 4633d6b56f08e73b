#pragma once
// The door presence: a throwaway participant in a personal room. As "tender"
// (the door service in its user's own room) it reports the participants that
// knock (present under a plain display name) and those present in contact-chat
// mode, sends a door challenge to a knocker and opens the door offer that
// answers it, which carries the visitor's invite code. `DoorState` is the door
// service's record of the challenge it waits on and of recently ended ones.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/core/invite.hpp"
#include "qev/crypto/door.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/crypto/secret.hpp"
#include "qev/engine/clock.hpp"
#include "qev/engine/presence.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine {

enum class DoorListenerErrorKind : std::uint8_t { Seal = 0, Connect = 1 };
struct DoorListenerError {
  DoorListenerErrorKind kind = DoorListenerErrorKind::Seal;
  std::optional<SignalingError> signaling;  // the connector's error
};
std::string_view text(const DoorListenerError& e);

// The result of `DoorListener::challenge`.
enum class DoorChallengeStatus : std::uint8_t {
  NotPossible = 0,     // not tender, not listening, or not a knocker
  AlreadyPending = 1,
  NotMade = 2,         // key pair, nonce, signature or envelope
  SendRefused = 3,
  Sent = 255,
};

// What a look into a contact's room tells of its owner.
enum class ContactStatus : std::uint8_t { Available = 0, Dnd = 1, Busy = 2, Away = 3 };
// The result bytes of a presence scan beside a status.
inline constexpr std::uint8_t kScanDeadlinePassed = 254;
inline constexpr std::uint8_t kPeekUnknown = 255;
// How long `DoorListener::peek` may look.
inline constexpr std::chrono::seconds kPeekWait{4};

struct KnockingContact {
  std::string id;
  std::string name;  // normalized
  std::uint8_t hue = 0;  // the sum of the name's bytes modulo 4
  bool operator==(const KnockingContact&) const = default;
};

namespace door_event {
struct PresencesChanged {
  std::set<std::string> presences;
};
struct AttemptEnded {
  std::string contact;
  std::uint64_t request = 0;
};
}  // namespace door_event
using DoorEvent = std::variant<door_event::PresencesChanged, door_event::AttemptEnded>;

struct DoorInvite {
  core::InviteCode code;
  std::string contact;
  std::uint64_t request = 0;
};
using DoorEnvelopeResult = std::variant<std::monostate, door_event::AttemptEnded, DoorInvite>;

inline constexpr session::Nanos kDoorChallengeWait = 120 * session::kSecond;

class DoorListener {
 public:
  // Joins the room of `room_secret` with a fresh identity through `connector`.
  static tavro::support::Result<std::unique_ptr<DoorListener>, DoorListenerError> connect(
      SignalingConnector& connector, std::string_view server_address, std::string_view room_secret,
      PresenceMode mode, std::string_view display_name, bool flag, std::shared_ptr<EngineClock> clock);

  DoorListener(const DoorListener&) = delete;
  DoorListener& operator=(const DoorListener&) = delete;
  ~DoorListener();

  // Looks into the room of `room_secret` as a "peek" presence: the
  // `ContactStatus` of its first presence list that lists the peek, or
  // kPeekUnknown when the listener could not be made or no such list came
  // within kPeekWait of `clock`.
  static boost::asio::awaitable<std::uint8_t> peek(std::shared_ptr<SignalingConnector> connector,
                                                   std::string server_address, crypto::SecretString room_secret,
                                                   std::shared_ptr<EngineClock> clock);
  // The owner's status that a presence list of the room shows; nothing when
  // the list is not one of the room that lists this listener.
  std::optional<ContactStatus> room_status(const proto::Envelope& envelope) const;

  // New knockers of a presence list; nothing when the envelope was not taken.
  std::optional<std::vector<KnockingContact>> on_presence(const proto::Envelope& envelope);
  DoorChallengeStatus challenge(std::string_view contact, std::uint64_t request);
  DoorEnvelopeResult on_envelope(const proto::Envelope& envelope, session::SessionTime now);
  std::optional<door_event::AttemptEnded> take_expired(session::SessionTime now);
  bool cancel_challenge(std::string_view contact, std::uint64_t request);
  void resume();
  void pause();
  // Seals a new presence payload (this listener's mode, the flag and the name)
  // and hands it to the client.
  bool announce(std::string_view display_name, bool flag);
  void set_presences(std::set<std::string> presences);

  // Nanoseconds since the listener was made.
  session::SessionTime now() const;
  std::vector<DoorEvent> take_events() { return std::exchange(events_, {}); }
  const std::string& own_id() const { return own_id_; }
  const std::string& room_id() const { return room_.room_id.str(); }
  const std::set<std::string>& knockers() const { return knockers_; }
  bool listening() const { return listening_; }
  bool has_pending() const { return pending_.has_value(); }
  const SignalingClientPtr& client() const { return client_; }
  signal::QueueReceiver<SignalingEvent>& notices() { return notices_; }

 private:
  struct Pending {
    std::uint64_t request = 0;
    std::string room_id;
    std::string contact;
    crypto::DoorKeyPair key_pair;
    std::array<std::uint8_t, 32> nonce{};
    session::SessionTime deadline = 0;
  };
  DoorListener(crypto::RoomKeys room, crypto::IdentityKey key, ConnectedClient client,
               std::shared_ptr<EngineClock> clock, bool tender);
  door_event::AttemptEnded end(Pending& p) const;
  // The participants of a presence list of this room, at most five; else null.
  const std::vector<proto::Participant>* room_list(const proto::Envelope& envelope) const;
  // The opened display name of another participant with a full id.
  std::optional<std::string> other_name(const proto::Participant& p) const;

  crypto::RoomKeys room_;
  crypto::IdentityKey key_;
  std::string own_id_;
  SignalingClientPtr client_;
  signal::QueueReceiver<SignalingEvent> notices_;
  std::shared_ptr<EngineClock> clock_;
  MonotonicInstant created_;
  std::vector<DoorEvent> events_;
  std::optional<Pending> pending_;
  std::set<std::string> knockers_;
  std::set<std::string> previous_knockers_;
  std::set<std::string> presences_;
  bool tender_ = false;
  bool listening_ = false;
};

// The presence scan of a peek: reads `listener`'s notices until a presence
// list that `room_status` reads and answers its status; kScanDeadlinePassed
// once `clock` reaches `deadline`, kPeekUnknown when the notices end first.
boost::asio::awaitable<std::uint8_t> presence_forward_task(DoorListener& listener, EngineClock& clock,
                                                           MonotonicInstant deadline);

// The door service's record: the challenge it waits on, and the last five
// ended ones, most recent first, one per participant.
struct DoorStateEntry {
  std::string first;  // the text `take_challenge` matches
  std::string second;
  std::string participant;  // keys the history
  std::uint64_t number = 0;
  session::SessionTime issued = 0;
};

class DoorState {
 public:
  static constexpr session::Nanos kExpiry = 25 * session::kSecond;
  static constexpr std::size_t kHistory = 5;

  void set_pending(DoorStateEntry entry) { pending_ = std::move(entry); }
  void expire_challenge(session::SessionTime now);
  void clear_challenge();
  bool take_challenge(std::string_view first);
  const std::optional<DoorStateEntry>& pending() const { return pending_; }
  const std::deque<DoorStateEntry>& history() const { return history_; }

 private:
  void to_history();
  std::optional<DoorStateEntry> pending_;
  std::deque<DoorStateEntry> history_;
};

}  // namespace qev::engine
