#pragma once
// Where the call's screen recordings go: the meeting recording sets, pauses
// and clears the target with its consent round and asks for the local share's
// recording; the sharing bridge reports the local share's output while a share
// runs, and every frame of a peer's share that this program receives comes
// here too (that share gets a recorder of its own). A share begun during a
// recording is recorded as well, once it is recordable and its gate passes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qev/app/recording/gated_output.hpp"
#include "qev/app/recording/screen_recorder.hpp"

namespace qev::app::recording {

// The writer factory this program records shares with.
std::shared_ptr<ScreenRecordingWriterFactory> installed_screen_writers();

// The outcome callback of one screen recording, given the sharer (none: the
// local user's own share).
using ScreenOutcomeFactory =
    std::function<ScreenOutcomeCallback(const std::optional<std::string>& sharer)>;

class ScreenRecordingTargets {
 public:
  ScreenRecordingTargets() = default;
  // Joins the workers of the peer shares' recorders.
  ~ScreenRecordingTargets();
  ScreenRecordingTargets(const ScreenRecordingTargets&) = delete;
  ScreenRecordingTargets& operator=(const ScreenRecordingTargets&) = delete;

  // The meeting recording's side. Clearing ends the peer share's recording;
  // the local share's is ended with stop_local_share_recording.
  void set_target(std::uint64_t call_generation, const proto::Uuid& round,
                  std::filesystem::path folder, ScreenOutcomeFactory outcomes);
  void pause_target(const proto::Uuid& round);
  void clear_target(const proto::Uuid& round);
  // The local share's recording for the round, while a share of that call
  // runs: started (or resumed) only while the share is recordable and its gate
  // passes frames; every request notes whether the gate holds frames back.
  bool start_local_share_recording(std::uint64_t call_generation, const proto::Uuid& round,
                                   std::filesystem::path folder, ScreenOutcomeCallback outcome);
  void pause_local_share_recording(std::uint64_t call_generation, const proto::Uuid& round);
  void stop_local_share_recording(std::uint64_t call_generation, const proto::Uuid& round);
  bool local_share_running(std::uint64_t call_generation);
  // The sharing bridge's side. `passing` tells whether the share's gate
  // passes frames now.
  void local_share_started(std::shared_ptr<GatedScreenOutput> output, std::uint64_t call_generation,
                           std::uint64_t share_generation, std::function<bool()> passing);
  void local_share_ended(const std::shared_ptr<GatedScreenOutput>& output);
  // The local share may be recordable now: an enabled target starts its recording.
  void local_share_ready();
  // The peer share this program shows (none, or its sharer and generation);
  // another one ends the share recording.
  void show_peer_share(std::optional<std::string> sharer, std::uint64_t generation);
  // A frame of a peer's share, on the receiving thread: recorded while the
  // target is enabled and the frame belongs to the share shown, by a recorder
  // of that share's own. Never waits for the recording.
  void record_peer_frame(const std::string& sharer, media::FrameImage frame);
  // Makes the recorders of peer shares (tests give a writer of their own).
  std::function<std::shared_ptr<ScreenRecorder>()> recorder_maker = [] {
    return std::make_shared<ScreenRecorder>(installed_screen_writers());
  };

 private:
  struct Target {
    std::uint64_t call_generation = 0;
    proto::Uuid round;
    std::filesystem::path folder;
    ScreenOutcomeFactory outcomes;
    bool enabled = true;
  };
  struct ShareRecording {
    std::string sharer;
    std::shared_ptr<ScreenRecorder> recorder;
    ScreenRecordingKey key;
  };
  struct LocalShare {
    std::shared_ptr<GatedScreenOutput> output;
    std::uint64_t call_generation = 0, share_generation = 0;
    std::function<bool()> passing;
  };
  void start_local_locked();
  LocalShare* local_of_locked(std::uint64_t call_generation);
  void end_share_locked();

  std::mutex mu_;
  std::optional<Target> target_;
  std::optional<LocalShare> local_;
  std::optional<ShareRecording> share_;
  std::optional<std::pair<std::string, std::uint64_t>> shown_;
  // Recorders of ended peer shares whose workers may still be finishing.
  std::vector<std::shared_ptr<ScreenRecorder>> retired_;
};

// The one per application, kept in its managed values.
template <class Managed>
std::shared_ptr<ScreenRecordingTargets> screen_recording_targets(Managed& managed) {
  if (auto t = managed.template get<ScreenRecordingTargets>()) return t;
  managed.manage(std::make_shared<ScreenRecordingTargets>());
  return managed.template get<ScreenRecordingTargets>();
}

}  // namespace qev::app::recording
