#pragma once
// The camera preview of an Ovidra capture: its own camera pipeline publishes
// into a frame source of the hub's Ovidra-preview kind (cropped to cover,
// not reachable from the pages' frame subscriptions), the owner's page pulls
// one RGBA picture at a time through a single subscription, and the capture's
// device slot releases the pipeline, the source and the recorder in order.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qev/forms/replies.hpp"
#include "qev/media/camera_control.hpp"
#include "qev/media/frame_hub.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::ovidra {

inline constexpr std::uint32_t kPreviewMaxEdge = 640;
inline constexpr std::uint64_t kPreviewMaxArea = 307'200;
inline constexpr std::uint32_t kPreviewMaxFps = 15;

inline constexpr std::string_view kPreviewEdgeText =
    "Die Ovidra-Vorschau darf höchstens 640 Pixel pro Kante groß sein.";
inline constexpr std::string_view kPreviewAreaText = "Die Ovidra-Vorschau ist zu groß.";
inline constexpr std::string_view kPreviewFpsText =
    "Die Ovidra-Vorschau muss zwischen 1 und 15 Bildern pro Sekunde liegen.";
inline constexpr std::string_view kPreviewUnavailable =
    "Die Ovidra-Kameravorschau ist nicht verfügbar.";
inline constexpr std::string_view kPreviewExpired = "Die Ovidra-Kameravorschau ist abgelaufen.";
inline constexpr std::string_view kPreviewNotOpened =
    "Die Ovidra-Kameravorschau konnte nicht geöffnet werden.";
inline constexpr std::string_view kPreviewNotSubscribed =
    "Die Ovidra-Kameravorschau wurde noch nicht abonniert.";
inline constexpr std::string_view kPreviewInvalid = "Die Ovidra-Kameravorschau ist ungültig.";
inline constexpr std::string_view kPreviewBadFormat =
    "Die Ovidra-Kameravorschau hat ein ungültiges Format.";
inline constexpr std::string_view kPreviewUnsafeStop =
    "Die Ovidra-Kameravorschau konnte nicht sicher beendet werden.";
inline constexpr std::string_view kAudioUnsafeStop =
    "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.";
// The worker start's own texts; the commands answer their German ones.
inline constexpr std::string_view kCaptureCancelled = "Ovidra capture was cancelled";
inline constexpr std::string_view kPreviewWorkerUnavailable = "Ovidra preview worker unavailable";
inline constexpr std::string_view kCameraWorkerUnavailable = "camera worker unavailable";

using Outcome = tavro::support::Result<void, std::string>;

// The edges first, then the area, then the frame rate (none: not checked).
Outcome check_preview_limits(std::uint32_t width, std::uint32_t height,
                             std::optional<std::uint32_t> fps);

// Whole milliseconds of a waiting time, saturating.
std::uint64_t retry_after_ms(std::chrono::nanoseconds wait);

// The preview's frame source: "<call generation>:<owner generation>:<session id>".
media::FrameRole preview_source(std::uint64_t call_generation, std::uint64_t owner_generation,
                                std::uint64_t session_id);

// The hub's answer to a pull as the reply of `ovidra_preview_next`.
tavro::support::Result<forms::OvidraPreviewStatus, std::string> preview_status(
    std::uint64_t session_id, media::PullOutcome outcome);

// The capture's recorder worker as the release drives it.
class RecorderHandle {
 public:
  virtual ~RecorderHandle() = default;
  virtual void raise_stop() = 0;
  // Blocks until the worker has ended; true when it ended with a failure.
  virtual bool wait_failed() = 0;
};

// The device slot of one capture; every member takes the slot's lock for a
// short step only (the release joins the pipeline thread outside it).
class OvidraDevices {
 public:
  OvidraDevices() = default;
  ~OvidraDevices();
  OvidraDevices(const OvidraDevices&) = delete;
  OvidraDevices& operator=(const OvidraDevices&) = delete;

  // Starts the preview's camera pipeline (480 x 360 at 20 a second on the
  // selected camera) publishing into `source`; whatever was there before is
  // dropped. English texts for the caller to replace.
  Outcome start_worker(std::shared_ptr<media::FrameHub> hub, media::FrameRole source,
                       std::optional<std::string> camera, media::CameraBackendFactory open);
  bool has_worker() const;
  // Subscribes once for `owner`; later calls only resize (the frame rate stays).
  Outcome subscribe_or_resize(const std::string& owner, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps);
  Outcome resize(std::uint32_t width, std::uint32_t height);
  tavro::support::Result<media::PullOutcome, std::string> pull();

  void set_recorder(std::shared_ptr<RecorderHandle> recorder);
  // Marks an audio device that did not stop safely; never cleared.
  void note_audio_failure();
  // Sticky: every later release of the capture reports it again.
  bool audio_failed() const;
  bool stopped() const;

  // The first half of every stop, never waiting: the request stopped, the
  // recorder told to stop, the camera control shut down.
  void signal_stop();
  // The second half, blocking: the recorder waited for, the pipeline thread
  // joined, the preview source taken off the air and its subscription
  // removed. The text of a device that did not stop safely, the audio one
  // first.
  std::optional<std::string> release_devices();

 private:
  struct Worker {
    media::FrameRole source;
    bool subscribed = false;
    std::uint32_t subscription = 0;
    std::shared_ptr<media::FrameHub> hub;
  };

  mutable std::mutex mu_;  // the device-slot lock
  std::mutex release_mu_;
  bool stopped_ = false;
  bool audio_failed_ = false;
  std::unique_ptr<media::CameraControl> pipeline_;
  std::optional<Worker> worker_;
  std::shared_ptr<RecorderHandle> recorder_;
};

}  // namespace qev::app::ovidra
