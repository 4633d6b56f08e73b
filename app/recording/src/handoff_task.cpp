/*
 * Ends a meeting's recording and turns its folder into a captured session that can be handed off.
 * run_handoff_task first closes the audio, then waits a limited time for the screen recordings
 * that ScreenRecordingTracker counts, and lets capture_session place the videos and write the
 * session record. Only then is the folder released in the library, and the recording either moves
 * on or is marked as failed.
 */
#include "qev/app/recording/handoff_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/recording/delivery.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/log/log.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using tavro::support::err;

namespace {

constexpr std::string_view kTaskTarget = "qev::recording";

// The cast cuts off what is below a millisecond instead of rounding it.
std::string video_started_at(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return rfc3339_utc_millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

void ScreenRecordingTracker::started() {
  // Each start has to be matched by one call of saved or ended_without_file, or wait_idle runs
  // into its limit.
  std::lock_guard lock(mu_);
  ++running_;
  cv_.notify_all();
}

void ScreenRecordingTracker::saved(FinishedScreenRecording recording) {
  std::lock_guard lock(mu_);
  // Stored under the same lock that lowers the count, so whoever sees the tracker idle also finds
  // this recording in finished().
  finished_.push_back(std::move(recording));
  // An end without a matching start leaves the count at zero instead of taking it below.
  if (running_ > 0) --running_;
  cv_.notify_all();
}

void ScreenRecordingTracker::ended_without_file() {
  std::lock_guard lock(mu_);
  if (running_ > 0) --running_;
  cv_.notify_all();
}

bool ScreenRecordingTracker::wait_idle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  // False means the limit passed with something still running; finished() then gives just the
  // recordings saved so far.
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

std::vector<FinishedScreenRecording> ScreenRecordingTracker::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

tavro::support::Result<void, RecordingError> place_file(const fs::path& source,
                                                        const fs::path& target) {
  if (!target.has_parent_path()) return err(RecordingError::Invalid);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(RecordingError::Disk);
  // remove returns false both for a missing file and for a failure, and ec tells them apart. The
  // target must be gone first, because link does not replace an existing file.
  if (!fs::remove(target, ec) && ec) return err(RecordingError::Disk);
  if (::link(source.c_str(), target.c_str()) == 0) return {};
  // Another file system: a synced copy through a temporary beside the target.
  const fs::path temporary = target.parent_path() / temporary_name(engine_bridge::kVideoTemporary);
  fs::copy_file(source, temporary, ec);
  if (!ec) {
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    // The data is forced to disk before the rename, so the final name does not appear on a copy
    // that is still incomplete.
    if (fd < 0 || ::fsync(fd) != 0) ec = std::make_error_code(std::errc::io_error);
    if (fd >= 0) ::close(fd);
  }
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return err(RecordingError::Disk);
  }
  return {};
}

tavro::support::Result<void, RecordingError> capture_session(
    const fs::path& folder, const std::string& local_name,
    std::vector<FinishedScreenRecording> screen_recordings, RecordingFiles& files,
    std::vector<forms::Recipient> recipients, const AudioResult& audio, std::uint64_t dropped) {
  auto read = read_session_json(folder);
  if (!read) return err(read.error());
  // Asked before any video is placed: without audio the session is not captured at all.
  if (!audio) return err(RecordingError::Disk);
  SessionRecord s = std::move(read).value();

  // Sorted by start, because the file numbers below follow this order; recordings with equal
  // starts keep the order they came in.
  std::stable_sort(screen_recordings.begin(), screen_recordings.end(),
                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  std::vector<forms::CallVideo> videos;
  std::uint64_t total = 0;
  for (const auto& r : screen_recordings) {
    if (videos.size() == kCarriedScreenRecordings) {
      QEV_WARN(kTaskTarget)
          .msg("more screen recordings than a hand-off carries; the rest stay local only");
      break;
    }
    struct stat st {};
    if (::lstat(r.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      QEV_WARN(kTaskTarget).msg("a screen recording is no longer there; it is not handed off");
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Only this recording is left out, and a smaller one after it may still fit, since total
    // counts just the videos that were placed.
    if (size > kScreenRecordingBytesLimit || total + size > kScreenRecordingsTotalLimit) {
      QEV_WARN(kTaskTarget)
          .msg("a screen recording is too large for the hand-off; it stays local only");
      continue;
    }
    // Numbered by videos placed, so a skipped one leaves no gap: if the second of three is left
    // out, the third becomes share-02.mp4.
    const std::string relative = fmt::format("video/share-{:02}.mp4", videos.size() + 1);
    if (auto placed = place_file(r.file, folder / relative); !placed) return err(placed.error());
    std::string name = local_name;
    // Without a sharer the recording carries the local name. A sharer is looked up among the audio
    // tracks and stays "Guest" when none is theirs.
    if (r.sharer) {
      name = "Guest";
      for (const auto& t : audio->tracks)
        if (t.participant == *r.sharer) {
          name = t.display_name;
          break;
        }
    }
    videos.push_back({relative, std::move(name), video_started_at(r.started_at)});
    total += size;
  }
  s.chat = files.finish(audio->duration_ms);
  s.tracks = audio->tracks;
  s.duration_ms = audio->duration_ms;
  s.dropped_chunks = dropped;
  s.recipients = std::move(recipients);
  s.videos = std::move(videos);
  // The record is written once, at the end, so a failure further up leaves the earlier record on
  // disk unchanged.
  s.stage = forms::SessionStage::Captured;
  return write_session_json(s, folder);
}

void run_handoff_task(surface::App& app, HandoffInputs in) {
  // 1. The audio tracks end.
  AudioResult audio;
  std::uint64_t dropped = 0;
  if (in.sink) {
    in.sink->close();
    dropped = in.sink->dropped();
  }
  if (in.worker) {
    auto reply = std::make_shared<std::promise<WriterResult>>();
    auto result = reply->get_future();
    // The result is awaited only if the queue took the request; otherwise no one would answer and
    // get() could block for good. The thread is joined after the reply.
    if (in.worker->control.queue().push(Finish{reply, in.end})) audio = result.get();
    if (in.worker->thread.joinable()) in.worker->thread.join();
  }
  // 2. and 3. The screen recordings that ended in time.
  std::vector<FinishedScreenRecording> screens;
  if (in.screen_recordings) {
    // Running out of time is no failure: the call goes on with the recordings that are finished.
    if (!in.screen_recordings->wait_idle(in.screen_recording_wait)) {
      QEV_WARN(kTaskTarget)
          .msg("a screen recording did not finish in time; the call is handed off without it");
    }
    screens = in.screen_recordings->finished();
  }
  // 4. The capture.
  auto captured = in.files
                      ? capture_session(in.folder, in.local_name, std::move(screens), *in.files,
                                        std::move(in.recipients), audio, dropped)
                      : tavro::support::Result<void, RecordingError>(err(RecordingError::Disk));
  // 5. Nothing writes the folder any more.
  const auto lib = app.managed().get<RecordingLibrary>();
  // Done before the outcome is looked at, so a failed capture also gives up its hold on the
  // folder.
  if (lib) {
    lib->release(in.id);
    lib->capture_ended();
  }
  if (!captured) {
    QEV_WARN(kTaskTarget)
        .text("error", forms::EnumForm<RecordingError>::names.text(captured.error()))
        .msg("a meeting recording could not be captured");
    update_meeting_recording_entry(app, in.id, RecordingState::Failed, captured.error(), dropped,
                                   0);
    return;
  }
  if (lib) {
    // Started detached on the app's executor, so this function returns without waiting for the
    // hand-off's outcome.
    boost::asio::co_spawn(app.runtime().executor(), advance_recording(app, in.folder),
                          boost::asio::detached);
  }
}

}  // namespace qev::app::recording
