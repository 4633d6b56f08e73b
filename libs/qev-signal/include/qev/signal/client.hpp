#pragma once
// The signaling client: one WebSocket connection of one participant of one room
// to the signaling server. `SignalingClient::make` checks the address and the
// participant and prepares the configuration; `SignalingClient::start` spawns
// the driver task and returns the shared handle with the receiving end of its
// event queue. The driver alone owns the connection; the handle's operations
// only queue commands and never wait for it. TLS trusts only the built-in
// roots (Debian 12's Mozilla list) and the configured extra anchors, never
// the system store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qev/proto/envelope.hpp"
#include "qev/signal/queue.hpp"
#include "qev/signal/types.hpp"
#include "tavro/support/result.hpp"

namespace qev::signal {

using tavro::support::Result;

struct SignalingPolicy {
  double time_scale = 1.0;  // multiplies every duration below and the leave linger
  Duration ping_interval = std::chrono::seconds(20);
  Duration idle_timeout = std::chrono::seconds(40);
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration redial_gap = std::chrono::seconds(1);
  Duration overflow_report_delay = std::chrono::milliseconds(250);

  // `d` times `time_scale`, rounded to whole nanoseconds (saturating).
  Duration scaled(Duration d) const;
};

// A parsed wss:// (or local ws://) address: no user information, query or fragment.
struct ServerUrl {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // lower-case name, dotted IPv4, or IPv6 without brackets
  enum class HostKind : std::uint8_t { Name = 0, Ipv4 = 1, Ipv6 = 2 } host_kind = HostKind::Name;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                   // percent-encoded, begins with "/"

  std::uint16_t effective_port() const;
  bool secure() const { return scheme == "wss"; }
  std::string serialize() const;
};

// A header value never printed by diagnostics.
class SensitiveText {
 public:
  SensitiveText() = default;
  explicit SensitiveText(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }

 private:
  std::string value_;
};

struct SignalingConfig {
  std::optional<std::uint64_t> jitter_seed;
  ServerUrl server_url;
  std::string room;
  proto::Participant participant;
  std::string join_frame;
  SignalingPolicy policy;
  SensitiveText resume_token;
  std::uint32_t max_attempts = 8;
  // Extra TLS trust anchors (PEM certificates) on top of the built-in roots.
  // Only code can set this: there is no setting or environment variable for it.
  std::vector<std::string> extra_trust_anchors_pem;
};

namespace impl {
struct ClientShared;
}

class SignalingClient;
using SignalingClientPtr = std::shared_ptr<SignalingClient>;

struct StartedClient {
  SignalingClientPtr client;
  QueueReceiver<SignalingEvent> events;
};

class SignalingClient {
 public:
  // Checks the address and participant, builds the join frame, draws the resume token.
  static Result<SignalingConfig, SignalingError> make(std::string_view server_address,
                                                      std::string_view room,
                                                      const proto::Participant& participant);
  // Spawns the driver task on `executor` (its own strand) and returns at once.
  static StartedClient start(SignalingConfig config, boost::asio::any_io_executor executor);

  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  const std::string& room() const;
  const std::string& participant_id() const;

  // Queues the envelope in the outbox, which keeps it across reconnects (all
  // but reactions, door frames and the leave) until the server took it. That
  // is not delivery: the server relays a frame only to an addressee that is
  // connected when the frame arrives, and drops it without notice otherwise.
  // Frames queued while the server was down therefore reach only those who
  // are back before this client; callers recover lost frames by their own
  // rules (renegotiation, the next presence), never by waiting for them.
  Result<void, SignalingError> send(const proto::Envelope& envelope);
  Result<void, SignalingError> set_participant(const proto::Participant& participant);
  void retry();
  void network_changed();
  void leave();
  // Completes when the published state is Closed or the driver has ended.
  boost::asio::awaitable<void> wait_closed();

  // The published values.
  ConnectionState state() const;
  std::uint64_t socket_id() const;
  WatchReceiver<std::uint8_t> state_receiver() const;

  explicit SignalingClient(std::unique_ptr<impl::ClientShared> shared);

 private:
  std::unique_ptr<impl::ClientShared> shared_;
};

}  // namespace qev::signal
