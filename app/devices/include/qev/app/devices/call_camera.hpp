#pragma once
// The camera of a running call. Five inputs (mode, mute, the speaking signal
// of mode auto, the lease to an Ovidra capture, the permission) decide two
// outputs: whether the call's video is on and the demand handed to the
// camera's pipeline. Every member runs under the call service's lock; the
// pipeline reaches the call only through a message queue (lists, list
// failures and "status changed", which carries no status: its reader asks
// the control when it handles the message).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "qev/app/devices/camera_errors.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/media/camera.hpp"
#include "qev/media/camera_control.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kCameraServiceEnded = "Der Kameradienst wurde beendet.";
inline constexpr std::string_view kCameraServiceUnavailableText =
    "Der Kameradienst ist nicht verfügbar.";
inline constexpr std::string_view kCameraStartFailed =
    "Der Kameradienst konnte nicht gestartet werden.";
inline constexpr std::string_view kCameraPathMissing = "Der Kamerabildpfad ist nicht verfügbar.";
inline constexpr std::string_view kCameraSourceMissing = "Die Kameraquelle ist nicht verfügbar.";

// The camera pipeline as the call steers it.
class CallCameraControl {
 public:
  virtual ~CallCameraControl() = default;
  virtual bool set_demand(media::CameraDemand demand, std::uint32_t style) = 0;
  virtual bool select_device(std::optional<std::string> id, media::SelectionReply reply) = 0;
  virtual bool wake() = 0;
  virtual media::CameraStatus status() const = 0;
  virtual std::optional<media::CameraDevice> running_device() const = 0;
  virtual bool background_unavailable() const { return false; }
  virtual void shutdown() = 0;
  // Shuts down and waits for the pipeline thread; blocking.
  virtual void join() = 0;
};
std::unique_ptr<CallCameraControl> steer(std::unique_ptr<media::CameraControl> control);

// What the pipeline tells the call, in the order it told it.
struct CameraStatusChanged {
  bool operator==(const CameraStatusChanged&) const = default;
};
using CameraMessage =
    std::variant<std::vector<media::CameraDevice>, media::CameraError, CameraStatusChanged>;

// Unbounded: it is fed only by the call's own pipeline, which posts at most
// once per status change and once per list change. Posting never blocks and
// takes no lock of the control, so it may run inside the control's lock.
class CameraMessages {
 public:
  void post(CameraMessage m);
  // Called after every post and at the close, outside the queue's lock (the
  // status task's waker); set before the pipeline starts posting.
  void notify_with(std::function<void()> wake);
  std::optional<CameraMessage> take();
  bool closed() const;
  // Waits until a message comes or the queue closes (none then).
  std::optional<CameraMessage> wait();
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> wake_;
  std::deque<CameraMessage> queue_;
  bool closed_ = false;
};

// The status output of the pipeline's sinks: posts "status changed" only.
std::function<void(const media::CameraStatus&)> status_listener(
    std::weak_ptr<CameraMessages> messages);
// The list listener: forwards lists and list failures unchanged.
media::CameraListListener list_listener(std::weak_ptr<CameraMessages> messages);

// The call's video switches: the local video on or off, and the hold while
// the camera is lent to an Ovidra capture.
struct CallVideo {
  std::function<void(bool on)> set_enabled;
  std::function<void(bool held)> set_held;
};

struct CallCameraSettings {
  std::optional<std::string> device;
  std::uint32_t style = 0;
  bool always_send = false;
  bool muted = false;
};

class CallCamera {
 public:
  enum class State : std::uint8_t { Ready, NoCamera };

  // Video off, demand held (the camera waits for the permission); mode always
  // or auto after the setting.
  CallCamera(std::unique_ptr<CallCameraControl> control, std::shared_ptr<CameraMessages> messages,
             CallVideo video, const CallCameraSettings& settings);
  ~CallCamera();
  CallCamera(const CallCamera&) = delete;
  CallCamera& operator=(const CallCamera&) = delete;

  bool active() const { return wanted_ && !muted_ && (always_ || auto_signal_); }
  bool video_on() const { return active() && granted_; }
  media::CameraDemand demand() const {
    return {wanted_, muted_ || leased_ || !granted_, always_, auto_signal_};
  }

  // Whether the control took the mode.
  bool set_mode(forms::CameraMode mode);
  void set_style(std::uint32_t style);
  // The saved always-send flag: the mode follows it unless it is off.
  void take_always(bool always);
  void set_auto_signal(bool on);
  void set_leased(bool leased);
  void set_muted(bool muted);
  // The new selection sequence and the control's answer, or the text when the
  // control has ended.
  tavro::support::Result<std::uint64_t, std::string> select_device(std::optional<std::string> id,
                                                                   media::SelectionReply reply);

  // The start rule: true (and the question marked asked) when a permission
  // question should start now; `question_running` is the task slot.
  bool claim_permission_question(bool question_running);
  // An answer of the question; the permission text if any.
  std::optional<std::string> apply_permission(CameraPermissionAnswer answer);
  // After an answer "no camera" of a question started at `generation`.
  void mark_no_camera(std::uint64_t generation);
  // A list or list failure from the pipeline.
  void take_list(const media::CameraList& listing);
  // A status read after "status changed": a refused camera withdraws the grant.
  void take_status(const media::CameraStatus& status);
  // What a publication of `status` writes.
  CameraStatusView view(const media::CameraStatus& status) const;

  media::CameraStatus status() const;
  CallCameraControl& control() { return *control_; }
  const std::shared_ptr<CameraMessages>& messages() const { return messages_; }
  // Video off and the control shut down; the pipeline thread is joined by join().
  void shutdown();
  void join();

  State state() const { return state_; }
  std::uint64_t no_camera_generation() const { return no_camera_generation_; }
  std::uint64_t list_generation() const { return list_generation_; }
  std::uint64_t selection_sequence() const { return selection_sequence_; }
  std::uint64_t style_revision() const { return style_revision_; }
  std::uint64_t mode_revision() const { return mode_revision_; }
  forms::CameraMode mode() const { return mode_; }
  std::uint32_t style() const { return style_; }
  bool granted() const { return granted_; }
  bool requested() const { return requested_; }
  bool muted() const { return muted_; }
  bool leased() const { return leased_; }
  bool available() const { return available_; }

 private:
  bool recompute();

  std::unique_ptr<CallCameraControl> control_;
  std::shared_ptr<CameraMessages> messages_;
  CallVideo video_;
  State state_ = State::Ready;
  std::uint64_t no_camera_generation_ = 0;
  std::uint64_t selection_sequence_ = 0;
  std::uint64_t mode_revision_ = 0;
  std::uint64_t style_revision_ = 0;
  std::uint64_t list_generation_ = 0;
  std::uint32_t style_ = 0;
  bool wanted_ = true;
  bool muted_ = false;
  bool always_ = false;
  bool auto_signal_ = false;
  bool leased_ = false;
  bool granted_ = false;
  bool requested_ = false;
  bool available_ = false;
  forms::CameraMode mode_ = forms::CameraMode::Auto;
};

// Publishes the call camera's state with the control's current status.
void publish_camera_error(state::AppState& app, const CallCamera& camera,
                          const std::function<void(const state::AppSnapshot&)>& emit);

// One message of the pipeline: a list reaches the snapshot, then the current
// status is read and published.
void handle_camera_message(state::AppState& app, CallCamera& camera, const CameraMessage& message,
                           const std::function<void(const state::AppSnapshot&)>& emit);

// An answer of the permission question started at `generation`.
void apply_camera_permission(state::AppState& app, CallCamera& camera,
                             CameraPermissionAnswer answer, std::uint64_t generation,
                             const std::function<void(const state::AppSnapshot&)>& emit);

}  // namespace qev::app::devices
