#pragma once
// A small signaling server for tests and local demos. It accepts a WebSocket
// dial at ".../room/<room>?participantId=..&displayName=..", keeps presence
// (at most five participants a room), relays envelopes to their addressee
// after checking that `from` is the sending connection's own participant,
// accepts a resume token, and sends the error texts the client classifies.
// It listens on loopback by default, in plain or with TLS.
//
// Rooms live in memory in one process, there is no authentication beyond the resume token, and
// nothing is kept for a participant that is not connected. The inbound limits below suit a loopback
// server: a real deployment would pick its own. `qev_signal_server_bench` loads 50 rooms of five.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tavro/support/result.hpp"

namespace qev::signal_server {

struct TlsIdentity {
  std::string certificate_chain_pem;  // leaf first
  std::string private_key_pem;
};

// What one connection may send, far above what a call needs (a five-person
// call sends a few hundred frames a second in all): a bucket of frames and one
// of bytes, each refilled at its rate up to its burst. Rates must be above 0.
// A connection over its bound is read no faster than the bound allows; one
// kept waiting for more than `flood_close_after` in all, without once being
// idle with both buckets full again, is closed (close code 1008, "rate limit
// exceeded"). Time the server itself was held up is never charged to a member.
struct InboundLimits {
  double frames_per_second = 500;
  double frame_burst = 100;
  double bytes_per_second = 1 << 20;
  double byte_burst = 4 << 20;
  std::chrono::milliseconds flood_close_after = std::chrono::seconds(2);
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<TlsIdentity> tls;
  std::size_t room_limit = 5;
  // Frames waiting for one connection. A frame that does not fit closes that
  // connection (close code 1008, "send queue full"): a peer that does not
  // read cannot grow the server.
  std::size_t send_queue_frames = 512;
  std::size_t send_queue_bytes = std::size_t{4} << 20;
  // Each sender's fair share of an addressee's queue is the queue's bounds
  // divided among the addressee's room-mates. A sender whose share is full
  // waits (it is not read meanwhile) while the addressee keeps reading; once
  // the addressee has taken nothing for `reader_stall`, the sender's frames
  // are queued past its share, up to the queue's bounds.
  std::chrono::milliseconds reader_stall = std::chrono::seconds(1);
  // How long a connection that is being closed (queue full, flooding) may
  // take to finish its write and say goodbye before it is dropped without a
  // close frame.
  std::chrono::milliseconds overflow_close_grace = std::chrono::seconds(5);
  InboundLimits inbound;
  // A connection from which nothing (not even a pong) came for this long is
  // dropped; the server pings a connection that fell silent for half of it.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Keeps every received text and resume token for the views below. For tests
  // only: what is kept grows with every frame.
  bool keep_test_views = false;
};

// How the server answers new connections; tests switch it to provoke the
// client's failure handling.
enum class Behaviour : std::uint8_t {
  Normal = 0,
  RefuseUpgrade = 1,       // answers the upgrade with an HTTP status
  NeverAnswer = 2,         // accepts TCP and then says nothing
  SilentAfterUpgrade = 3,  // upgrades, then never reads nor writes
};

enum class ServerError : std::uint8_t { Address = 0, Listen = 1, Tls = 2 };
std::string_view text(ServerError e);

namespace impl {
class ServerCore;
}

class SignalServer {
 public:
  static tavro::support::Result<std::unique_ptr<SignalServer>, ServerError> start(
      boost::asio::any_io_executor executor, ServerOptions options);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://..." with `host` in place of the address.
  std::string url(std::string_view host = {}) const;

  // Closes the listener and drops every connection (no close frames).
  void stop();

  void set_behaviour(Behaviour b, std::uint16_t refuse_status = 403);

  // Views for tests. Texts and tokens only with `keep_test_views`.
  std::vector<std::string> resume_tokens() const;  // of every upgrade, in order
  std::size_t upgrades() const;
  std::size_t pings() const;            // ping frames received from clients
  std::size_t send_queue_peak() const;  // the most bytes one connection's send queue held
  std::vector<std::string> members(std::string_view room) const;  // participant ids with a join
  std::vector<std::string> received(
      std::string_view participant_id) const;  // texts from that participant
  // Waits (at most `limit`) until `count` texts came from that participant; returns them all.
  std::vector<std::string> wait_received(
      std::string_view participant_id, std::size_t count,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Sends a raw text frame to a connected participant; false when not connected.
  bool send_raw(std::string_view room, std::string_view participant_id, std::string text);
  // Drops one participant's connection without a close frame.
  bool drop(std::string_view room, std::string_view participant_id);

  explicit SignalServer(std::shared_ptr<impl::ServerCore> core);

 private:
  std::shared_ptr<impl::ServerCore> core_;
};

}  // namespace qev::signal_server
