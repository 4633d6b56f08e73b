#pragma once
// The state behind one PeerConnection. GStreamer's signal handlers hold weak
// references to it and hand every event to the runtime's signaling thread;
// the observer box is touched only there.
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_channel/receive_gate.hpp"
#include "data_channel/sctp_abort.hpp"
#include "gst/webrtc_gst.hpp"
#include "media/codec_table.hpp"
#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/observers.hpp"
#include "rtc_bridge/records.hpp"
#include "rtp/sender_clocks.hpp"
#include "rtp/ssrc_guard.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge {
class RtcRuntime;
class MediaStreamTrack;
}  // namespace rtc_bridge

namespace rtc_bridge::impl {

// The tag of the connection's log lines, from its core and its public object alike.
inline constexpr std::string_view kPeerConnectionTag = "src/peer_connection.cpp";

class TrackCore;
struct ChannelCore;
struct FactoryCore;
struct SendBranch;
struct ReceiveBranch;
struct PcCore;
class RateAdapter;

// Channels the remote side may have open at once: a call uses four.
inline constexpr std::size_t kMaxRemoteChannels = 8;
// Streams the stack's SCTP association opens each way: a channel on a
// higher id cannot send, and that failed send ends the association.
inline constexpr std::int32_t kSctpStreams = 1024;
// Channels of ours at once: the stack gives ours every other id, lowest free first.
inline constexpr std::size_t kMaxOwnChannels = kSctpStreams / 2;
// Channels the remote began to open that the connection follows until the
// stack announces them or the remote resets their streams.
inline constexpr std::size_t kMaxUnannouncedChannels = 256;
// A channel the stack holds closing this long, after our side's stream was
// reset, waits for good: the remote answers a reset within its round trip,
// and retransmits of the request come within seconds.
inline constexpr std::chrono::seconds kStuckClosing{10};
// How often the connection looks for such channels.
inline constexpr unsigned kStuckCheckMs = 1000;
// Marks a channel object the connection released before the stack announced it.
inline constexpr const char* kRetiredChannel = "qev-retired";

// Requests of one connection that may wait for their report at once.
inline constexpr int kMaxPendingRequests = 64;

// One transceiver of the stack and what the bridge keeps beside it.
struct TransceiverState {
  explicit TransceiverState(GstWebRTCRTPTransceiver* t, MediaType kind);
  ~TransceiverState();

  GstWebRTCRTPTransceiver* gst = nullptr;  // one reference
  GstPad* sink_pad = nullptr;              // request pad for sending, when we made one
  const MediaType kind;

  // Every field below changes only on the connection's thread, under `mu`;
  // other threads (decode and media threads, the application's getters) read
  // them under `mu`. A leaf: nothing is called under it.
  std::mutex mu;
  // What the backend asked for; the stack always negotiates send-and-receive
  // and the bridge gates media by this direction.
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  bool stopped = false;
  std::shared_ptr<MediaStreamTrack> sender_track;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> encodings;
  // Kept for the caller only: no adaptation here acts on it.
  bool has_degradation_preference = false;
  std::uint32_t degradation_preference = 0;
  std::string last_transaction_id;
  std::uint64_t transaction_counter = 0;
  std::vector<RtpCodecCapability> codec_preferences;
  std::vector<std::string> remote_stream_ids;
  bool remote_sends = false;
  // The m-line of a remote offer this transceiver was made for, until the answer names it.
  int pending_mline = -1;
  // The media id our next offer gives it, until the stack names it.
  std::string planned_mid;
  // Once a remote offer named this m-line: its payload number per codec, kept
  // for every later description, and its media-id extension id (0: none).
  bool remote_mapped = false;
  std::vector<std::pair<const CodecEntry*, int>> remote_payload_types;
  int mid_extension_id = kMidExtensionId;
  int twcc_extension_id = kTwccExtensionId;
  bool track_reported = false;
  bool has_sent = false;
  // The sender's source, kept over rebuilds of its branch (see send_media.cpp).
  std::uint32_t send_ssrc = 0;
  std::uint32_t send_timestamp_offset = 0;
  std::shared_ptr<TrackCore> receiver_track;
  std::shared_ptr<SendBranch> send_branch;
  std::shared_ptr<ReceiveBranch> receive_branch;

  std::string mid() const;
  // The direction both current descriptions agreed on, or nullopt before the
  // transceiver was part of a completed negotiation.
  std::optional<RtpTransceiverDirection> negotiated(const PcCore& pc) const;
  // The same with both current descriptions read once by the caller.
  std::optional<RtpTransceiverDirection> negotiated(const GstSDPMessage* local,
                                                    const GstSDPMessage* remote) const;
};

// The descriptions the stack holds, kept as they were applied: reading the
// stack's is a full copy each time, and a description's follow-up work needs
// them several times. The connection's thread only.
struct HeldDescriptions {
  using Ptr = std::shared_ptr<const GstWebRTCSessionDescription>;
  Ptr pending_local, pending_remote, current_local, current_remote;
  // After `applied` was applied on one side and the stack answered `state`.
  void applied(const Ptr& applied, bool remote, GstWebRTCSignalingState state);
};

// Threads and locks of a connection. Its own thread is the runtime's
// signaling thread: every webrtcbin call, every change to transceivers, send
// and receive branches and data channels, stream resolution, decoder
// building, statistics and every observer call run there. Public operations
// from other threads post and wait with a deadline (run_on_owner) or, when
// they report through a completion, post without waiting (post_to_owner);
// GStreamer's threads only post (asserted). Two things stay on the stack's
// threads because the stack needs them at once: a new remote stream's tap is
// linked in pad-added (an unlinked pad fails the whole bundle), and a new
// remote channel's handlers are connected in on-data-channel (no message is
// lost). The locks that remain guard what those threads read; each is a leaf,
// held briefly, and calls nothing outside the bridge (no observer, no sink):
//   PcCore::mu, TransceiverState::mu, ReceiveBranch::resolve_mu,
//   ReceiveGate::mu_, SctpBacklog::mu_, SctpAbort::mu_, ChannelCore::sent_mu,
//   ChannelCore::handlers_mu, SendBranch::push_mu, BranchStats::audio_mu.
// One is not a leaf: SendBranch::detach_mu is held while the branch's sink
// calls in flight end (SinkCalls::mu, then the call's own push_mu), and no
// sink call ever takes it.
// What only the connection's thread touches carries no lock; its entry
// points call assert_owner().
struct PcCore {
  PcCore(std::shared_ptr<RtcRuntime> runtime, std::shared_ptr<FactoryCore> factory,
         std::unique_ptr<PeerConnectionObserver> observer);
  ~PcCore();

  std::shared_ptr<RtcRuntime> runtime;
  std::shared_ptr<FactoryCore> factory;
  LoopThread* signaling = nullptr;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  guint bus_watch = 0;
  GSource* bus_source = nullptr;
  std::vector<gulong> handlers;

  std::shared_ptr<ReceiveGate> receive_gate = std::make_shared<ReceiveGate>();
  std::shared_ptr<SctpBacklog> sctp_backlog;  // made by start()
  std::shared_ptr<SctpAbort> sctp_abort = std::make_shared<SctpAbort>();
  std::shared_ptr<RateAdapter> rate;  // made by start(); its estimate sets the encoders' bitrates
  std::shared_ptr<SsrcGuard> ssrc_guard = std::make_shared<SsrcGuard>();
  std::shared_ptr<SenderClocks> sender_clocks = std::make_shared<SenderClocks>();
  std::atomic<bool> closed{false};
  std::atomic<bool> failure_reported{false};
  std::atomic<std::uint32_t> negotiation_event_id{0};
  // Requests taken and not yet reported (or dropped).
  std::shared_ptr<std::atomic<int>> pending_requests = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> pending_full_logged{false};
  std::atomic<std::uint64_t> remote_channels_begun{0};

  // The connection's thread only.
  std::unique_ptr<PeerConnectionObserver> observer;
  std::vector<std::shared_ptr<TransceiverState>> transceivers;
  // Descriptions apply one at a time; the next ones wait here.
  bool applying_description = false;
  std::deque<std::function<void()>> waiting_descriptions;
  HeldDescriptions held;
  // Every channel until it closed and released what the stack kept for it,
  // also after the application let go of it.
  std::vector<std::shared_ptr<ChannelCore>> channels;
  // Channels the remote opened past kMaxRemoteChannels, kept until their close completes.
  std::vector<std::shared_ptr<ChannelCore>> refused_channels;
  std::uint64_t refused_count = 0;
  // Channels the remote began to open and the stack has not announced yet (one
  // reference each), with their number in `remote_channels_begun`.
  std::vector<std::pair<GstWebRTCDataChannel*, std::uint64_t>> unannounced_channels;
  // After the remote reset streams: releases every channel begun up to
  // `begun` whose stream the remote reset and the stack still keeps.
  void retire_cut_off_channels(GstElement* sctpdec, std::uint64_t begun);
  // Closes the channels the stack has held closing, with our side's stream
  // reset, for kStuckClosing at `now` (see close_stuck_channels).
  void close_stuck_channels(std::chrono::steady_clock::time_point now);

  std::mutex mu;
  // Every received stream's branch, also before it knows its transceiver;
  // added in pad-added on a streaming thread. Guarded by mu.
  std::vector<std::shared_ptr<ReceiveBranch>> pending_streams;
  // Every payload number our own descriptions gave a codec we carry, with its
  // caps: a remote may send any codec we offered, also one its answer left
  // out, and the stack knows only the answer's. Guarded by mu.
  std::map<int, CapsPtr> offered_payloads;

  // Builds the pipeline and the stack's connection; false (logged) on failure.
  bool start(const std::shared_ptr<PcCore>& self);
  // Disconnects handlers and stops the pipeline; idempotent.
  void shutdown();

  // Finds or adopts the state of a transceiver of the stack (the connection's thread).
  std::shared_ptr<TransceiverState> state_for(GstWebRTCRTPTransceiver* t);
  std::vector<std::shared_ptr<TransceiverState>> transceiver_list();

  // Drops the entries of channels that are gone or closed and released (the connection's thread).
  void prune_channels();

  // True when the stack's ICE agent can use this remote candidate.
  bool ice_agent_takes(const std::string& candidate) const;
  // The local or remote description of the stack as a parsed message, or null.
  SdpMessagePtr description(const char* property) const;
};

// The stack's descriptions as one applied description left them, read once.
// Valid while the connection applies no other description.
class DescriptionReads {
 public:
  explicit DescriptionReads(PcCore& pc);
  // The description under a property of the stack ("remote-description",
  // "current-local-description", ...), or null.
  const GstSDPMessage* get(const char* property);
  // Its type, when there is one.
  std::optional<GstWebRTCSDPType> type(const char* property);
  GstWebRTCSignalingState signaling() const { return signaling_; }

 private:
  struct Read {
    std::shared_ptr<const GstWebRTCSessionDescription> description;
  };
  const Read& read(const char* property);
  PcCore& pc_;
  GstWebRTCSignalingState signaling_{};
  std::map<std::string, Read, std::less<>> reads_;
};

// A slot among the connection's pending requests, given back when the holder
// goes; null (logged once) when all are taken.
std::shared_ptr<void> take_request_slot(PcCore& pc);

inline RtcError closed_error() {
  return RtcError::make(RtcErrorType::InvalidState, "The peer connection is closed.");
}
// What a public call answers when the connection's thread did not run it in time.
inline RtcError no_answer() {
  return RtcError::make(RtcErrorType::InternalError,
                        "the connection's thread did not answer in time");
}

// Runs `fn` on the connection's own thread and returns its result: directly
// there, else posted, waiting up to kOwnerDeadline (nothing when it did not
// run in time). Never from a GStreamer thread (asserted).
template <class R, class F>
std::optional<R> run_on_owner(PcCore& pc, F fn) {
  return call_on<R>(*pc.signaling, kOwnerDeadline, std::move(fn));
}

// Runs `fn` on the connection's own thread without waiting: directly there,
// else queued behind what other threads asked before. For operations that
// report through a completion of their own.
template <class F>
void post_to_owner(PcCore& pc, F fn) {
  if (pc.signaling->on_thread()) return fn();
  pc.signaling->post(std::move(fn));
}

// Debug check at the entry of what only the connection's thread may do.
inline void assert_owner([[maybe_unused]] const PcCore& pc) {
  assert(pc.signaling->on_thread());
}

// Runs `fn(observer, pc)` on the signaling thread while the observer is there.
template <class F>
void post_to_observer(const std::weak_ptr<PcCore>& weak, F fn) {
  auto pc = weak.lock();
  if (!pc) return;
  pc->signaling->post([weak, fn = std::move(fn)]() mutable {
    auto p = weak.lock();
    if (!p || !p->observer) return;
    fn(*p->observer, p);
  });
}

// Events of the stack (pc_events.cpp).
void connect_events(const std::shared_ptr<PcCore>& self);
// After a remote offer was applied: makes a transceiver for every media line
// no transceiver takes yet, so that the answer can send on it.
void adopt_remote_media(PcCore& pc, DescriptionReads& reads);
// After a remote description was applied: the remote sources it has room for.
void note_remote_sections(PcCore& pc, DescriptionReads& reads);
// After a description was applied: the payload numbers our own description gives.
void note_local_payloads(PcCore& pc, DescriptionReads& reads);
// After a remote description was applied: reports tracks the remote now sends.
void report_remote_tracks(const std::shared_ptr<PcCore>& pc, DescriptionReads& reads);
// Before an offer: gives transceivers without a media id the id of the m-line
// they will take, so media ids are the m-line indices as text.
void assign_offer_mids(PcCore& pc);
// After an offer: the data m-line's generated id becomes its index too.
std::string renumber_data_mid(const std::string& sdp);
// Codec preferences of a transceiver as the stack's caps (with `mid` when given).
CapsPtr transceiver_caps(const TransceiverState& state, const std::string& mid);
// Pushes the transceiver's codec preferences to the stack.
void apply_codec_preferences(PcCore& pc, TransceiverState& state);
// Brings the send side of a transceiver in line with its track, direction and encodings.
void apply_sender(PcCore& pc, TransceiverState& state);
// Builds, rebuilds or removes the send branch of a transceiver (media code).
void attach_send_media(PcCore& pc, TransceiverState& state);
// Stops every media branch of the connection before the pipeline stops.
void detach_all_media(PcCore& pc);
// The stack's statistics as W3C-style JSON (stats_json.cpp).
std::string stats_to_json(const GstStructure* reply, PcCore& pc);
// From now on no event restarts the output task of an SCTP encoder in `bin`:
// for a connection that stops (see shutdown).
void keep_sctp_sender_stopped(GstElement* bin);
// After the stop of `pipeline`: stops each element in it that is not stopped,
// and ends an SCTP element's output task left running.
void stop_elements_left_running(GstElement* pipeline);

}  // namespace rtc_bridge::impl
