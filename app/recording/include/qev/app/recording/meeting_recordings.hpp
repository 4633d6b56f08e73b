#pragma once
// The meeting recording of a call, as the call service's event pump drives
// it: a consent round that became active on the initiator's machine starts a
// recording (its session folder and manifest, the track writer, the shared-
// file ledger), a pause stops the writing, the same round's next activation
// resumes it, and the round's end (or leaving the call) finishes it: the
// tracks are finished and the session captured in its manifest.
//
// Names: this is `MeetingRecordings` with its current `MeetingRecording`;
// the trigger that decides start, pause and finish is the call service's
// consent round tracker. Each recording has a sink of its own, so a finishing
// recording never closes the sink of the one after it.
//
// Session folders: one per recording, never reused; the manifest `session.json` is written through
// a temporary and a rename and read back only as a plain file of at most 1 MiB that names its own
// folder.
//
// Audio: one mono 16 kHz WAV track per participant on the wall clock since the start (gaps over 100
// ms filled with silence, a pause heard as silence, remote PCM downmixed and resampled), each new
// track journalled in the manifest, never overwritten, written on thread "qev-recording" from a
// queue of 512 messages. The sink never holds an audio thread up: producers wait only for one
// another's push, and a full queue counts the chunk as dropped. The sink is attached from the
// start, so audio that comes while the folder is made lands at its place. The recording microphone
// is closed while muted or paused, given up when a capture does not end within 5 s, never opened
// under `QEV_NO_REAL_DEVICES`; a microphone whose first audio takes about 2 s (a monitor source) is
// restarted twice by the stall check, so its first 2 s are silent. Each file shared during a
// recording (each finished incoming transfer, each file the local user offers) is copied once
// below `context/` (read without following a link, never replacing anything) and noted as a chat
// message; the call's chat texts are noted beside them (at most 1,000 and 200 KiB), so that the
// package carries them as its chat.
//
// Screen: the share's gated output paces fresh frames to the viewers' rate (at most 30 a second on
// a grid; no frame passes before its interval has gone by; a whole empty slot restarts the
// grid), passes them to the call's screen source, to the share's recorder and once into the frame
// hub as the sharer's preview. The screen recorder keeps a queue of two frames (full: dropped), a
// worker "qev-screen-rec" per recording that sweeps staging folders inactive 600 s, and encodes
// H.264 into MP4 through GStreamer (`x264enc` or `openh264enc`), skipping a frame while more than
// 64 MiB wait, in `.screen-recording-<uuid>`, finished as `<local date and time>.mp4`. A peer's
// share that we show is recorded too, scaled to its first frame's size within 3840 x 2160.
//
// Hand-off to Gofa: consent commands run only for the call, generation, round and phase the page
// saw; `start_recording_consent` only while Gofa 0.15.0 or later is registered. An ended recording
// waits for its screen recordings at most 300 s and carries them as `video/share-NN.mp4` (at most
// 32, 4 GiB each, 16 GiB together); recipients are the consenters who proved a contact identity.
// The job repairs a recording cut mid-write, places the package in `handoff/call/<uuid>` without
// overwriting (`manifest.json` last, every folder synced), appends "call.recorded" and posts the
// change bus; the local recording is deleted once Gofa took it and every recipient has the meeting.
// Gofa's `meeting.gofa` (at most 64 GiB) goes to every recipient who is a saved contact through the
// contact chat's file queue; one who declines is offered it again at later sweeps. At exit a
// capture gets at most 3 s; a longer one is completed at the next start, without a screen recording
// still being encoded. `tools/gofa-standin` is Gofa in the tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qev/app/calls/call_parts.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/recording/audio_tap.hpp"
#include "qev/app/recording/handoff_task.hpp"
#include "qev/app/recording/recording_files.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "qev/app/recording/track_writer.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/snapshot.hpp"
#include "qev/media/transcription_capture.hpp"

namespace qev::app::recording {

// What a start takes from the machine, replaceable by tests.
struct RecordingDeps {
  // A version 4 UUID from the system's random source; none when it failed.
  std::function<std::optional<proto::Uuid>()> new_uuid;
  // Milliseconds since the Unix epoch; none for a clock before 1970.
  std::function<std::optional<std::int64_t>()> now_unix_ms;
  std::function<Instant()> now;
  // The recordings folder in the application's data folder; none when the
  // application has no data folder (then nothing is recorded).
  std::function<std::optional<std::filesystem::path>(surface::App&)> recordings_root;
  // The microphone the recording captures from (a test gives a source of its own).
  std::function<std::unique_ptr<media::CaptureSource>(surface::App&)> microphone;
  // How long a capture may take to end before the microphone is left closed.
  std::chrono::milliseconds capture_end_limit{5000};
};
RecordingDeps system_recording_deps();

// "Guest" for a name that normalizes to nothing.
std::string display_name_or_guest(std::string_view name);
// The roster's consenters with an id of 32 or 10 lower-case hexadecimal
// characters, in roster order.
std::vector<TrackIdentity> consenter_track_identities(const state::AppSnapshot& snapshot,
                                                      const std::vector<std::string>& consenters);

class MeetingRecordings final : public calls::CallRecorders {
 public:
  MeetingRecordings(surface::App& app, RecordingDeps deps);
  ~MeetingRecordings() override;

  void note_participants(const engine::SessionView& view) override;
  boost::asio::awaitable<void> start_round(std::uint64_t generation, const proto::Uuid& round,
                                           const std::vector<std::string>& consenters,
                                           std::optional<std::filesystem::path> folder) override;
  void pause_round(std::uint64_t generation, const proto::Uuid& round) override;
  void round_ended(const proto::Uuid& round) override;
  void video_round_ended(const proto::Uuid& round) override;
  void set_frame_rate(std::uint32_t) override {}
  void finish() override;
  // Remote audio of the call, passed on and fed into whichever recording runs.
  std::shared_ptr<engine::RemoteAudioSinks> audio_taps(
      std::shared_ptr<engine::RemoteAudioSinks> inner) override;
  // Remote video of the call, passed on; a peer's screen also to its recording.
  std::shared_ptr<engine::RemoteVideoSinks> video_taps(
      std::shared_ptr<engine::RemoteVideoSinks> inner) override;
  void microphone_muted() override;
  boost::asio::awaitable<void> microphone_unmuted() override;
  void record_chat(const std::vector<calls::CallChatMessage>& messages, std::string_view own_id,
                   std::string_view own_name, std::int64_t call_start_ms) override;
  void keep_shared_files(const std::vector<engine::TransferView>& transfers) override;
  void note_sent_files(const std::vector<calls::SentFile>& files) override;

  // The current recording's sink (the microphone and remote audio push into
  // it); none without a recording.
  std::shared_ptr<RecorderSink> sink() const;
  // Notes a file shared during the recording (only while it runs, only from
  // the local participant or a consenter).
  void keep_shared_file(const proto::Uuid& file_id, const std::string& sender_id,
                        std::string_view name, const std::filesystem::path& path,
                        std::shared_ptr<const void> hold = nullptr);
  // Waits until every recording this service finished has been captured.
  void wait_captured();
  // Opens the local voice for the running recording (not while muted, paused,
  // or after a capture that would not end); the call runs it after a start,
  // a mute change and a microphone choice.
  boost::asio::awaitable<void> open_microphone();

 private:
  struct Recording;
  void finish_current(std::optional<proto::Uuid> round);
  void aim_screen_recordings(const std::optional<std::filesystem::path>& folder);

  surface::App& app_;
  RecordingDeps deps_;
  std::unique_ptr<Recording> current_;
  std::string local_name() const;
  // The consenters other than the local user that delivery can reach.
  std::vector<forms::Recipient> recipients(const std::vector<std::string>& consenters,
                                           const std::string& local_id) const;
  std::map<std::string, std::string> participant_names_;
  std::map<std::string, std::string> participant_identities_;  // participant id -> contact identity
  struct Captures;
  std::shared_ptr<Captures> captures_;
  // The local voice: the capture worker and its slot.
  boost::asio::awaitable<bool> stop_capture_and_wait();
  bool local_muted_ = false;
  std::optional<std::string> microphone_;
  bool capture_stuck_ = false;
  std::shared_ptr<media::TranscriptionSlot> capture_slot_ =
      std::make_shared<media::TranscriptionSlot>();
  std::optional<media::TranscriptionWorker> capture_;
  std::shared_ptr<SinkSlot> slot_ = std::make_shared<SinkSlot>();
};

// Gives every call of the call service a recording service of its own.
void register_meeting_recordings(calls::Calls& calls, RecordingDeps deps = system_recording_deps());

}  // namespace qev::app::recording
