#pragma once
// The seam between the session and the peer links: what the session posts to
// the worker of one remote participant, what the workers report back, and the
// session's record of each remote participant. The links implement `PeerLink`.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/crypto/door.hpp"
#include "qev/engine/clock.hpp"
#include "qev/engine/events.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/rtc/error.hpp"
#include "qev/session/link_messages.hpp"
#include "qev/session/rate_window.hpp"
#include "qev/session/session_time.hpp"
#include "qev/signal/queue.hpp"

namespace qev::rtc {
class RtcPeer;
}  // namespace qev::rtc

namespace qev::engine {

using ChannelKind = rtc::ChannelKind;

namespace peer_cmd {
struct SendControlMessage { proto::CtlMessage message; };
struct SendResync {};
struct ResyncCameraSender {};
struct ClosePeerLink {};
// Asks the worker to open the remote-input channel on the connection of `epoch`.
struct OpenControlChannel { std::uint32_t epoch = 0; };
struct Renegotiate {};
// Any other command of the link itself (descriptions, candidates, data frames).
struct Link { session::PeerCommand command; };
}  // namespace peer_cmd
using PeerCommand = std::variant<peer_cmd::SendControlMessage, peer_cmd::SendResync,
                                 peer_cmd::ResyncCameraSender, peer_cmd::ClosePeerLink,
                                 peer_cmd::OpenControlChannel, peer_cmd::Renegotiate, peer_cmd::Link>;

// Wraps one of the link's own commands for posting.
template <class C>
peer_cmd::Link link_command(C command) {
  return peer_cmd::Link{session::PeerCommand{std::move(command)}};
}

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues one command for the worker; never blocks; dropped once the worker ended.
  virtual void post(PeerCommand command) = 0;
  virtual std::uint64_t incarnation() const = 0;
  // For the feature modules: the link's connection, remote input queued
  // without waiting (false when refused) and file frames (given back when not taken).
  virtual std::shared_ptr<rtc::RtcPeer> connection() const { return nullptr; }
  virtual bool queue_control_input(std::vector<std::uint8_t>, std::uint64_t, std::uint32_t, std::uint8_t) {
    return false;
  }
  virtual std::optional<std::vector<std::uint8_t>> send_file_frame(std::vector<std::uint8_t> frame) { return frame; }
  // The peer's received audio while its connection is connected; compared by identity.
  virtual std::optional<MediaHandle> remote_audio() const { return std::nullopt; }
};

// Why a peer was refused or ended. Codes 0 to 2 concern its identity and
// signatures, 3 to 6 the connection and the protocol.
enum class PeerFault : std::uint8_t {
  SdpUnsigned = 0,
  SdpSignatureInvalid = 1,
  IdentityChanged = 2,
  IceFailed = 3,
  IncompatibleVersion = 4,
  NegotiationFailed = 5,
  ProtocolViolation = 6,
  // A key is pinned for 64 participants who are all still present: no room
  // for a newcomer's key. Not a signature failure.
  IdentityPinsFull = 7,
};
inline constexpr std::uint8_t kNoFault = 255;
// The user text of a fault code; any unknown code reads as a failed negotiation.
std::string_view text(PeerFault fault);
std::string_view fault_text(std::uint8_t code);

// Shared with the worker: set (true) once the session stopped the peer's
// remote input; the worker then closes its Control channel.
using ControlGate = std::shared_ptr<std::atomic<bool>>;

// The reports of a peer worker, one kind each; the index is the kind number.
namespace peer_ev {
struct LinkState { std::uint8_t state = 0; };  // 1 established, 3 failed, others intermediate
struct ChannelState { ChannelKind kind = ChannelKind::Ctl; bool open = false; };
struct Message {
  std::vector<std::uint8_t> bytes;
  bool binary = false;
  ChannelKind kind = ChannelKind::Ctl;
  ControlGate gate;  // absent without a connection
};
struct BufferedLow { ChannelKind kind = ChannelKind::Ctl; };
struct FileProgress {
  std::array<std::uint8_t, 16> transfer{};
  std::uint64_t amount = 0;
  std::uint8_t status = 0;
};
// Remote input of a share stream that the worker could not deliver.
struct ShareReport { std::uint64_t generation = 0; std::uint32_t share_id = 0; };
struct Fault { std::uint8_t code = 0; };
struct Reset {};
struct Verified { std::string key; };  // the peer's public key text
struct SelectedPath { std::uint8_t path = 0; };  // 1 over a relay
struct MediaRefresh {};
struct RemoteMedia { MediaHandle media; std::uint8_t command = 0; };
struct Quality { std::uint8_t level = 255; };
struct Closed {};
}  // namespace peer_ev
using PeerEventKind =
    std::variant<peer_ev::LinkState, peer_ev::ChannelState, peer_ev::Message, peer_ev::BufferedLow,
                 peer_ev::FileProgress, peer_ev::ShareReport, peer_ev::Fault, peer_ev::Reset, peer_ev::Verified,
                 peer_ev::SelectedPath, peer_ev::MediaRefresh, peer_ev::RemoteMedia, peer_ev::Quality,
                 peer_ev::Closed>;

// What a peer worker reports; the session reads it on its own task.
struct PeerEvent {
  std::string peer;
  std::uint64_t incarnation = 0;  // of the entry the worker was started for
  std::uint32_t epoch = 0;        // rises when the worker replaces its connection
  PeerEventKind kind;
};

// A link worker's report as a session event; nothing for a report the session has no use for.
std::optional<PeerEvent> peer_event_of(session::PeerLinkReport report);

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

// A peer's verified contact card.
struct ContactCardRecord {
  std::string key;
  std::string code;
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
  bool ctl_closed = false;  // its Ctl channel was open and has closed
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
  // Peer events, data channels and control messages.
  std::uint32_t epoch = 0;  // highest seen from the worker
  std::optional<std::uint32_t> verified_epoch;
  ControlGate channel;  // the gate that came with the latest message
  bool ptr_open = false;
  bool file_open = false;
  bool control_open = false;
  std::optional<proto::Caps> hello;
  std::optional<std::string> bound_key;
  std::optional<ContactCardRecord> contact_card;
  // Ctl, Ptr and Control limits while the roster no longer lists the peer.
  std::array<session::RateWindow, 3> windows{session::RateWindow(session::kSecond, 30),
                                             session::RateWindow(session::kSecond, 150),
                                             session::RateWindow(session::kSecond, 120)};

  bool ready() const { return healthy() && description_verified && !incompatible && hello.has_value(); }
  bool door_ready() const { return description_verified && ctl_open && !link_gone && !incompatible; }
  // Up: the link has not ended and is established.
  bool up() const { return !link_gone && link_state == 1; }
  bool healthy() const { return up() && ctl_open; }
};

}  // namespace qev::engine
