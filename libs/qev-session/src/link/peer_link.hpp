#pragma once
// The record of one peer link and its operations. Only the link's worker
// task touches it.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link_shared.hpp"
#include "qev/session/link_quality.hpp"
#include "qev/log/log.hpp"
#include "qev/session/negotiation.hpp"
#include "qev/session/rtc_link_hooks.hpp"

namespace qev::session::impl {

inline constexpr std::string_view kPeersTarget = "qev_engine::peers";
inline constexpr Nanos kStatsInterval = 2 * kSecond;

struct ConnectionBundle {
  std::deque<rtc::RtcPeerEvent> pending;
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<EpochSignal> epoch;
  std::shared_ptr<std::atomic<bool>> control_closed;
  bool closed_reported = false;

  ConnectionBundle(std::shared_ptr<EventQueue> q, std::shared_ptr<EpochSignal> e,
                   std::shared_ptr<std::atomic<bool>> c)
      : queue(std::move(q)), epoch(std::move(e)), control_closed(std::move(c)) {}
  ConnectionBundle(const ConnectionBundle&) = delete;
  ConnectionBundle& operator=(const ConnectionBundle&) = delete;
  // Releasing a bundle revokes its epoch and closes its control path.
  ~ConnectionBundle() {
    epoch->revoke();
    control_closed->store(true);
  }
};

struct PermanentLayout {
  rtc::TransceiverHandle audio = 0;
  rtc::TransceiverHandle camera = 0;
  rtc::TransceiverHandle screen = 0;
};

struct Input {
  enum class Kind { Command, CommandsClosed, Rtc, RtcClosed, OutboxWake, Deadline };
  Kind kind;
  std::optional<PeerCommand> command;
  std::optional<rtc::RtcPeerEvent> event;
};

class PeerLink {
 public:
  PeerLink(std::shared_ptr<const LinkContext> context, std::string peer_id, std::uint64_t link_number,
           ReportSink reports, std::shared_ptr<LinkShared> shared);

  boost::asio::awaitable<void> run();

  // Reports (link task).
  void report(PeerLinkEvent::Value event);
  SessionTime now() const { return ctx->clock->now(); }

  // Bounds one stack operation by the operation time-out; nothing on time-out.
  template <class T>
  boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Operands are named: g++ 12 may destroy temporaries of a co_await twice.
    auto sleep = ctx->clock->sleep_until(after(now(), ctx->operation_timeout));
    auto either = std::move(op) || std::move(sleep);
    auto result = co_await std::move(either);
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
  }

  // Task loop (link_run.cpp).
  boost::asio::awaitable<Input> next_input();
  std::optional<SessionTime> next_deadline() const;
  boost::asio::awaitable<void> on_event(rtc::RtcPeerEvent event);
  boost::asio::awaitable<void> on_ice_state(rtc::IceConnectionState state);
  void on_rtc_closed();
  boost::asio::awaitable<void> on_deadline();
  boost::asio::awaitable<void> poll_stats(SessionTime now);
  // The session's source, else the connection's own statistics.
  StatsSource& stats_source() const {
    static RtcStatsSource own;
    return ctx->stats ? *ctx->stats : own;
  }

  // Executor (link_execute.cpp).
  boost::asio::awaitable<void> execute(PeerActions actions);
  boost::asio::awaitable<PeerActions> step(PeerAction action, SessionTime now);
  boost::asio::awaitable<PeerActions> apply_verified_remote(bool is_answer);
  boost::asio::awaitable<PeerActions> check_media(std::uint64_t generation);
  boost::asio::awaitable<void> until_epoch_ends(const AudioEpoch& epoch);
  bool connection_is_dead() const;

  // Commands (link_commands.cpp); true when the command ends the task.
  boost::asio::awaitable<bool> on_command(PeerCommand command);

  // Connection (link_peer.cpp).
  void create_peer();
  void teardown();
  PeerActions rebuild_once(SessionTime now);
  // A restart rung or the relay stage: a new connection, as the stack cannot
  // restart ICE in place; the ladder's single rebuild stays unused.
  PeerActions restart_by_rebuild(SessionTime now);
  // The ladder's steps as actions; a restart rung rebuilds at once, since an
  // offer still out belongs to the connection being replaced.
  PeerActions apply_recovery(const std::vector<RecoveryStep>& steps, SessionTime now);
  void rebuild();
  // Tearing a connection down and making one block the link, and on a loaded
  // machine take seconds: the ladder's deadline moves by the time they took
  // since `begun`, so every new connection gets its rung's whole spacing to
  // come up. Counted against it, each rung found its connection still in the
  // making and replaced it, the rebuilds loading the machine further, until
  // the ladder gave up on a link that was never given its time.
  void spare_build_time(SessionTime begun);
  void attach_remote_media(rtc::RtcPeer& p, std::uint8_t kind, rtc::TransceiverHandle transceiver);
  void reduce_camera_sender(rtc::RtcPeer& p);

  // Outbound signals (link_signals.cpp).
  void on_local_candidate(rtc::RtcIceCandidate candidate);
  void send_local_candidate(const rtc::RtcIceCandidate& candidate);
  void on_remote_verified();
  void report_remote_verified(const RemoteDescriptionRecord& record);
  void send_description(proto::DescriptionKind kind, const std::string& sdp);
  PeerActions add_relay_stage();
  void drop_covered_negotiation_requests();
  // A remote offer with new ICE credentials while our connection lives: the
  // peer rebuilt its connection, and ours follows.
  PeerActions follow_remote_rebuild(const RemoteDescriptionRecord& record);

  // Channels (link_channels.cpp).
  void on_channel_state(rtc::ChannelKind kind, rtc::DataChannelState state);
  bool encode_ctl(const proto::CtlMessage& message);
  void send_identity_binding();
  void flush_control_input();

  Negotiation negotiation;
  std::optional<InputStream> dropped_input_reported;
  std::optional<SessionTime> relay_stage_deadline;
  QualityBaseline quality_baseline;
  std::uint8_t quality = kQualityUnknown;
  std::optional<SessionTime> stats_deadline;
  std::string peer_id;
  std::deque<rtc::RtcIceCandidate> held_candidates;
  std::unique_ptr<ConnectionBundle> bundle;
  std::optional<RemoteDescriptionRecord> remote_description;
  std::optional<std::string> pending_description;
  std::optional<PermanentLayout> layout;
  std::shared_ptr<const LinkContext> ctx;
  ReportSink reports;
  std::shared_ptr<LinkShared> shared;
  std::uint64_t link_number = 0;
  std::shared_ptr<rtc::RtcPeer> peer;
  std::uint32_t incarnation = 0;
  bool remote_verified = false;
  // The session forgets a peer's verification when it hears of a rebuild, and
  // a description it verified before then may still reach the new
  // connection: the first one applied says so again.
  bool verification_owed = false;
  bool ctl_open = false;
  bool file_open = false;
  bool control_open = false;
  bool binding_sent = false;
  bool ctl_opened_before = false;
  bool relay_stage_added = false;
  // ICE came up on this connection before its Ctl channel opened; the ladder
  // hears of it once the channel opens.
  bool ice_up_held = false;
  bool handshake_grace_given = false;

  std::minstd_rand rng{std::random_device{}()};
};

inline constexpr std::uint64_t kHeldCandidateBound = 128;

// "host", "srflx", "prflx", "relay" or "unknown", from the line's "typ" token.
std::string_view candidate_type_name(std::string_view candidate_line);

}  // namespace qev::session::impl
