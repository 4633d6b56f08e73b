#include "qev/app/recording/screen_videos.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "qev/app/recording/recording_files.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/log/log.hpp"

namespace qev::app::recording {

using tavro::support::Err;
using tavro::support::Ok;

namespace {
constexpr std::string_view kHandOffTarget = "qev::recording";
}  // namespace

ScreenOutcomeCallback ScreenRecordingTracker::keeper(std::optional<std::string> sharer,
                                                     ScreenOutcomeCallback next) {
  return std::make_shared<std::function<void(const ScreenRecordingOutcome&)>>(
      [self = shared_from_this(), sharer = std::move(sharer),
       next = std::move(next)](const ScreenRecordingOutcome& o) {
        {
          std::lock_guard lock(self->mu_);
          if (o.kind == ScreenRecordingOutcome::Kind::Started) {
            ++self->running_;
          } else {
            if (self->running_ > 0) --self->running_;
            if (o.kind == ScreenRecordingOutcome::Kind::Saved)
              self->finished_.push_back({o.file, o.started_at, sharer});
          }
          self->cv_.notify_all();
        }
        if (o.kind != ScreenRecordingOutcome::Kind::Started && next && *next) (*next)(o);
      });
}

bool ScreenRecordingTracker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

std::vector<FinishedScreenRecording> ScreenRecordingTracker::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::size_t ScreenRecordingTracker::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

tavro::support::Result<void, RecordingError> place_file(const fs::path& source,
                                                        const fs::path& target) {
  if (!target.has_parent_path() || target.parent_path().empty())
    return Err(RecordingError::Invalid);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Err(RecordingError::Disk);
  if (!fs::remove(target, ec) && ec) return Err(RecordingError::Disk);
  if (::link(source.c_str(), target.c_str()) == 0) return Ok();
  // Another file system: a synced copy under a temporary name, then moved.
  const auto temporary = target.parent_path() / ("." + target.filename().string() + ".part");
  {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!in || !out) return Err(RecordingError::Disk);
    out << in.rdbuf();
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return Err(RecordingError::Disk);
    }
  }
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  fs::rename(temporary, target, ec);
  if (!synced || ec) {
    fs::remove(temporary, ec);
    return Err(RecordingError::Disk);
  }
  return Ok();
}

tavro::support::Result<std::vector<forms::CallVideo>, RecordingError> carry_screen_recordings(
    const fs::path& session_folder, std::vector<FinishedScreenRecording> finished,
    const std::string& local_name, const std::vector<forms::TrackEntry>& tracks) {
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  std::vector<forms::CallVideo> videos;
  std::uint64_t total = 0;
  for (const auto& f : finished) {
    if (videos.size() >= kMaxCarriedVideos) {
      QEV_WARN(kHandOffTarget)
          .msg("more screen recordings than a hand-off carries; the rest stay local only");
      break;
    }
    std::error_code ec;
    const auto status = fs::symlink_status(f.file, ec);
    if (ec || !fs::is_regular_file(status)) {
      QEV_WARN(kHandOffTarget).msg("a screen recording is no longer there; it is not handed off");
      continue;
    }
    const auto size = fs::file_size(f.file, ec);
    if (ec || size > kMaxVideoBytes || total + size > kMaxCarriedVideoBytes) {
      QEV_WARN(kHandOffTarget)
          .msg("a screen recording is too large for the hand-off; it stays local only");
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "video/share-%02zu.mp4", videos.size() + 1);
    if (auto placed = place_file(f.file, session_folder / name); !placed)
      return Err(placed.error());
    std::string shown = local_name;
    if (f.sharer) {
      shown = "Guest";
      for (const auto& t : tracks)
        if (t.participant == *f.sharer) {
          shown = t.display_name;
          break;
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(f.started_at.time_since_epoch())
            .count();
    videos.push_back({name, shown, rfc3339_utc_millis(ms)});
    total += size;
  }
  return videos;
}

namespace {

class ScreenTap final : public rtc::RemoteVideoSink {
 public:
  ScreenTap(std::string participant, std::shared_ptr<ScreenRecordingTargets> targets,
            std::shared_ptr<rtc::RemoteVideoSink> inner)
      : participant_(std::move(participant)),
        targets_(std::move(targets)),
        inner_(std::move(inner)) {}
  // On the receiving thread: the picture is shared, never copied.
  void on_frame(media::FrameImage frame) override {
    if (inner_) inner_->on_frame(frame);
    targets_->record_peer_frame(participant_, std::move(frame));
  }

 private:
  const std::string participant_;
  std::shared_ptr<ScreenRecordingTargets> targets_;
  std::shared_ptr<rtc::RemoteVideoSink> inner_;
};

}  // namespace

std::shared_ptr<rtc::RemoteVideoSink> ScreenVideoTaps::screen_sink(
    std::string_view participant_id) {
  return std::make_shared<ScreenTap>(std::string(participant_id), targets_,
                                     inner_ ? inner_->screen_sink(participant_id) : nullptr);
}

void add_recording_chat_line(std::vector<forms::ChatMessage>& messages, std::string id,
                             std::string path, std::int64_t at) {
  if (std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.id == id; }))
    return;
  forms::ChatMessage line;
  line.id = std::move(id);
  line.at = at;
  line.system = true;
  line.recording_path = std::move(path);
  const auto before = [](const forms::ChatMessage& a, const forms::ChatMessage& b) {
    return a.at != b.at ? a.at < b.at : a.id < b.id;
  };
  if (messages.size() <= 20) {
    messages.insert(std::upper_bound(messages.begin(), messages.end(), line, before),
                    std::move(line));
  } else {
    messages.push_back(std::move(line));
    std::stable_sort(messages.begin(), messages.end(), before);
  }
  if (messages.size() > forms::ChatSnapshot::kMaxMessages)
    messages.erase(messages.begin(),
                   messages.end() - static_cast<std::ptrdiff_t>(forms::ChatSnapshot::kMaxMessages));
}

void update_screen_recording_error(surface::App& app, std::uint64_t call_generation,
                                   const ScreenRecordingOutcome& outcome, std::string line_id,
                                   std::int64_t now_ms) {
  using Kind = ScreenRecordingOutcome::Kind;
  if (outcome.kind != Kind::Saved && outcome.kind != Kind::Failed) return;
  auto st = app.managed().get<state::AppState>();
  if (!st) return;
  const auto applies = [&](const state::AppSnapshot& s) {
    return s.join.state == forms::JoinState::InCall &&
           s.call_generation == std::to_string(call_generation);
  };
  if (!applies(st->snapshot())) return;
  app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
    if (!applies(s)) return;
    std::erase_if(s.errors, [](const forms::ErrorEntry& e) { return e.id == kScreenErrorKey; });
    if (outcome.kind == Kind::Saved) {
      add_recording_chat_line(s.chat.messages, std::move(line_id), outcome.file.string(), now_ms);
    } else {
      s.errors.push_back({std::string(kScreenErrorKey), forms::ErrorClass::Feature,
                          forms::ErrorArea::App, std::string(kScreenErrorText), std::nullopt});
    }
  }));
}

}  // namespace qev::app::recording
