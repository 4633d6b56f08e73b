#pragma once
// One peer link per remote participant: a worker task that owns the link's
// peer connection with its channels and timers, and the handle the session
// keeps to post commands. Reports go back through the session's report sink.
//
// The library holds the time-driven rules a session applies to its peer connections (negotiation,
// the recovery ladder, roster, chat, ICE servers, recording consent, share and remote-control
// rules), these peer links (each with its timers, action executor, session commands, outbound
// signals, relay stage, data channels, control-input outbox and file window), and the screen media,
// annotation output and share and control glue over a module context.
//
// A link counts as up only once its Ctl channel opens, not when ICE connects: ICE can come up under
// a DTLS or SCTP handshake that never finishes, and `webrtcbin` never reports that. Such a
// handshake gets 12 s, once per connection; after that the recovery ladder keeps climbing and the
// link ends in `IceFailed` instead of hanging. The side that gives up tells the other nothing and
// keeps its connection; the other reaches the same end through its own ladder. `webrtcbin` cannot
// restart ICE in place either, so the ladder's restart rung and the relay stage replace the peer
// connection (the polite side follows the rebuilt offer).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qev/session/link_context.hpp"
#include "qev/session/link_messages.hpp"

namespace qev::session {

namespace impl {
struct LinkShared;
}

// Remote-control input waiting for the Control channel.
struct ControlInputItem {
  Bytes frame;
  std::uint32_t share_id = 0;
  std::uint64_t generation = 0;
  std::uint8_t kind = 0;
};

struct InputStream {
  std::uint64_t generation = 0;
  std::uint32_t share_id = 0;
  bool operator==(const InputStream&) const = default;
};

inline constexpr std::uint64_t kControlOutboxLimit = 8192;
inline constexpr std::uint64_t kControlLowWater = 2048;
inline constexpr std::uint64_t kFileWindow = 1'048'576;
inline constexpr std::uint64_t kChannelPayloadLimit = 262'144;
inline constexpr std::uint64_t kInboxBudget = 4'194'304;

// The mutex is the caller's business: the handle and the worker lock it.
struct ControlInputOutbox {
  std::mutex mu;
  std::optional<InputStream> blocked;
  std::deque<ControlInputItem> queue;
  std::uint64_t bytes = 0;

  // Queues or coalesces one frame; false when the stream is (now) refused. A
  // pointer move or drag that does not fit is dropped, and true answered.
  bool offer_locked(ControlInputItem item);
  // Removes every item of `stream`, recounts and blocks it.
  void block_locked(InputStream stream);
  // Empties the queue; the distinct streams it held in first-seen order, the
  // last of which becomes blocked.
  std::vector<InputStream> drain_locked();
};

using ReportSink = std::function<void(PeerLinkReport)>;

class PeerLinkHandle {
 public:
  ~PeerLinkHandle();  // closes the command queue, which ends the worker
  PeerLinkHandle(const PeerLinkHandle&) = delete;
  PeerLinkHandle& operator=(const PeerLinkHandle&) = delete;

  // Never waits; a command for an ended worker is released.
  void post(PeerCommand command);
  // Queues remote-control input for the Control channel; false when refused.
  bool queue_control_input(Bytes frame, std::uint64_t generation, std::uint32_t share_id, std::uint8_t kind);
  // Nothing when the frame was admitted, else the frame given back.
  std::optional<Bytes> send_file_frame(Bytes frame);

  std::shared_ptr<rtc::RtcPeer> peer() const;
  std::uint64_t link_number() const { return link_number_; }
  bool closed() const;

 private:
  friend std::unique_ptr<PeerLinkHandle> spawn_peer_link(boost::asio::any_io_executor, std::shared_ptr<const LinkContext>,
                                                         std::string, std::uint64_t, ReportSink);
  PeerLinkHandle(std::shared_ptr<impl::LinkShared> shared, std::uint64_t link_number)
      : shared_(std::move(shared)), link_number_(link_number) {}
  std::shared_ptr<impl::LinkShared> shared_;
  std::uint64_t link_number_;
};

// Builds the link record and starts its worker on a strand of `executor`.
std::unique_ptr<PeerLinkHandle> spawn_peer_link(boost::asio::any_io_executor executor,
                                                std::shared_ptr<const LinkContext> context, std::string peer_id,
                                                std::uint64_t link_number, ReportSink reports);

}  // namespace qev::session
