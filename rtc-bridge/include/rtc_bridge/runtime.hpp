#pragma once
// The runtime every bridge object shares: three named threads, each running a
// GLib main context of its own, and the cache that gives each media track
// exactly one wrapper while that wrapper lives.
//
// - signaling thread: every observer call, completion and data-channel event;
// - worker thread: the audio device proxy's operations;
// - network thread: the pipelines' bus messages.
//
// Thread names follow Linux's 15-character limit; the names that had to be
// shortened are listed in `kThreadNames`.
//
// The bridge is our WebRTC over GStreamer 1.22's `webrtcbin`: peer connections, data channels,
// media sources and sinks, codecs and the audio device. There is no AV1 (Debian 12 has no AV1 RTP
// payloader), no simulcast and no hardware video encoder.
//
// Congestion control is our own, since GStreamer 1.22 has no bandwidth estimator: transport-wide
// feedback is negotiated and drives the send-side estimator (`src/bwe/`, pure and time-driven),
// delay- and loss-based; a peer's REMB caps it and receiver reports stand in without feedback. A
// queue that lasts 40 ms over the path's least delay is cut at once. Its adapter sets the encoders'
// bitrates and gives `availableOutgoingBitrate`; video is paced at 1.5 times the encoder's bitrate
// where the estimate leaves room and at 1.1 times where it holds it, so bursts wait in the pacer
// and audio passes them. After a capacity drop the estimate reaches the new capacity in about a
// second (late feedback holds it down, cuts follow the acknowledged rate). A pacing rate cut to
// under half drops the video waiting in the pacer (and our encoder makes a keyframe at once, past
// its hold on requests; an encoded track passed through waits for the remote's request), pauses
// video for 300 ms so that the link's queue drains behind the audio,
// and for 5 s sends nothing faster than the rate; a further cut within those 5 s only pauses, so
// the keyframe that mends the first drop is not dropped too. The pacer's queue holds 300 ms at its
// rate, and when full the encoder waits and raw frames are dropped. Video is halved
// in size while its bitrate cannot carry it (about 0.55 bit per pixel and second, never under
// 320 × 180; a screen's picture keeps its size), which restarts the encoder, and grows back after
// 5 s with room to spare. On the shaped link (1 Mbit/s to 300 kbit/s, 400 ms queue) the estimate
// is 200-250 kbit/s one second after the drop and about 110 kbit/s in the second; audio waits
// about 450 ms in the first second, 160-400 ms in the second and under 200 ms from the third
// but for single seconds up to 250 ms while the estimate grows again (with three such calls on
// one machine); video decodes 7-11 frames in the first second, 3-9 in the second, 0-10 in
// the third (under 3 in about one direction of five) and 20-40 a second from the fourth. No padding probes (an
// encoder that sends less than it may holds the estimate near what it sends); H.264 encoders get
// the estimate but keep their own rate buffers.
//
// What a remote can make us keep is bounded: open data channels, sources per media section, media
// sections per description, pending requests per connection. Data-channel receive is bounded per
// connection, but GStreamer's SCTP decoder reads the association into a queue of its own, so the
// receive window never closes: past 16 MiB in that queue we end the connection and abort the
// association instead of holding the sender back. The ABORT goes out at the cap and again 200 ms, 1
// s and 3 s later; for the 5 s the transport stays up (less when the connection is released sooner)
// whatever the remote still sends is answered with another ABORT, at most one each 100 ms from the
// first. A remote that missed all of them keeps its channels until its association times out. A
// remote that opens and closes channels past the cap of 8 in a flood can leave a few closing ones
// (with their elements and threads) behind for the connection's life, when it reuses the id of one
// GStreamer still holds.
//
// Tests: `tests/shaped_link_test.cpp` runs a call over a shaped link between two network namespaces
// with `rtc_bridge_shaped_peer` as the far peer; `tests/browser_test.cpp` calls headless chromium
// in a test namespace (the codec the browser sends whatever its answer names, and its estimate with
// and without our feedback); `rtc_bridge_flood_tests` (label `slow`) shows the bounds, at full
// length as `rtc_bridge_flood_full_tests` (label `perf`).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc_bridge/enums.hpp"

namespace rtc_bridge {

class MediaStreamTrack;

namespace impl {
class LoopThread;
class TrackCore;
}  // namespace impl

// Long name as other components know it -> the name the thread carries.
struct ThreadName {
  std::string_view long_name;
  std::string_view name;
};
inline constexpr std::array<ThreadName, 5> kThreadNames{{
    {"network_thread", "network_thread"},
    {"worker_thread", "worker_thread"},
    {"signaling_thread", "signaling_thrd"},
    {"SyntheticAudioDevice", "synth_audio_dev"},
    {"AudioSourceCapture", "audio_src_capt"},
}};
// The short name for a long one (the name itself when it is not in the table).
std::string_view thread_name(std::string_view long_name);

class RtcRuntime {
 public:
  // Always held by shared handles. The last release on one of the runtime's
  // own threads hands the shutdown to a helper thread, so a thread never joins
  // itself.
  static std::shared_ptr<RtcRuntime> create();
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  impl::LoopThread& network_thread() { return *network_; }
  impl::LoopThread& worker_thread() { return *worker_; }
  impl::LoopThread& signaling_thread() { return *signaling_; }

  // A shared handle of this runtime.
  std::shared_ptr<RtcRuntime> shared() const { return self_.lock(); }

  // The one live wrapper of a track, made on first request.
  std::shared_ptr<MediaStreamTrack> get_or_create_track(
      const std::shared_ptr<impl::TrackCore>& core);

  // Runtimes alive in this process.
  static int live_count();

 private:
  RtcRuntime();

  std::weak_ptr<RtcRuntime> self_;
  std::unique_ptr<impl::LoopThread> network_;
  std::unique_ptr<impl::LoopThread> worker_;
  std::unique_ptr<impl::LoopThread> signaling_;
  std::mutex tracks_mu_;
  std::vector<std::weak_ptr<MediaStreamTrack>> tracks_;
};

// Receives every log line of the stack and of the bridge: (text, severity).
// Called on whichever thread logs, one line at a time.
using LogFunction = std::function<void(std::string line, Severity severity)>;
// Whether a sink takes lines of a severity at all; asked before a line is
// formatted or redacted, on the logging thread and under the sink list's
// lock, so it must be cheap and must not log.
using LogWanted = std::function<bool(Severity severity)>;

// An installed log sink; destroying it uninstalls it.
class LogSink {
 public:
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  friend std::unique_ptr<LogSink> new_log_sink(LogFunction fn, LogWanted wanted);
  LogSink();
  std::uint64_t id_ = 0;
};

// Installs a sink that receives every line from verbose up (or those
// `wanted` takes), and switches the stack's own standard-error output off.
std::unique_ptr<LogSink> new_log_sink(LogFunction fn, LogWanted wanted = {});

}  // namespace rtc_bridge
