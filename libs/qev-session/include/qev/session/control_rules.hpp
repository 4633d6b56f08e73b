#pragma once
// Remote control of a shared screen, both ends for the local participant: as
// sharer (an incoming request, a granted controller) and as viewer (an
// outgoing request, an active control of somebody else's share). Pure: each
// operation returns what the share module must send.
//
// The current share handed in is the share rules' current share, or none
// while that share is paused.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/ctl.hpp"
#include "qev/proto/input.hpp"
#include "qev/proto/uuid.hpp"
#include "qev/session/session_time.hpp"
#include "qev/session/share_rules.hpp"

namespace qev::session {

inline constexpr Nanos kControlRequestLifetime = 30 * kSecond;
inline constexpr Nanos kControlLifetime = 120 * kSecond;
inline constexpr std::size_t kControlRequestIdLimit = 512;

enum class GrantPhase : std::uint8_t { Granted = 0, Receiving = 1 };

struct ControlGrant {
  GrantPhase phase = GrantPhase::Granted;
  std::uint64_t last_sequence = 0;  // meaningful while Receiving
  std::string controller;
  std::string sharer;  // the own id
  std::uint32_t share_id = 0;
  proto::Uuid request_id;
  std::uint64_t generation = 0;
  SessionTime deadline = 0;
};

struct IncomingControlRequest {
  std::string requester;
  std::string sharer;  // the own id
  std::uint32_t share_id = 0;
  proto::Uuid request_id;
  SessionTime deadline = 0;
};

struct OutgoingControlRequest {
  std::string sharer;
  std::uint32_t share_id = 0;
  proto::Uuid request_id;
  SessionTime deadline = 0;
};

struct ActiveControl {
  std::string sharer;
  std::uint32_t share_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t next_sequence = 1;
  SessionTime deadline = 0;
};

struct ControlSnapshot {
  struct Request {
    std::string peer;
    proto::Uuid request_id;
    bool operator==(const Request&) const = default;
  };
  bool engaged = false;
  std::uint64_t generation = 0;  // meaningful when engaged
  std::optional<Request> incoming;  // requester
  std::optional<Request> outgoing;  // sharer
  std::optional<std::string> controller;
  std::optional<std::string> controlling;
  bool operator==(const ControlSnapshot&) const = default;
};

// A control message for one peer.
struct ControlSend {
  std::string peer;
  proto::CtlMessage message;
  bool operator==(const ControlSend&) const = default;
};

struct ControlInputSend {
  std::string sharer;
  proto::ControlInputFrame frame;
  bool operator==(const ControlInputSend&) const = default;
};

using CurrentShare = std::optional<ShareKey>;

class ControlRules {
 public:
  std::optional<ControlGrant> grant;
  std::optional<IncomingControlRequest> incoming;
  std::optional<OutgoingControlRequest> outgoing;
  std::optional<ActiveControl> controlling;
  std::vector<proto::Uuid> used_request_ids;
  std::map<std::string, std::vector<proto::Uuid>, std::less<>> seen_request_ids;
  std::uint64_t generation_counter = 0;

  // Viewer side.
  std::optional<ControlSend> request_control(SessionTime now, std::string_view own_id,
                                             const ShareKey& target, const proto::Uuid& request_id);
  bool on_control_granted(SessionTime now, std::string_view own_id, const CurrentShare& current,
                          std::string_view sender, const proto::Uuid& request_id,
                          std::uint64_t generation, std::uint32_t share_id);
  bool on_control_denied(SessionTime now, std::string_view own_id, const CurrentShare& current,
                         std::string_view sender, std::uint32_t share_id,
                         const proto::Uuid& request_id);
  std::optional<ControlInputSend> send_input(SessionTime now, std::string_view own_id,
                                             const CurrentShare& current,
                                             const proto::ControlInput& input);

  // Sharer side.
  bool on_control_request(SessionTime now, std::string_view own_id, const CurrentShare& current,
                          std::string_view sender, std::uint32_t share_id,
                          const proto::Uuid& request_id);
  // "control.granted" for the requester.
  std::optional<proto::CtlMessage> grant_control(SessionTime now, std::string_view own_id,
                                                 const CurrentShare& current,
                                                 std::string_view requester,
                                                 const proto::Uuid& request_id);
  // "control.denied" for the requester.
  std::optional<proto::CtlMessage> deny_control(SessionTime now, std::string_view own_id,
                                                const CurrentShare& current,
                                                std::string_view requester,
                                                const proto::Uuid& request_id);
  // "control.revoked" for the sender when it cancelled a granted control.
  std::optional<proto::CtlMessage> on_control_cancel(std::string_view own_id,
                                                     const CurrentShare& current,
                                                     std::string_view sender,
                                                     std::uint32_t share_id,
                                                     const proto::Uuid& request_id);
  // True when the input is to be injected.
  bool accept_input_frame(SessionTime now, std::string_view own_id, const CurrentShare& current,
                          std::string_view sender, const proto::ControlInputFrame& frame);

  // Both sides.
  bool on_control_revoked(std::string_view own_id, const CurrentShare& current,
                          std::string_view sender, std::uint32_t share_id,
                          std::uint64_t generation);
  std::optional<ControlSend> release_control(std::string_view own_id, const CurrentShare& current);
  // Applied after every change of the current share.
  std::vector<ControlSend> reconcile(std::string_view own_id, const CurrentShare& current);
  void forget_peer(std::string_view peer);
  std::vector<ControlSend> on_tick(SessionTime now);
  std::optional<SessionTime> next_deadline() const;
  ControlSnapshot snapshot() const;

 private:
  // The incoming request, dropped first when its time has passed.
  const IncomingControlRequest* matching_incoming(SessionTime now, std::string_view own_id,
                                                  const CurrentShare& current,
                                                  std::string_view requester,
                                                  const proto::Uuid& request_id);
};

}  // namespace qev::session
