#pragma once
// The screen recording of a share while a meeting recording runs. A
// `ScreenRecorder` runs at most one recording at a time: frames are offered
// into a queue of two entries without ever waiting (a full queue drops the
// frame), and a worker thread of its own hands every frame with a later time
// offset to a writer from the recorder's factory, then reports the outcome.
// The writer that this program installs encodes H.264 into an MP4 file.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qev/media/frame_image.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::recording {

inline constexpr std::string_view kScreenRecordingTarget =
    "qev_app::surface::engine_bridge::sharing::recording";
// Rounds a recorder remembers; one more forgets the oldest.
inline constexpr std::size_t kRememberedRounds = 1'024;
inline constexpr std::size_t kScreenQueueCapacity = 2;
inline constexpr std::string_view kStagingPrefix = ".screen-recording-";
// A staging folder left this long without activity belongs to no running recording.
inline constexpr std::chrono::seconds kStaleStaging{600};

using SharedPixels = std::shared_ptr<const std::vector<std::uint8_t>>;

// A frame of the local share as the curtain gate passed it: kinds 0 and 1 are
// fresh captures, 2 and above repeats and stand-ins. Formats 0 (BGRA) and 1
// (RGBA) are four bytes a pixel.
struct GatedFrame {
  std::uint32_t kind = 0;
  SharedPixels pixels;
  std::uint64_t stride = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t format = 0;
};

// What a writer gets: the frame's pixels, shared (never copied on the way).
struct RecordingFrame {
  SharedPixels pixels;
  std::uint64_t stride = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t format = 0;
};

struct ScreenRecordingKey {
  proto::Uuid round;
  std::uint64_t call_generation = 0;
  std::uint64_t share_generation = 0;
  bool operator==(const ScreenRecordingKey&) const = default;
};

enum class ScreenRecordingError : std::uint8_t {
  FrameInvalid = 0,
  StorageUnavailable = 1,
  WriterUnavailable = 2,
  WriterFailed = 3,
};
std::string_view text(ScreenRecordingError e);

struct ScreenRecordingOutcome {
  enum class Kind : std::uint8_t { Started, NothingRecorded, Failed, Saved };
  Kind kind = Kind::Started;
  ScreenRecordingError error = ScreenRecordingError::WriterFailed;  // Failed
  std::filesystem::path file;                                       // Saved
  std::chrono::system_clock::time_point started_at{};               // Saved: when the writer opened
};
using ScreenOutcomeCallback = std::shared_ptr<std::function<void(const ScreenRecordingOutcome&)>>;

template <class T>
using ScreenResult = tavro::support::Result<T, ScreenRecordingError>;

class ScreenRecordingWriter {
 public:
  virtual ~ScreenRecordingWriter() = default;
  // True when the writer skipped the frame. `offset` counts from the first
  // written frame, in nanoseconds.
  virtual ScreenResult<bool> write(const RecordingFrame& frame, std::uint64_t offset) = 0;
  // The kept file, or none when nothing was kept.
  virtual ScreenResult<std::optional<std::filesystem::path>> finish() = 0;
  virtual void abort() = 0;
};

class ScreenRecordingWriterFactory {
 public:
  virtual ~ScreenRecordingWriterFactory() = default;
  virtual ScreenResult<std::unique_ptr<ScreenRecordingWriter>> open(
      const std::filesystem::path& folder, const std::string& name,
      const RecordingFrame& first) = 0;
};

// Refuses every open.
class UnavailableScreenRecordingWriterFactory final : public ScreenRecordingWriterFactory {
 public:
  ScreenResult<std::unique_ptr<ScreenRecordingWriter>> open(const std::filesystem::path&,
                                                            const std::string&,
                                                            const RecordingFrame&) override {
    return tavro::support::Err(ScreenRecordingError::WriterUnavailable);
  }
};

// H.264 in MP4 through GStreamer (appsrc, the encoder Debian provides, mp4mux,
// filesink). The unfinished file lives in a staging folder
// ".screen-recording-<uuid>" inside the recording folder; `finish` moves it
// next to it as "<name>.mp4" (never over an existing file). Every frame is
// scaled to the first frame's size, made even. The writer never waits for
// the encoder: while more than `max_pending_bytes` wait in its source, a
// frame is skipped.
class Mp4ScreenRecordingWriterFactory final : public ScreenRecordingWriterFactory {
 public:
  explicit Mp4ScreenRecordingWriterFactory(std::uint64_t max_pending_bytes = 64ull << 20)
      : max_pending_bytes_(max_pending_bytes) {}
  ScreenResult<std::unique_ptr<ScreenRecordingWriter>> open(const std::filesystem::path& folder,
                                                            const std::string& name,
                                                            const RecordingFrame& first) override;
  // The H.264 encoder element found, or none.
  static std::optional<std::string> encoder();

 private:
  std::uint64_t max_pending_bytes_;
};

// The recording's queue of two messages: one sending end (the recorder), one
// receiver (the worker), each hearing when the other has gone.
// A local frame with the share worker's clock, or a peer's frame as the
// frame hub keeps it with its capture time.
struct ScreenMessage {
  std::variant<GatedFrame, media::FrameImage> frame;
  std::uint64_t stamp = 0;
};
class ScreenQueue {
 public:
  enum class Send : std::uint8_t { Queued, Full, Gone };
  Send try_send(ScreenMessage&& m);
  // Waits for a message; none once the sender has gone and the queue is empty.
  std::optional<ScreenMessage> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScreenMessage> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Stale staging folders of earlier recordings in `folder` (inactive for at
// least 600 s, not in the future) removed; `now` is the current file time.
void sweep_stale_staging(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// The worker's body: frames into the writer, the outcome to the callback.
void run_screen_recording_worker(std::shared_ptr<ScreenQueue> queue, std::filesystem::path folder,
                                 std::string name, ScreenOutcomeCallback outcome,
                                 std::shared_ptr<ScreenRecordingWriterFactory> factory);

class ScreenRecorder {
 public:
  explicit ScreenRecorder(std::shared_ptr<ScreenRecordingWriterFactory> factory =
                              std::make_shared<UnavailableScreenRecordingWriterFactory>());
  ~ScreenRecorder();
  ScreenRecorder(const ScreenRecorder&) = delete;
  ScreenRecorder& operator=(const ScreenRecorder&) = delete;

  // Starts, resumes or refuses; true when a recording for `key` runs afterwards.
  bool start(const ScreenRecordingKey& key, std::filesystem::path folder, bool allowed,
             bool passing, ScreenOutcomeCallback outcome);
  // Never waits: a full queue or no accepting recording drops the frame.
  void offer(GatedFrame frame, std::uint64_t stamp);
  // A peer's frame, stamped with its capture time.
  void offer(media::FrameImage frame);
  void stop();
  void stop_if(const ScreenRecordingKey& key);
  void pause_if(const ScreenRecordingKey& key);
  void set_paused(bool paused);
  // Ends the running recording and joins every worker (blocking).
  void close_and_join();

  bool running() const;
  bool accepting() const;
  std::size_t worker_count() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<bool>> failed;  // ended by an exception
  };
  void end_current_locked();
  void send_locked(ScreenMessage&& m);
  void reap_locked();

  std::shared_ptr<ScreenRecordingWriterFactory> factory_;
  mutable std::mutex mu_;
  std::shared_ptr<ScreenQueue> current_;
  ScreenRecordingKey current_key_;
  bool accepting_ = false;
  bool armed_ = false;
  bool paused_ = false;
  std::set<proto::Uuid> seen_;
  std::deque<proto::Uuid> seen_order_;
  std::vector<Worker> workers_;
};

// The one size a peer's share is recorded at, fixed by its first frame:
// within 3840 x 2160, never enlarged, each edge even and at least 2.
std::pair<std::uint32_t, std::uint32_t> peer_target_size(std::uint32_t width, std::uint32_t height);

// The recording name: the local date and time as "%Y-%m-%d %H%M%S".
std::string screen_recording_name(std::chrono::system_clock::time_point at);

}  // namespace qev::app::recording
