#pragma once
// The recording consent round of a session: a recording may run only while
// every participant consented. The initiator asks every peer over its control
// channel and announces the round's state; every other session answers once
// and follows what its initiator announces. The session calls one member per
// command, control message, roster change and tick; the round posts control
// messages through `ConsentPeers` and leaves events for the session to report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/engine/events.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/session/recording_consent.hpp"

namespace qev::engine {

// What the round needs to know of one peer.
struct ConsentPeer {
  // Link established, control channel open, description verified, not
  // incompatible and a hello that announces consent rounds.
  bool ready = false;
  bool hello_known = false;
  bool hello_supports = false;  // the hello announces consent rounds
  bool door_ready = false;      // door-ready with its link established
  bool gone = false;            // its link has ended or was given up
};

class ConsentPeers {
 public:
  virtual ~ConsentPeers() = default;
  // The participant ids of the peer entries, in id order.
  virtual std::vector<std::string> ids() const = 0;
  // Nothing when the participant has no peer entry.
  virtual std::optional<ConsentPeer> peer(std::string_view id) const = 0;
  virtual void post(std::string_view id, proto::CtlBody message) = 0;
};

using session::SessionTime;

class RecordingRound {
 public:
  RecordingRound(std::string own_id, bool own_supports)
      : own_id_(std::move(own_id)), own_supports_(own_supports) {}

  // The three commands. `round_id` is the freshly drawn id (nothing when the
  // random source failed); `candidates` are the participants to ask: the
  // announced ones and the peers with a working link (the session's
  // consenter candidates).
  void start(SessionTime now, const std::vector<std::string>& candidates,
             std::optional<proto::Uuid> round_id, ConsentPeers& peers);
  void respond(SessionTime now, const proto::Uuid& round, bool accept, ConsentPeers& peers);
  void stop(const proto::Uuid& round, ConsentPeers& peers);

  // The three control messages from peer `from`.
  void on_request(SessionTime now, std::string_view from, const proto::Uuid& round,
                  ConsentPeers& peers);
  void on_consent(SessionTime now, std::string_view from, const proto::RecordingConsent& m,
                  ConsentPeers& peers);
  void on_state(SessionTime now, std::string_view from, const proto::RecordingState& m,
                ConsentPeers& peers);

  // Roster and peer changes.
  void participant_joined(SessionTime now, std::string_view id, ConsentPeers& peers);
  void participant_left(SessionTime now, std::string_view id, ConsentPeers& peers);
  // A peer that may have become ready: asked now when an own round awaits it,
  // and its held request taken up when it asked before it was ready.
  void peer_ready(SessionTime now, std::string_view id, ConsentPeers& peers);
  void initiator_left(std::string_view id, bool notify, ConsentPeers& peers);
  void abort(RecordingNoticeReason reason, ConsentPeers& peers);
  bool is_initiator(std::string_view id, const ConsentPeers& peers) const;

  void tick(SessionTime now, ConsentPeers& peers);
  // Leaving the call ends an open round; the session's end forgets the initiator.
  void leave(ConsentPeers& peers);
  void end(ConsentPeers& peers);

  std::optional<SessionTime> next_deadline() const {
    return record_.active ? record_.deadline : std::nullopt;
  }
  std::uint8_t phase() const { return static_cast<std::uint8_t>(record_.state); }
  const session::RecordingConsent& record() const { return record_; }
  const std::optional<std::string>& initiator() const { return initiator_; }

  // What the session reports: events in order, and whether the view changed.
  std::vector<SessionEvent> take_events() { return std::exchange(events_, {}); }
  bool take_dirty() { return std::exchange(dirty_, false); }

 private:
  bool open() const { return record_.active && phase() >= 4; }
  bool ready(std::string_view id, const ConsentPeers& peers) const;
  // Ready now or maybe later: its link has not ended and its hello does not
  // lack consent rounds (a participant without an entry yet is on the way).
  bool may_become_ready(std::string_view id, const ConsentPeers& peers) const;
  void expire(SessionTime now, ConsentPeers& peers);
  void end_round(std::optional<RecordingNoticeReason> notice, ConsentPeers& peers);
  void publish(std::uint8_t phase, bool to_peers, ConsentPeers& peers);
  void send_state(std::string_view id, ConsentPeers& peers);
  void notice(RecordingNoticeReason r) { events_.push_back(ev::RecordingNotice{r}); }

  const std::string own_id_;
  const bool own_supports_;
  session::RecordingConsent record_;
  std::optional<std::string> initiator_;
  std::map<std::string, proto::Uuid, std::less<>> asked_;  // only ids with a peer entry
  // A request that arrived before its sender was ready for consent (its
  // hello or link still on the way): the latest one per peer entry, taken up
  // once the sender is ready, dropped when the sender leaves or the answer
  // time has passed.
  struct HeldRequest {
    proto::Uuid round;
    SessionTime at = 0;
  };
  std::map<std::string, HeldRequest, std::less<>> held_;
  std::vector<SessionEvent> events_;
  bool dirty_ = false;
};

}  // namespace qev::engine
