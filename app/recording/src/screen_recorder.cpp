/*
 * Records a shared screen on a worker thread, fed through a bounded queue so that offering a frame
 * never waits for the writer. start opens a queue and a worker for each new round; offer passes
 * frames on while recording is accepted, and stop closes the sending side. The worker then drains
 * what is queued, finishes the file and reports the outcome. The recorder's own mutex guards its
 * state and the queue has another, so the worker runs without taking the recorder's lock.
 */
#include "qev/app/recording/screen_recorder.hpp"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <system_error>

#include "qev/log/log.hpp"
#include "qev/media/scaler.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using tavro::support::Err;

std::string_view text(ScreenRecordingError e) {
  switch (e) {
    case ScreenRecordingError::FrameInvalid:
      return "screen recording frame is invalid";
    case ScreenRecordingError::StorageUnavailable:
      return "screen recording storage unavailable";
    case ScreenRecordingError::WriterUnavailable:
      return "screen recording writer unavailable";
    case ScreenRecordingError::WriterFailed:
      return "screen recording writer failed";
  }
  return "screen recording writer failed";
}

// Local time without colons, so 14:07:09 appears as 140709 after the day. The 17 characters fit
// the buffer; strftime returns their count without the ending NUL.
std::string screen_recording_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M%S", &local);
  return std::string(buf, n);
}

// ---- the queue ----

ScreenQueue::Send ScreenQueue::try_send(ScreenMessage&& m) {
  std::lock_guard lock(mu_);
  if (receiver_gone_) return Send::Gone;
  if (items_.size() >= kScreenQueueCapacity) return Send::Full;
  items_.push_back(std::move(m));
  cv_.notify_one();
  return Send::Queued;
}

std::optional<ScreenMessage> ScreenQueue::receive() {
  std::unique_lock lock(mu_);
  // Closing the sender wakes the worker but does not discard frames. Items still queued are handed
  // out first, and only an empty queue with no sender ends the stream.
  cv_.wait(lock, [&] { return !items_.empty() || sender_gone_; });
  if (items_.empty()) return std::nullopt;
  auto m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void ScreenQueue::close_sender() {
  std::lock_guard lock(mu_);
  sender_gone_ = true;
  cv_.notify_all();
}

// Queued frames are freed at once, and later sends get Gone. Nobody is woken, because only the
// receiver itself waits on the condition.
void ScreenQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  items_.clear();
}

// ---- the stale staging sweep ----

namespace {

// The prefix must be followed by a parseable UUID, so a user's folder that merely begins the same
// way is not deleted.
bool is_staging_name(std::string_view name) {
  if (name.size() < kStagingPrefix.size() || !name.starts_with(kStagingPrefix)) return false;
  return proto::Uuid::parse(name.substr(kStagingPrefix.size())).has_value();
}

}  // namespace

void sweep_stale_staging(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    if (!is_staging_name(name)) continue;
    std::error_code sec;
    const auto status = fs::symlink_status(entry.path(), sec);
    if (sec || !fs::is_directory(status)) continue;
    // The age is that of the newest thing in the folder, itself or a direct entry, since writing
    // into an existing file does not update the folder's own time.
    auto newest = fs::last_write_time(entry.path(), sec);
    if (sec) continue;
    std::error_code lec;
    for (fs::directory_iterator inner(entry.path(), lec); !lec && inner != fs::directory_iterator();
         inner.increment(lec)) {
      std::error_code tec;
      // A link gets the lowest time, so that the age of a file elsewhere does not keep the folder
      // alive.
      const auto t = fs::symlink_status(inner->path(), tec).type() == fs::file_type::symlink
                         ? fs::file_time_type::min()
                         : fs::last_write_time(inner->path(), tec);
      if (!tec && t > newest) newest = t;
    }
    // A time in the future, as after a clock change, keeps the folder; without this test the
    // subtraction would give a negative age.
    if (newest > now || now - newest < kStaleStaging) continue;
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    if (rec) {
      QEV_WARN(kScreenRecordingTarget)
          .msg("stale screen recording staging directory could not be removed");
    }
  }
}

namespace {

// Each recording folder is swept once a program run.
void sweep_once(const fs::path& folder) {
  static std::mutex mu;
  static std::set<fs::path> swept;
  // The lock is held through the sweep, so a second worker waits until it is over before it opens
  // a file. Failed sweeps are not repeated, as the folder is already in the set.
  std::lock_guard lock(mu);
  if (!swept.insert(folder).second) return;
  sweep_stale_staging(folder, fs::file_time_type::clock::now());
}

ScreenRecordingOutcome of_kind(ScreenRecordingOutcome::Kind kind) {
  ScreenRecordingOutcome o;
  o.kind = kind;
  return o;
}

ScreenRecordingOutcome failed(ScreenRecordingError e) {
  ScreenRecordingOutcome o;
  o.kind = ScreenRecordingOutcome::Kind::Failed;
  o.error = e;
  return o;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> peer_target_size(std::uint32_t width,
                                                         std::uint32_t height) {
  // The 1.0 keeps small frames from being enlarged. 5120x2880 has the factor 0.75 and gives
  // 3840x2160; 1001x7 keeps its scale and is cut to the even 1000x6. An edge of 1 would be cut to
  // 0 and is raised to 2. Both inputs must be above 0, which the worker checks first.
  const double scale = std::min({3840.0 / width, 2160.0 / height, 1.0});
  const auto edge = [&](std::uint32_t v) {
    auto out = static_cast<std::uint32_t>(v * scale) & ~1u;
    return out < 3 ? 2u : out;
  };
  return {edge(width), edge(height)};
}

namespace {

// A peer's frame at the recording's size in RGBA; none when it cannot be read.
struct PeerScaler {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> target;
  media::ScaleScratch scratch;
  std::vector<std::uint8_t> scaled;

  std::optional<RecordingFrame> convert(const media::FrameImage& image) {
    // target must be set before the call. It stays the same for the whole recording, so a frame
    // that arrives in another size is scaled to the first one's target.
    const auto [w, h] = *target;
    std::optional<media::PackedI420> packed;
    if (image.layout() != media::PixelLayout::I420) {
      packed = media::to_packed_i420(image);
      if (!packed) return std::nullopt;
    }
    const auto planes = media::plane_layout(image, packed ? &*packed : nullptr);
    if (!planes) return std::nullopt;
    const std::size_t chroma = std::size_t{media::half_up(w)} * media::half_up(h);
    // One full plane and two chroma planes with halved sides: 1920x1080 needs 2073600 + 2 * 518400
    // = 3110400 bytes. The buffer is reused from frame to frame.
    scaled.assign(std::size_t{w} * h + 2 * chroma, 0);
    media::Scaler::scale_i420(*planes, {0, 0, double(image.width()), double(image.height())}, w, h,
                              scaled, scratch);
    // New for each frame, unlike the scratch buffers, because the returned frame shares ownership
    // of its pixels.
    auto rgba = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * 4 * h);
    media::i420_to_rgba_into(scaled, w, h, *rgba);
    if (rgba->size() != std::size_t{w} * 4 * h) return std::nullopt;
    return RecordingFrame{std::move(rgba), w * 4ull, w, h, 1};
  }
};

}  // namespace

// ---- the worker ----

void run_screen_recording_worker(std::shared_ptr<ScreenQueue> queue, fs::path folder,
                                 std::string name, ScreenOutcomeCallback outcome,
                                 std::shared_ptr<ScreenRecordingWriterFactory> factory) {
  // Runs here on the worker, so that deleting old folders does not hold up the caller of start.
  sweep_once(folder);
  std::unique_ptr<ScreenRecordingWriter> writer;
  std::uint64_t base = 0;
  std::chrono::system_clock::time_point started_at{};
  std::optional<std::uint64_t> last_offset;
  std::optional<ScreenRecordingOutcome> result;
  PeerScaler peer;
  while (auto m = queue->receive()) {
    RecordingFrame frame;
    if (const auto* local = std::get_if<GatedFrame>(&m->frame)) {
      frame = {local->pixels, local->stride, local->width, local->height, local->format};
    } else {
      const auto& image = std::get<media::FrameImage>(m->frame);
      if (!peer.target) {
        // A frame without area must not fix the target, as its size would be divided by.
        if (image.width() == 0 || image.height() == 0) continue;
        peer.target = peer_target_size(image.width(), image.height());
      }
      auto converted = peer.convert(image);
      if (!converted) {
        QEV_DEBUG(kScreenRecordingTarget)
            .msg("screen recording dropped a received frame it could not read");
        continue;
      }
      frame = std::move(*converted);
    }
    // The file is opened only when the first usable frame is there, as the factory needs one. Its
    // stamp becomes the zero point, and a recording without frames opens no writer.
    if (!writer) {
      auto opened = factory->open(folder, name, frame);
      if (!opened) {
        result = failed(opened.error());
        break;
      }
      writer = std::move(opened).value();
      base = m->stamp;
      started_at = std::chrono::system_clock::now();
    }
    // A stamp earlier than the base counts as 0, since the unsigned subtraction would wrap to a
    // huge offset.
    const std::uint64_t offset = m->stamp > base ? m->stamp - base : 0;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      writer->abort();
      writer.reset();
      result = failed(ScreenRecordingError::FrameInvalid);
      break;
    }
    // Offsets passed on must grow. With base 1000 and a last noted offset of 40, the stamps 1040
    // and 1020 give 40 and 20 and are both dropped.
    if (last_offset && *last_offset >= offset) {
      QEV_DEBUG(kScreenRecordingTarget)
          .msg("screen recording dropped a frame without a later timestamp");
      continue;
    }
    auto written = writer->write(frame, offset);
    if (!written) {
      writer->abort();
      writer.reset();
      result = failed(written.error());
      break;
    }
    if (!*written) last_offset = offset;
  }
  // After a failure the sender may still be offering frames; from here on it gets Gone, and the
  // frames already queued are released.
  queue->close_receiver();
  if (!result) {
    // No writer and no error means that no usable frame ever came.
    if (!writer) {
      result = of_kind(ScreenRecordingOutcome::Kind::NothingRecorded);
    } else {
      auto finished = writer->finish();
      writer.reset();
      if (!finished) {
        result = failed(finished.error());
      } else if (!*finished) {
        result = of_kind(ScreenRecordingOutcome::Kind::NothingRecorded);
      } else {
        ScreenRecordingOutcome o;
        o.kind = ScreenRecordingOutcome::Kind::Saved;
        o.file = **finished;
        o.started_at = started_at;
        result = o;
      }
    }
  }
  if (result->kind == ScreenRecordingOutcome::Kind::Failed) {
    QEV_WARN(kScreenRecordingTarget)
        .text("error", text(result->error))
        .msg("screen recording was not saved");
  }
  // The final outcome is reported from the worker's thread, after the writer is gone.
  if (outcome && *outcome) (*outcome)(*result);
}

// ---- the recorder ----

ScreenRecorder::ScreenRecorder(std::shared_ptr<ScreenRecordingWriterFactory> factory)
    : factory_(std::move(factory)) {}

ScreenRecorder::~ScreenRecorder() {
  close_and_join();
}

// Closing the sender lets the worker finish by itself. It stays in workers_ and is joined later,
// by reap_locked or close_and_join.
void ScreenRecorder::end_current_locked() {
  if (current_) current_->close_sender();
  current_.reset();
  accepting_ = false;
}

void ScreenRecorder::reap_locked() {
  std::vector<Worker> kept;
  for (auto& w : workers_) {
    // done is the last thing a worker sets, so the join below returns almost at once though mu_ is
    // held. Running workers are kept and not waited for.
    if (!w.done->load()) {
      kept.push_back(std::move(w));
      continue;
    }
    w.thread.join();
    if (w.failed->load()) {
      QEV_WARN(kScreenRecordingTarget).msg("screen recording worker stopped unexpectedly");
    }
  }
  workers_ = std::move(kept);
}

// Starts a round once. Called again with the key of the running round, it takes up recording after
// pause_if; a remembered round that has ended is refused.
bool ScreenRecorder::start(const ScreenRecordingKey& key, fs::path folder, bool allowed,
                           bool passing, ScreenOutcomeCallback outcome) {
  if (!allowed || !passing) return false;
  std::lock_guard lock(mu_);
  reap_locked();
  if (seen_.contains(key.round)) {
    if (!current_ || current_key_ != key) return false;
    armed_ = true;
    // A round taken up again while set_paused is in force is only armed; frames flow once that
    // pause is lifted.
    accepting_ = !paused_;
    return true;
  }
  if (current_) {
    // A new round takes over only within the same call and share. While another call or share is
    // being recorded, the start is refused and that recording goes on.
    if (current_key_.call_generation != key.call_generation ||
        current_key_.share_generation != key.share_generation)
      return false;
    end_current_locked();
  }
  seen_.insert(key.round);
  seen_order_.push_back(key.round);
  // Keeps the memory bounded: the oldest round is forgotten first, and the set and the queue lose
  // it together.
  while (seen_order_.size() > kRememberedRounds) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  auto queue = std::make_shared<ScreenQueue>();
  auto name = screen_recording_name(std::chrono::system_clock::now());
  // The flags are shared with the thread because the Worker is moved between vectors while the
  // thread runs.
  Worker w{
      {}, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  try {
    w.thread = std::thread(
        [queue, folder, name, outcome, factory = factory_, done = w.done, bad = w.failed] {
          tavro::support::name_this_thread("qev-screen-rec");
          // An exception leaving a thread function would end the program. Here the queue is
          // closed, so senders learn of it, and the flag is raised for whoever joins.
          try {
            run_screen_recording_worker(queue, folder, name, outcome, factory);
          } catch (...) {
            queue->close_receiver();
            bad->store(true);
          }
          done->store(true);
        });
  } catch (const std::system_error& e) {
    QEV_WARN(kScreenRecordingTarget)
        .text("error", e.what())
        .msg("screen recording worker unavailable");
    // The caller gets a Failed outcome as well as false. The round is already remembered, so
    // another start with the same key is refused too.
    if (outcome && *outcome) (*outcome)(failed(ScreenRecordingError::StorageUnavailable));
    return false;
  }
  workers_.push_back(std::move(w));
  current_ = std::move(queue);
  current_key_ = key;
  accepting_ = true;
  armed_ = true;
  paused_ = false;
  // Reported on the caller's thread with mu_ held. No frame or stop can reach the queue until
  // then, so the worker's own outcome comes after Started.
  if (outcome && *outcome) (*outcome)(of_kind(ScreenRecordingOutcome::Kind::Started));
  return true;
}

void ScreenRecorder::send_locked(ScreenMessage&& m) {
  if (!current_ || !accepting_) return;
  // Full is passed over on purpose: the frame is lost and recording goes on. Gone means the worker
  // has ended, so the queue is dropped and running() turns false.
  if (current_->try_send(std::move(m)) == ScreenQueue::Send::Gone) {
    current_->close_sender();
    current_.reset();
  }
}

void ScreenRecorder::offer(GatedFrame frame, std::uint64_t stamp) {
  std::lock_guard lock(mu_);
  send_locked({std::move(frame), stamp});
}

void ScreenRecorder::offer(media::FrameImage frame) {
  // The stamp is read before the frame is moved into the message.
  const auto stamp = frame.captured_at();
  std::lock_guard lock(mu_);
  send_locked({std::move(frame), stamp});
}

void ScreenRecorder::stop() {
  std::lock_guard lock(mu_);
  end_current_locked();
}

void ScreenRecorder::stop_if(const ScreenRecordingKey& key) {
  std::lock_guard lock(mu_);
  if (current_ && current_key_ == key) end_current_locked();
}

// Disarming means that set_paused(false) alone does not bring frames back; that takes another
// start with the same key.
void ScreenRecorder::pause_if(const ScreenRecordingKey& key) {
  std::lock_guard lock(mu_);
  if (!current_ || current_key_ != key) return;
  accepting_ = false;
  armed_ = false;
}

void ScreenRecorder::set_paused(bool paused) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  paused_ = paused;
  // Lifting the pause restores what armed_ says, so a recording halted by pause_if meanwhile stays
  // halted.
  accepting_ = paused ? false : armed_;
}

// By now only the current queue can still have an open sender, so after closing it each worker
// will come to its end.
void ScreenRecorder::close_and_join() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    end_current_locked();
    workers = std::move(workers_);
    workers_.clear();
  }
  // Joined without mu_, because a worker may need long to finish its file, and an outcome callback
  // that calls the recorder would otherwise wait for the lock held here.
  for (auto& w : workers) {
    w.thread.join();
    if (w.failed->load()) {
      QEV_WARN(kScreenRecordingTarget).msg("screen recording worker stopped unexpectedly");
    }
  }
}

bool ScreenRecorder::running() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

bool ScreenRecorder::accepting() const {
  std::lock_guard lock(mu_);
  return current_ && accepting_;
}

std::size_t ScreenRecorder::worker_count() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace qev::app::recording
