#pragma once
// What a running call holds besides its session: the per-call records of the
// event pump (waiting-door challenge, consent rounds), and the call's devices
// and recorders as the call service drives them. The devices are seams: the
// device, sharing and recording bridges fill them at call start; an empty one
// means the call has no such part.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/async/waker.hpp"
#include "qev/core/settings.hpp"
#include "qev/engine/events.hpp"
#include "qev/proto/uuid.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine {
class RemoteAudioSinks;
class RemoteVideoSinks;
struct TransferView;
}  // namespace qev::engine

namespace qev::app::calls {

struct CallChatMessage;  // conversions.hpp

// A file the local user has just offered into the call: its name as offered,
// where its bytes are (a folder's packed archive) and what keeps them there
// (the archive lives as long as its offer source).
struct SentFile {
  std::string name;
  std::filesystem::path path;
  std::shared_ptr<const void> hold;
};

using session::MonotonicInstant;

// An ad-hoc room this user has just made; the start after it joins it as a fresh room.
struct PendingAdhocRoom {
  std::string room_id;
  std::string signaling_url;
  MonotonicInstant deadline{};
};

// The door challenge the local user answers while waiting alone in a room.
struct WaitingDoorChallenge {
  std::string peer;
  MonotonicInstant deadline{};
  std::uint64_t request = 0;
  bool responding = false;
  bool operator==(const WaitingDoorChallenge&) const = default;
};

// Whether the waiting challenge is the one of this (peer, request).
bool waiting_challenge_matches(const std::optional<WaitingDoorChallenge>& waiting,
                               std::string_view peer, std::uint64_t request);

// The recording-consent rounds of a call: the current round and the last
// 1,024 finished ones, which never become current again while kept.
class ConsentRoundTracker {
 public:
  static constexpr std::size_t kFinishedKept = 1024;
  static constexpr std::uint8_t kNone = 255;
  // 0 ignored, 1 current, 2 became active, 3 paused, 4 finished.
  std::uint8_t advance(const proto::Uuid& round, std::uint8_t state);
  const std::optional<proto::Uuid>& current() const { return current_; }
  // The current round when one is set, else the newest one that finished.
  bool holds(const proto::Uuid& round) const;
  std::uint8_t current_state() const { return current_state_; }
  std::size_t finished() const { return order_.size(); }

 private:
  std::set<proto::Uuid> finished_;
  std::deque<proto::Uuid> order_;
  std::optional<proto::Uuid> current_;
  std::uint8_t current_state_ = kNone;
};

// The file-transfer configuration of one call.
struct CallFileContext {
  std::filesystem::path call_folder;  // unique per call
  std::uint64_t per_file_limit = 0;
  std::uint32_t count = 2;
  std::uint64_t byte_limit = 1'073'741'824;
  bool flag = false;
  std::filesystem::path staging_folder;
  std::uint64_t auto_accept_limit = 0;
};

// What the audio worker of a call finally reports: the devices it could not
// stop, each with its direction.
struct AudioReport {
  struct Device {
    bool input = true;
    std::string name;
  };
  std::vector<Device> unstopped;
};

// The call's local audio: its microphone track and the audio worker that the
// pump feeds and the end of the call stops and joins.
class CallAudio {
 public:
  virtual ~CallAudio() = default;
  // The audio worker's commands (their bytes are the worker's).
  virtual void send(std::uint8_t command) = 0;
  virtual void send_media(std::uint8_t command, const engine::MediaHandle& media) = 0;
  virtual void send_sources(engine::ev::AudioSources sources) = 0;
  // The remote-audio-present value changed.
  virtual void remote_audio(bool present) = 0;
  // Raises the worker's stop flag; harmless twice.
  virtual void stop() = 0;
  // Pauses or resumes playout and microphone for an Ovidra capture; the
  // reply names the devices that did not follow. A request that cannot be
  // sent, or a reply that never comes, is a broken promise.
  virtual std::future<std::vector<std::string>> pause() { return ready_reply(); }
  virtual std::future<std::vector<std::string>> resume() { return ready_reply(); }

 protected:
  static std::future<std::vector<std::string>> ready_reply() {
    std::promise<std::vector<std::string>> p;
    p.set_value({});
    return p.get_future();
  }

 public:
  // Blocking, no time limit: the final report, nothing when the worker ended abnormally.
  virtual std::optional<AudioReport> join() = 0;
  // Blocking: the end of the call's audio. The worker stopped and joined, the
  // platform device given back (`release_backend` answers whether no holder
  // remains; none when the call holds no backend), both routes' states
  // logged. False when the release was not clean.
  virtual bool release(const std::function<bool()>& release_backend);
};

// One "audio route state" diagnostics event: the route (input or output) and its state word.
void log_audio_route_state(bool input, std::string_view state);

// The transcription capture of a call (it holds the microphone while it runs).
class CallTranscription {
 public:
  virtual ~CallTranscription() = default;
  // Marks it stopping; `wake` is notified once it reports its outcome.
  virtual void stop(std::shared_ptr<async::Waker> wake) = 0;
  // True for a clean stop, false for a failure; nothing while it runs.
  virtual std::optional<bool> outcome() const = 0;
};

// The meeting recording and the call's recorders, as the pump and the end
// of a call drive them.
class CallRecorders {
 public:
  virtual ~CallRecorders() = default;
  virtual void note_participants(const engine::SessionView& view) = 0;
  // A round of the local user became active: the meeting recording and the
  // recorders start (the data folder is empty when none could be found).
  virtual boost::asio::awaitable<void> start_round(std::uint64_t generation,
                                                   const proto::Uuid& round,
                                                   const std::vector<std::string>& consenters,
                                                   std::optional<std::filesystem::path> folder) = 0;
  virtual void pause_round(std::uint64_t generation, const proto::Uuid& round) = 0;
  // The round ended (the recording's id was seen).
  virtual void round_ended(const proto::Uuid& round) = 0;
  // The round ended: the remote video taps record no more frames for it.
  virtual void video_round_ended(const proto::Uuid& /*round*/) {}
  // The screen recording's frame rate, 1..30.
  virtual void set_frame_rate(std::uint32_t fps) = 0;
  // Takes the running meeting recording out and finishes it in the background:
  // its voice capture stops and its screen recordings end first.
  virtual void finish() = 0;
  // The call's remote audio sinks that also feed the running recording.
  virtual std::shared_ptr<engine::RemoteAudioSinks> audio_taps(
      std::shared_ptr<engine::RemoteAudioSinks> inner) {
    return inner;
  }
  // The call's remote video sinks whose peers' screens also feed the
  // running recording.
  virtual std::shared_ptr<engine::RemoteVideoSinks> video_taps(
      std::shared_ptr<engine::RemoteVideoSinks> inner) {
    return inner;
  }
  // The local voice of the running recording: closed on a mute, opened again
  // on an unmute (awaited under the Calls lock).
  virtual void microphone_muted() {}
  virtual boost::asio::awaitable<void> microphone_unmuted() { co_return; }
  // The call's chat, all of it, each time the session reports it: a running
  // recording keeps the new texts of the local user and of those who consented.
  virtual void record_chat(const std::vector<CallChatMessage>& /*messages*/,
                           std::string_view /*own_id*/, std::string_view /*own_name*/,
                           std::int64_t /*call_start_ms*/) {}
  // The call's transfers, each time they change: a running recording keeps
  // every finished file of the local user or of one who consented.
  virtual void keep_shared_files(const std::vector<engine::TransferView>& /*transfers*/) {}
  // Files the local user has just offered into the call, for a running recording.
  virtual void note_sent_files(const std::vector<SentFile>& /*files*/) {}
};

// The ended meeting recordings whose session is still being captured, of
// every call so far (the recordings library counts them); the exit waits
// until there are none.
class RecordingCaptures {
 public:
  virtual ~RecordingCaptures() = default;
  virtual std::size_t in_capture() const = 0;
  // `bell` is rung at every change of the count for as long as it lives.
  virtual void watch_captures(std::weak_ptr<async::WakerBell> bell) = 0;
};

// The share module's events that the call service reads itself.
struct ShareEnded final : engine::ModuleRecord {
  ShareEnded(std::uint64_t id, bool by_capture) : share_id(id), capture_ended(by_capture) {}
  std::uint64_t share_id = 0;
  bool capture_ended = false;  // the second kind: the session is told the local end (reason 3)
};
struct ShareFrameRate final : engine::ModuleRecord {
  explicit ShareFrameRate(std::uint32_t v) : fps(v) {}
  std::uint32_t fps = 0;
};
// The share setting `quality` handed to a new session.
struct ShareQuality final : engine::ModuleRecord {
  explicit ShareQuality(std::string q) : quality(std::move(q)) {}
  std::string quality;
};
// The local share's end reported to the session, with its reason byte.
struct ShareLocalEnd final : engine::ModuleRecord {
  explicit ShareLocalEnd(std::uint8_t r) : reason(r) {}
  std::uint8_t reason = 0;
};

// The other bridges' parts of a call that the teardown stops, in its order.
struct CallParts {
  // The local share (stop_share: remote control ends, held input released,
  // the share released; waits without a time limit).
  std::function<boost::asio::awaitable<void>()> stop_share;
  // The share's gated frame-rate cap.
  std::function<void(std::uint32_t)> share_frame_rate;
  // The Ovidra capture's camera path.
  std::function<boost::asio::awaitable<void>()> stop_camera_path;
  // The remote-input adapter: reset and every held key released.
  std::function<void()> release_remote_input;
  // The media sink: remote media stop reaching the frame hub.
  std::function<void()> close_media_sink;
  // The media sink: what it still holds for a recording round that ended goes.
  std::function<void(const proto::Uuid& round)> media_sink_round_ended;
  // The camera's local video off and its control shut down.
  std::function<void()> stop_local_video;
  // The camera part released (no time limit).
  std::function<boost::asio::awaitable<void>()> release_camera;
  // Lends the call camera to an Ovidra capture (true) or takes it back.
  std::function<void(bool leased)> lend_camera;
};

}  // namespace qev::app::calls
