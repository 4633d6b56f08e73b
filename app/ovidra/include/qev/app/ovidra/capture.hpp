#pragma once
// One running Ovidra capture in the call service's Ovidra slot, and how it
// borrows and gives back the call's media: the first media lease pauses the
// engine (peers see "customizing"), lends the call camera and pauses the
// audio worker; the end of the last lease resumes them in the reverse order.
// The end routine runs as a task of its own that its callers only await, so
// a caller that is abandoned never abandons a half-done resume.
//
// The ovidra library also holds the window lifetimes of the panel and the settings window (consent,
// owner tokens, request ids, at most 256 a lifetime), the start (microphone permission, media
// lease, microphone source, recorder), cancel and drain (a hidden panel's failed drain is logged;
// the settings window's opening waits for the panel's), the phases for the page, the profile
// (`save_ovidra_profile`, `defer_ovidra_onboarding`) and its ten commands. Peers are not told we
// are customizing: the wire carries only the speaking flag, so they see silence and the camera
// stop. The settings window has no Ovidra page; the panel offers the capture while no profile is
// saved.
//
// The camera preview (`ovidra_preview_subscribe`, `_resize`, `_next`, each re-checking the owner
// window): edges 1 to 640, area up to 640 x 480, 1 to 15 a second; replies carry RGBA numbers or
// `retry_after_ms`; the preview's pipeline publishes into a frame source of the hub's
// Ovidra-preview kind (cropped to cover, unreachable from the pages' frame subscriptions), one
// subscription per capture. The end routine releases the devices in order: recorder, pipeline
// joined, source off the air, subscription removed (an unsafe-audio text, once set, is kept).
// `qev_app_ovidra_bench` writes a 640 x 480 reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/ovidra/lifetimes.hpp"
#include "qev/app/ovidra/preview.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/media/ovidra_capture.hpp"

namespace qev::app::ovidra {

inline constexpr std::string_view kCallChanged =
    "Das Gespräch hat sich geändert. Bitte erneut versuchen.";
inline constexpr std::string_view kAudioUnsafe =
    "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.";
inline constexpr std::string_view kPauseFailed =
    "Audiowiedergabe und Mikrofon konnten nicht sicher pausiert werden.";
inline constexpr std::string_view kResumeFailed =
    "Audiowiedergabe und Mikrofon konnten nicht sicher fortgesetzt werden.";
inline constexpr std::string_view kLeaseWithoutCall =
    "Die Ovidra-Aufnahme besitzt kein Gespräch für die Medienfreigabe.";
inline constexpr std::string_view kCaptureRunning = "Die Ovidra-Aufnahme läuft bereits.";
inline constexpr std::string_view kCallStarting = "Ein Gespräch wird gerade gestartet.";
inline constexpr std::string_view kCaptureEnded = "Die Ovidra-Aufnahme wurde beendet.";
inline constexpr std::string_view kBadRequestId = "Die Ovidra-Anfrage-ID ist ungültig.";
inline constexpr std::string_view kOtherWindow =
    "Diese Ovidra-Anfrage gehört zu einem anderen Fenster.";
inline constexpr std::string_view kDrainLogTarget =
    "qev_app::surface::engine_bridge::call::ovidra_capture";

using Outcome = Result<void>;

// The capture's subscription to its recorder's phases: the channel with the
// generation last seen, and the recorder's stop and end as the phases are
// read against them.
struct OvidraPhaseSource {
  async::WatchReceiver<media::OvidraPhase> phases;
  std::uint64_t seen = 0;
  std::function<bool()> stop_requested;
  std::function<bool()> finished;

  // A value is consistent when it is terminal exactly when the worker finished.
  bool consistent(const media::OvidraPhase& phase) const;
  // The current value, unmarked, when the worker runs and it is consistent.
  std::optional<media::OvidraPhase> peek() const;
};

bool terminal(const media::OvidraPhase& phase);

// The two permission states of a capture: "unknown", "granted" or "denied".
struct OvidraPermissions {
  std::string microphone = "unknown";
  std::string camera = "unknown";
};

class OvidraCapture : public std::enable_shared_from_this<OvidraCapture> {
 public:
  OvidraCapture(OvidraWindowOwner owner, std::optional<std::string> call_id,
                std::shared_ptr<OvidraCaptureRequest> request, proto::Uuid request_id,
                std::uint64_t call_generation);

  const OvidraWindowOwner& owner() const { return owner_; }
  const std::optional<std::string>& call_id() const { return call_id_; }
  const std::shared_ptr<OvidraCaptureRequest>& request() const { return request_; }
  const proto::Uuid& request_id() const { return request_id_; }
  std::uint64_t session_id() const { return session_id_; }
  std::uint64_t call_generation() const { return call_generation_; }

  std::optional<std::uint64_t> take_media_lease();
  void put_media_lease(std::uint64_t lease);
  std::optional<std::uint64_t> media_lease() const;

  // The phase source, the latest phase accepted for the page, and the lock
  // that serves one next-phase wait at a time.
  async::AsyncMutex& phase_source_lock() { return phase_source_mu_; }
  std::optional<OvidraPhaseSource>& phase_source() { return phase_source_; }  // under its lock
  async::AsyncMutex& phase_wait_lock() { return phase_wait_mu_; }
  std::optional<media::OvidraPhase> latest_phase() const;
  void set_latest_phase(media::OvidraPhase phase);
  OvidraPermissions permissions() const;
  void set_microphone_permission(std::string state);
  void set_camera_permission(std::string state);
  // The camera preview's devices, and the lock a preview subscribe holds
  // while it asks for the camera and starts them.
  const std::shared_ptr<OvidraDevices>& devices() const { return devices_; }
  async::AsyncMutex& device_lock() { return device_mu_; }
  // From the install until the microphone permission was granted, and again
  // while a preview waits for the camera's answer: the system's question
  // takes the focus from the panel then.
  bool permission_pending() const {
    return permissions().microphone != "granted" || camera_wait_.load();
  }
  void set_camera_wait(bool waiting) { camera_wait_.exchange(waiting); }
  // True the first time only: the audio failure is reported once.
  bool first_audio_failure() { return !audio_failure_reported_.exchange(true); }

  // Releases what the capture holds of devices (its recorder); empty: nothing
  // to release.
  std::function<boost::asio::awaitable<Outcome>()> release_devices;

  // Installs a new capture into the empty slot (the caller holds the Calls lock).
  static Result<std::shared_ptr<OvidraCapture>> install(
      calls::Calls& calls, calls::CallState& state, OvidraWindowOwner owner,
      std::shared_ptr<OvidraCaptureRequest> request, proto::Uuid request_id);

  // The slot holds this capture for the same call, and no call is starting.
  bool in_slot(const calls::CallState& state) const;

  // With the Calls lock held: the capture's media lease, pausing the call's
  // media for the first one. Nothing without a call.
  boost::asio::awaitable<Outcome> acquire_media_lease(calls::Calls& calls, calls::CallState& state);

  // The end routine: devices released, the lease given back (with
  // `resume_media`), the capture out of the slot. Runs on the call service's
  // runtime to its end whatever happens to the caller; concurrent callers
  // share one run.
  static boost::asio::awaitable<Outcome> end(std::shared_ptr<OvidraCapture> capture,
                                             std::shared_ptr<calls::Calls> calls,
                                             bool resume_media);

 private:
  static boost::asio::awaitable<Outcome> end_routine(std::shared_ptr<OvidraCapture> capture,
                                                     std::shared_ptr<calls::Calls> calls,
                                                     bool resume_media);

  OvidraWindowOwner owner_;
  std::optional<std::string> call_id_;
  std::shared_ptr<OvidraCaptureRequest> request_;
  proto::Uuid request_id_;
  std::uint64_t session_id_;
  std::uint64_t call_generation_;
  mutable std::mutex lease_mu_;
  std::optional<std::uint64_t> lease_;
  async::AsyncMutex phase_source_mu_;
  std::optional<OvidraPhaseSource> phase_source_;
  async::AsyncMutex phase_wait_mu_;
  mutable std::mutex latest_mu_;
  std::optional<media::OvidraPhase> latest_;
  mutable std::mutex permissions_mu_;
  OvidraPermissions permissions_;
  std::atomic<bool> audio_failure_reported_{false};
  std::atomic<bool> camera_wait_{false};
  std::shared_ptr<OvidraDevices> devices_ = std::make_shared<OvidraDevices>();
  async::AsyncMutex device_mu_;
};

// Lets the call service take a capture out of its slot when it ends, leaves
// or clears for a new call: the request stopped and the devices released.
void install_call_service_release(calls::Calls& calls);

// Ends what one window lifetime holds: its requests stopped, its capture ended.
boost::asio::awaitable<Outcome> drain(surface::App& app, OvidraWindowOwner owner);
// The drain after a window was destroyed; a failure is logged.
boost::asio::awaitable<void> drain_task(surface::App& app, OvidraWindowOwner owner);
// The window-event hook's part: a destroyed window's lifetime ends and drains.
void on_window_destroyed(surface::App& app, const std::string& label);
// The panel's lifetime ended as the settings window opens over it: revoked
// and drained, awaited; the drain's failure is the result.
boost::asio::awaitable<Outcome> end_panel_lifetime(surface::App& app);
// The panel's hide: its lifetime revoked at once; when there was one, true,
// and `done` gets the drain's outcome.
bool revoke_panel_lifetime(surface::App& app, surface::DoneResult done);
// Whether the panel's current capture (of the running call, its request
// live) waits for the microphone permission, read under the Calls lock.
boost::asio::awaitable<Result<bool>> panel_capture_awaits_permission(surface::App& app);

// `ovidra_capture_cancel`.
boost::asio::awaitable<Outcome> ovidra_capture_cancel(surface::App& app, std::string window,
                                                      std::string owner_token,
                                                      std::string request_id);

}  // namespace qev::app::ovidra
