#pragma once
// The seam between the session and the peer links: what the session posts to
// the worker of one remote participant, what the workers report back, and the
// session's record of each remote participant. The links implement `PeerLink`.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qev/crypto/door.hpp"
#include "qev/engine/clock.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/session/session_time.hpp"
#include "qev/signal/queue.hpp"

namespace qev::engine {

namespace peer_cmd {
struct SendControlMessage { proto::CtlMessage message; };
struct SendResync {};
struct ResyncCameraSender {};
struct ClosePeerLink {};
}  // namespace peer_cmd
using PeerCommand = std::variant<peer_cmd::SendControlMessage, peer_cmd::SendResync,
                                 peer_cmd::ResyncCameraSender, peer_cmd::ClosePeerLink>;

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues one command for the worker; never blocks; dropped once the worker ended.
  virtual void post(PeerCommand command) = 0;
  virtual std::uint64_t incarnation() const = 0;
};

// What a peer worker reports; the peer-facing half of the session reads it.
struct PeerEvent {
  std::string peer;
  std::uint64_t incarnation = 0;
  std::uint32_t epoch = 0;
  // The report itself, owned by the peer-event handling.
  std::shared_ptr<const void> report;
  std::uint8_t kind = 0;
};

struct SessionContext;

// A started link: the command side and the task of its worker.
struct StartedLink {
  std::shared_ptr<PeerLink> link;
  TaskHandle task;
};

// Starts the worker of one remote participant; the worker reports on `events`.
class PeerLinkStarter {
 public:
  virtual ~PeerLinkStarter() = default;
  virtual StartedLink start(std::shared_ptr<SessionContext> context, std::string peer, std::uint64_t incarnation,
                            signal::QueueSender<PeerEvent> events) = 0;
};

// A door request of this session that waits for the peer's offer.
struct PendingDoorRequest {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 32> attempt_nonce{};
  // Opens the answering offer; wiped whenever the request leaves its entry.
  std::shared_ptr<crypto::DoorKeyPair> key_pair;
  session::SessionTime deadline = 0;
  std::string peer_key;           // the peer's pinned key when the request went out
  std::uint64_t reset_count = 0;  // the entry's resets then
  void wipe() {
    if (key_pair) key_pair->wipe();
  }
};

// A door challenge from a participant that waits for the user's answer.
struct PendingDoorChallenge {
  std::uint64_t number = 0;
  std::array<std::uint8_t, 32> attempt_nonce{};
  session::SessionTime deadline = 0;
  std::string challenger;  // the challenger's public-key handle
  std::string sender;      // its participant id, for a challenger without a peer entry
  crypto::DoorPublicKey recipient_key{};
  std::uint64_t reset_count = 0;
  std::string room_id;
  std::string addressee;
};

// The session's record of one remote participant.
struct PeerEntry {
  std::shared_ptr<PeerLink> link;
  std::optional<TaskHandle> task;
  std::string display_name;
  bool muted = false;
  bool camera = false;
  bool link_gone = false;
  std::uint8_t link_state = 0;  // 1 established, 3 given up
  std::uint8_t link_detail = 0;
  bool ctl_open = false;
  bool description_verified = false;
  bool incompatible = false;
  std::uint8_t quality = 255;
  std::uint8_t fault = 255;
  std::optional<session::SessionTime> departing_since;
  std::uint64_t incarnation = 0;
  std::uint64_t interruptions = 0;  // saturating
  std::uint64_t unverifications = 0;
  std::optional<PendingDoorRequest> pending_door_request;
  std::optional<PendingDoorChallenge> pending_door_challenge;

  bool door_ready() const { return description_verified && ctl_open && !link_gone && !incompatible; }
  bool healthy() const { return !link_gone && link_state == 1 && ctl_open; }
};

}  // namespace qev::engine
