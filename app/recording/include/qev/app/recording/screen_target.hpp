#pragma once
// Where the local share's screen recording goes: the meeting recording sets,
// pauses and clears the target with its consent round; the sharing bridge
// reports the local share's recorder while a share runs. Whichever comes
// second starts the recording, so a share begun during a recording is
// recorded as well as one that ran before it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "qev/app/recording/screen_recorder.hpp"

namespace qev::app::recording {

class ScreenRecordingTargets {
 public:
  // The meeting recording's side.
  void set_target(std::uint64_t call_generation, const proto::Uuid& round,
                  std::filesystem::path folder, ScreenOutcomeCallback outcome);
  void pause_target(const proto::Uuid& round);
  void clear_target(const proto::Uuid& round);
  // The sharing bridge's side.
  void local_share_started(std::shared_ptr<ScreenRecorder> recorder, std::uint64_t call_generation,
                           std::uint64_t share_generation);
  void local_share_ended(const std::shared_ptr<ScreenRecorder>& recorder);

 private:
  struct Target {
    std::uint64_t call_generation = 0;
    proto::Uuid round;
    std::filesystem::path folder;
    ScreenOutcomeCallback outcome;
    bool enabled = true;
  };
  struct LocalShare {
    std::shared_ptr<ScreenRecorder> recorder;
    std::uint64_t call_generation = 0, share_generation = 0;
  };
  void start_local_locked();

  std::mutex mu_;
  std::optional<Target> target_;
  std::optional<LocalShare> local_;
};

// The one per application, kept in its managed values.
template <class Managed>
std::shared_ptr<ScreenRecordingTargets> screen_recording_targets(Managed& managed) {
  if (auto t = managed.template get<ScreenRecordingTargets>()) return t;
  managed.manage(std::make_shared<ScreenRecordingTargets>());
  return managed.template get<ScreenRecordingTargets>();
}

// The writer factory this program records shares with.
std::shared_ptr<ScreenRecordingWriterFactory> installed_screen_writers();

}  // namespace qev::app::recording
