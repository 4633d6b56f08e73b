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
  std::shared_ptr<MediaStreamTrack> get_or_create_track(const std::shared_ptr<impl::TrackCore>& core);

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

// An installed log sink; destroying it uninstalls it.
class LogSink {
 public:
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  friend std::unique_ptr<LogSink> new_log_sink(LogFunction fn);
  LogSink();
  std::uint64_t id_ = 0;
};

// Installs a sink that receives every line from verbose up, and switches the
// stack's own standard-error output off.
std::unique_ptr<LogSink> new_log_sink(LogFunction fn);

}  // namespace rtc_bridge
