#pragma once
// The hand-off task of an ended recording: the audio tracks are finished,
// the call's screen recordings awaited (a bounded time) and carried into the
// session folder as video/share-NN.mp4, the session captured in its manifest
// (stage `captured`), and the recording passed on to its hand-off and
// delivery.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qev/app/recording/recording_files.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "qev/app/recording/track_writer.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::recording {

inline constexpr std::size_t kCarriedScreenRecordings = 32;
inline constexpr std::uint64_t kScreenRecordingBytesLimit = 4'294'967'296;  // inclusive
inline constexpr std::uint64_t kScreenRecordingsTotalLimit = 17'179'869'184;

struct FinishedScreenRecording {
  std::filesystem::path file;  // where its writer left it
  std::chrono::sys_time<std::chrono::nanoseconds> started_at;
  std::optional<std::string> sharer;  // a peer's share: its participant id
};

// The call's screen recordings as their outcomes come in: the ones kept, in
// the order they finished, and how many still run.
class ScreenRecordingTracker {
 public:
  void started();
  void saved(FinishedScreenRecording recording);
  // Nothing recorded, or the recording failed.
  void ended_without_file();
  // Waits until none runs or `limit` passed; true when none runs.
  bool wait_idle(std::chrono::nanoseconds limit) const;
  std::vector<FinishedScreenRecording> finished() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FinishedScreenRecording> finished_;
  std::size_t running_ = 0;
};

// The audio finishing's result: none when it failed.
using AudioResult = std::optional<WriterFinished>;

// Copies a file to `target` (a hard link where the file system allows),
// replacing what is there: invalid without a parent folder, disk otherwise.
tavro::support::Result<void, RecordingError> place_file(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

// Writes the captured session: tracks, duration, dropped chunks, the chat of
// the kept files, recipients and the screen recordings carried.
tavro::support::Result<void, RecordingError> capture_session(
    const std::filesystem::path& folder, const std::string& local_name,
    std::vector<FinishedScreenRecording> screen_recordings, RecordingFiles& files,
    std::vector<forms::Recipient> recipients, const AudioResult& audio, std::uint64_t dropped);

struct HandoffInputs {
  std::string id;
  std::filesystem::path folder;
  std::string local_name;
  std::vector<forms::Recipient> recipients;
  std::unique_ptr<RecordingFiles> files;
  std::shared_ptr<RecorderSink> sink;
  std::optional<RecordingWorker::Started> worker;
  std::shared_ptr<ScreenRecordingTracker> screen_recordings;
  Instant end{};
  std::chrono::nanoseconds screen_recording_wait = std::chrono::seconds(300);
};

// The task itself, blocking (it runs on the blocking pool); it ends once the
// session was captured and its advance started, or its failure shown.
void run_handoff_task(surface::App& app, HandoffInputs in);

}  // namespace qev::app::recording
