#pragma once
// The shared record of one peer connection. The `RtcPeer` handle holds the
// only strong reference; every handler holds a weak one and does nothing once
// the record is gone. Locks: the connection lock (transceiver table, channel
// slots, handle counter), the state lock (last reported states) and one lock
// per channel's low-water state. No lock is held while another is taken, while
// the event sink runs, or while the bridge is called (except the channel state
// read when a channel slot is filled).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio_progress.hpp"
#include "observer.hpp"
#include "qev/rtc/audio_epoch.hpp"
#include "qev/rtc/remote_media.hpp"
#include "qev/rtc/events.hpp"
#include "qev/rtc/media.hpp"
#include "rtc_bridge/data_channel.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/rtp.hpp"
#include "rtc_bridge/tracks.hpp"
#include "stats_report.hpp"

namespace qev::rtc::native::impl {

struct FactoryState;
class StatsWake;
class TapTask;

inline constexpr char kPeerTarget[] = "qev_rtc_libwebrtc::peer";
inline constexpr std::uint8_t kNotReported = 255;

struct LowWater {
  std::mutex mu;
  std::uint64_t threshold = 0;
  bool above = false;  // the buffered amount was above the threshold at the last look
};

struct ChannelSlot {
  std::shared_ptr<rtc_bridge::DataChannel> channel;
  std::shared_ptr<LowWater> low_water;
  std::shared_ptr<DataChannelHandlers> handlers;
};

// One transceiver as the backend mirrors the stack's list, position by position.
// Local tracks, sinks and taps join it with the media operations.
struct TransceiverEntry {
  std::shared_ptr<rtc_bridge::MediaStreamTrack> attached_track;  // what the sender carries, as far as we set it
  bool placeholder_used = false;
  std::uint64_t placeholder_index = 0;
  std::shared_ptr<rtc_bridge::RtpTransceiver> native;
  std::shared_ptr<LocalTrack> attached_object;  // the object last attached by the engine
  TransceiverHandle handle = 0;
  MediaKind kind = MediaKind::Video;
  bool negotiated = false;  // had a mid after an answer; never cleared
  std::shared_ptr<rtc_bridge::MediaStreamTrack> remote_track;
  bool placeholder_attached = false;  // the sender still carries add_track's placeholder
  std::shared_ptr<RemoteVideoSink> video_sink;
  std::shared_ptr<RemoteAudioSink> audio_sink;
  std::shared_ptr<TapTask> tap;  // the running remote media tap
};

struct PeerShared {
  std::shared_ptr<FactoryState> factory;
  RtcEventSink events;
  std::shared_ptr<rtc_bridge::PeerConnection> native;
  std::shared_ptr<PeerObserver> observer;
  std::chrono::steady_clock::time_point created_at;
  PeerId id = 0;  // process-wide, for the audio progress

  std::atomic<bool> closed{false};
  std::atomic<bool> events_muted{false};
  std::atomic<bool> has_remote_description{false};
  std::atomic<bool> negotiated{false};

  std::mutex connection_mu;
  std::vector<TransceiverEntry> transceivers;
  std::array<std::optional<ChannelSlot>, 4> channels;
  // The Control channel made in the stack along with the first channel, kept
  // unseen until the engine opens it: the stack refuses a negotiated channel
  // with an id above 0 once its SCTP transport exists.
  std::shared_ptr<rtc_bridge::DataChannel> reserved_control;
  TransceiverHandle next_handle = 0;

  // Never held together with the connection lock.
  std::mutex stats_mu;
  std::uint64_t stats_generation = 0;
  std::optional<StatsCache> stats_cache;

  std::mutex epoch_mu;
  std::optional<AudioEpoch> audio_epoch;

  // Wakes the statistics task when ICE connects; stops it at close.
  std::shared_ptr<StatsWake> stats_wake;
  // Remote video frames the taps could not convert.
  std::shared_ptr<std::atomic<std::uint64_t>> unconverted_video_frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex state_mu;
  std::uint8_t last_signaling = kNotReported;
  std::uint8_t last_ice = kNotReported;
  std::uint8_t last_connection = kNotReported;
  std::uint8_t last_pair_local = kNotReported;  // the selected pair last published
  std::uint8_t last_pair_remote = kNotReported;

  std::uint64_t engine_id() const;
};

// The one way an event reaches the sink: dropped once muted; otherwise the
// sink runs with this thread's callback depth raised.
void emit(PeerShared& peer, RtcPeerEvent event);
// How deep this thread is inside event deliveries.
std::uint32_t callback_depth();
// Raises this thread's depth for its lifetime.
struct CallbackScope {
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Mirrors the stack's transceiver list into the table.
void sync_transceivers(PeerShared& peer);
// After an answer: marks every transceiver that has a mid, and the connection.
void after_answer(PeerShared& peer);

// Counts a change that makes earlier statistics stale and drops the cache.
void invalidate_statistics(PeerShared& peer);
// Time since the connection was made, as the statistics cache stamps it.
std::uint64_t since_created_ns(const PeerShared& peer, std::chrono::steady_clock::time_point now);

// Starts the connection's statistics task on the factory's runtime.
void start_statistics_task(const std::shared_ptr<PeerShared>& peer);
// Wakes it at once (ICE connected); stops it for good (close).
void wake_statistics(PeerShared& peer);
void stop_statistics(PeerShared& peer);

// Starts the tap of an entry whose remote track and sink are both present;
// called with the connection lock held.
void start_tap_locked(PeerShared& peer, TransceiverEntry& entry);
// Stops every tap of the connection (close).
void stop_taps(PeerShared& peer);

// Fills the observer's nine slots with handlers that hold a weak reference.
void install_peer_handlers(const std::shared_ptr<PeerShared>& peer);

}  // namespace qev::rtc::native::impl
