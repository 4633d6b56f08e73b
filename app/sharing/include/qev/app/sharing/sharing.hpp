#pragma once
// The local screen share of a call as the pages drive it: the picking stage
// with its source list and thumbnails, the pick that starts the share worker
// with the call's screen source, pause, stop, and the share section of the
// snapshot. The share state (`ShareCalls`) lives beside the call service's
// state and is only touched under the Calls lock.
//
// The pick checks the media engine before the session hears `Begin`, then sets up the curtain gate
// (masking the curtain's applications' windows when the curtain is on), the call's screen source
// and the share worker delivering into the share's gated output. The share task announces the share
// with the first fresh frame, forwards later sizes and then lets the meeting recording record it;
// its inbox keeps at most the newest capture area, one frame notice and the end, so a busy Calls
// lock never lets it grow. Thumbnails and the source list are read on the blocking pool and stored
// only if neither the call nor the share generation changed meanwhile. `pause_share` also holds
// back the share's screen recording; `stop_share` ends remote control first, stops the worker, then
// on the blocking pool closes the output, joins the worker and finishes the screen recording.
//
// Remote control (`remote_control.hpp`): every input is authorized on the pump's task and again on
// the main thread, reached through one ordered queue on the default GLib context and injected
// through XTest; held keys and buttons are let go at every change; a refused input ends the
// control; a release that fails three times blocks remote control for the process. Annotation
// commands carry quantized positions; a peer's strokes and pointer go out as `qev://ptr`. The 22
// call controls of the pill and share windows (`controls.hpp`) run under the Calls lock and do
// nothing for another call, outside the call or when the pill's surface policy blocks them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/app/sharing/remote_control.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/async/waker.hpp"
#include "qev/capture/source.hpp"
#include "qev/core/curtain_list.hpp"
#include "qev/engine/annotation_module.hpp"
#include "qev/engine/share_worker.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/forms/events.hpp"
#include "qev/proto/packets.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/session/share_glue.hpp"

namespace qev::app::sharing {

using calls::Outcome;

inline constexpr std::string_view kPickInactive = "Diese Quellenauswahl ist nicht mehr aktiv.";
inline constexpr std::string_view kNoShare = "Es läuft keine Bildschirmfreigabe.";
inline constexpr std::string_view kShareRuns = "Es läuft bereits eine Bildschirmfreigabe.";
inline constexpr std::string_view kConfirmFirst =
    "Bestätige zuerst den Vorhang für diese Freigabe.";
inline constexpr std::string_view kSourcesUnreadable =
    "Die Bildschirmquellen konnten nicht gelesen werden.";
inline constexpr std::string_view kPickEnded = "Die Quellenauswahl wurde beendet.";
inline constexpr std::string_view kCallChanged =
    "Das Gespräch wurde während der Quellenauswahl gewechselt.";
inline constexpr std::string_view kNoPreview = "Für diese Quelle gibt es keine Vorschau.";
inline constexpr std::string_view kChooseSource = "Wähle eine Quelle aus der Liste.";
inline constexpr std::string_view kSourceGone = "Diese Quelle ist nicht verfügbar.";
inline constexpr std::string_view kNoMediaEngine = "Die Medien-Engine ist nicht verfügbar.";
inline constexpr std::string_view kCurtainMonitor =
    "Mit aktivem Vorhang kannst du hier nur einzelne Fenster teilen. Schalte den Vorhang aus, um "
    "den ganzen Bildschirm zu teilen.";
inline constexpr std::string_view kUnsupportedSource = "Diese Quelle wird nicht unterstützt.";
inline constexpr std::string_view kGateRefused = "Der Vorhang konnte nicht vorbereitet werden.";
inline constexpr std::string_view kScreenSourceFailed =
    "Die Bildschirmquelle konnte nicht erstellt werden.";
inline constexpr std::string_view kExclusionUnavailable =
    "Qev kann sich hier nicht aus der Aufnahme heraushalten, darum startet die "
    "Bildschirmfreigabe nicht. Teile ein einzelnes Fenster.";
inline constexpr std::string_view kCaptureFailed =
    "Die Bildschirmaufnahme konnte nicht gestartet werden.";
inline constexpr std::string_view kNoShareClock = "Die Bildschirmuhr ist nicht verfügbar.";
inline constexpr std::string_view kResumeRefused =
    "Die Freigabe kann noch nicht sicher fortgesetzt werden.";
inline constexpr std::string_view kFinishShareFirst = engine_bridge::kCurtainDuringShare;
inline constexpr std::string_view kInvalidAppId = engine_bridge::kCurtainAppInvalid;
inline constexpr std::string_view kRunningAppsLocked =
    "Die Liste laufender Apps ist in diesem Prozess gesperrt.";
inline constexpr std::string_view kRunningAppsUnavailable =
    "Die Liste laufender Apps ist auf diesem System nicht verfügbar.";
inline constexpr std::string_view kNoMeasuredMask =
    "Es steht keine vermessene maskierte Freigabe zur Verfügung.";
inline constexpr std::string_view kControlNotReady = "Die Fernsteuerung ist nicht bereit.";
inline constexpr std::string_view kControlNotPrepared =
    "Die Fernsteuerung konnte nicht sicher vorbereitet werden.";
inline constexpr std::string_view kInvalidControlInput = "Die Steuerungseingabe ist ungültig.";
inline constexpr std::string_view kNothingShared = "Es wird gerade kein Bildschirm geteilt.";
inline constexpr std::string_view kDrawingForbidden =
    "Zeichnen ist bei dieser Freigabe aus Datenschutzgründen nicht verfügbar.";
inline constexpr std::string_view kBadDrawingPointCount = "Ungültige Anzahl Zeichenpunkte.";
inline constexpr std::string_view kBadDrawingPosition = "Ungültige Zeichenposition.";
// Shown by the share window as it stands.
inline constexpr std::string_view kInputQueueFull =
    "The remote-control input queue is full; control was revoked.";

// The machine's side of sharing, replaceable by tests.
struct SharingDeps {
  // The catalogue after the device gate; any failure is one text for the page.
  std::function<tavro::support::Result<std::vector<capture::CaptureSource>, std::string>()>
      list_sources;
  std::function<tavro::support::Result<capture::CaptureImage, capture::CaptureStatus>(
      std::string_view)>
      thumbnail;
  std::function<
      tavro::support::Result<std::unique_ptr<engine::ShareWorkerHandle>, engine::ShareStartError>(
          const engine::ShareStart&, std::shared_ptr<curtain::ShareGateHandle>,
          std::shared_ptr<engine::ScreenSink>, engine::ShareWorkerEvents)>
      start_worker;
  // Nanoseconds of the monotonic clock (the share clock counts from the pick).
  std::function<std::uint64_t()> now;
};
SharingDeps system_sharing_deps();

// The running local share.
struct ActiveShare {
  std::shared_ptr<curtain::ShareGateHandle> gate;
  std::shared_ptr<rtc::RtcScreenSource> source;
  std::shared_ptr<rtc::LocalTrack> track;
  // Where the worker delivers the gated frames: the screen source, the share's
  // recorder and the own preview. Stopped first: no frame goes out after.
  std::shared_ptr<recording::GatedScreenOutput> output;
  std::unique_ptr<engine::ShareWorkerHandle> worker;
};
// Whether the share's gate passes frames now (anything else holds them back).
bool gate_passes(curtain::ShareGateHandle& gate);

// What the worker and the output report, for the share task.
struct ShareNotice {
  // FrameSize: the output delivered a frame it was not told to expect.
  enum class Kind : std::uint8_t { Geometry, FrameSize, Ended };
  Kind kind = Kind::Geometry;
  std::uint64_t counter = 0;
  capture::CaptureGeometry geometry;
  std::uint8_t reason = 0;  // Ended: 3 failed with a message, 1 without, 0 stopped
};

// The share task's inbox. The worker's and the output's threads feed it while
// the task may be waiting for the Calls lock, so it keeps what the notices
// mean rather than each notice: the newest capture area (an older one is
// superseded), one frame notice (its handling reads the newest frame) and
// the end (nothing is taken after it). At most three notices wait, taken as
// area, frame, end: a frame is always judged against the newest area.
class ShareInbox {
 public:
  void push(ShareNotice n);
  std::optional<ShareNotice> pop();
  std::size_t size() const;

 private:
  std::optional<ShareNotice> geometry_, frame_, ended_;
};

// The inbox under its own lock and the wake-up of the task that drains it.
class ShareTask {
 public:
  explicit ShareTask(boost::asio::any_io_executor ex) : wake_(std::move(ex)) {}
  void push(ShareNotice n);
  std::optional<ShareNotice> pop();
  // Notices waiting for the task.
  std::size_t queued() const;
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  async::Waker& wake() { return wake_; }
  std::atomic<std::uint64_t> counter{0};

 private:
  mutable std::mutex mu_;
  ShareInbox inbox_;
  async::Waker wake_;
  std::atomic<bool> cancelled_{false};
};

struct ShareCalls {
  std::vector<capture::CaptureSource> sources;
  std::optional<ActiveShare> active;
  std::uint64_t share_generation = 0;
  std::optional<std::uint64_t> clock_origin;  // the share clock: the pick's time
  std::shared_ptr<ShareTask> task;
  bool picking = false;
  bool confirmation_pending = false;
  bool announced = false;
  std::uint8_t source_kind = 255;
  std::uint64_t geometry_counter = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sent_size;
  // The controlled side of remote control for the running call (none under Wayland).
  std::shared_ptr<RemoteInputAdapter> adapter;
};

// The managed sharing service; `shares()` only under the Calls lock.
class Sharing {
 public:
  Sharing(std::shared_ptr<calls::Calls> calls, SharingDeps deps)
      : calls_(std::move(calls)), deps_(std::move(deps)) {}
  const std::shared_ptr<calls::Calls>& calls() const { return calls_; }
  const SharingDeps& deps() const { return deps_; }
  ShareCalls& shares() { return shares_; }
  // Where the local share's recording goes (set when the service is placed).
  std::shared_ptr<recording::ScreenRecordingTargets> screen_targets =
      std::make_shared<recording::ScreenRecordingTargets>();

  static tavro::support::Result<std::shared_ptr<Sharing>, std::string> get(surface::App& app);

 private:
  std::shared_ptr<calls::Calls> calls_;
  SharingDeps deps_;
  ShareCalls shares_;
};

// Places the sharing service beside the call service and gives the call its
// share stop and frame-rate cap.
std::shared_ptr<Sharing> register_sharing(surface::App& app, SharingDeps deps);

// ---- the commands (null or a text unless noted) ----
boost::asio::awaitable<Outcome> start_share(surface::App& app);
boost::asio::awaitable<Outcome> confirm_curtain(surface::App& app,
                                                std::optional<std::string> expected_call,
                                                bool confirm);
// The JSON array of the entries, or a text.
boost::asio::awaitable<tavro::support::Result<std::string, std::string>> list_share_sources(
    surface::App& app, std::string expected_call);
// The raw thumbnail answer, or a text.
boost::asio::awaitable<tavro::support::Result<std::string, std::string>> share_source_thumbnail(
    surface::App& app, std::string source_id, std::string expected_call);
boost::asio::awaitable<Outcome> pick_source(surface::App& app, forms::SurfaceKind surface,
                                            std::optional<std::string> source_id,
                                            std::string expected_call);
boost::asio::awaitable<Outcome> pause_share(surface::App& app, bool paused);
boost::asio::awaitable<Outcome> stop_share(surface::App& app);

// One change of the curtain's settings; each command fills one member.
struct CurtainChange {
  std::optional<core::AppIdentity> add;
  std::optional<core::AppIdentity> remove;
  std::optional<bool> enabled;
};
// The settings commands' curtain update (engine_bridge::curtain_update, which
// the curtain commands are bound to): refused unless the share section is
// idle, the added id checked, the whole curtain section saved.
boost::asio::awaitable<Outcome> features_gate(surface::App& app, CurtainChange change);
// Saves `share.quality`; a running call's session gets the new quality.
boost::asio::awaitable<Outcome> set_share_quality(surface::App& app, forms::ShareQuality quality);
// Always a text: the list is locked in a test mode, and not offered here otherwise.
Outcome list_running_apps(const surface::App& app);

// ---- remote control (null unless noted) ----
struct ControlGuard {
  std::string expected_call;
  std::string expected_call_generation;
  std::string expected_sharer;
  std::uint32_t expected_share = 0;
  std::string expected_generation;  // revoke and input only
};
boost::asio::awaitable<Outcome> request_control(surface::App& app, ControlGuard guard);
// "sent", "accessibilityRequired" or "ignored" (a JSON string), or a text.
boost::asio::awaitable<tavro::support::Result<std::string, std::string>> answer_control_request(
    surface::App& app, ControlGuard guard, std::string requester, std::string request_id,
    bool grant);
boost::asio::awaitable<Outcome> revoke_control(surface::App& app, ControlGuard guard);
boost::asio::awaitable<Outcome> share_control_input(surface::App& app, ControlGuard guard,
                                                    proto::ControlInput input);
// The guard helpers, exact text comparisons.
bool matches_call_generation(const state::AppSnapshot& s, std::uint64_t generation,
                             std::string_view expected);
std::optional<std::pair<std::string, std::uint32_t>> current_share(const state::AppSnapshot& s,
                                                                   const ControlGuard& g);
std::optional<std::uint64_t> parse_control_generation(const forms::ShareControl& control,
                                                      std::string_view expected);
// The call's adapter, made for it on first use (none under Wayland).
std::shared_ptr<RemoteInputAdapter> control_adapter(surface::App& app, Sharing& sharing,
                                                    calls::CallState& call);

// ---- annotation ----
// One annotation command of a page: the pen, the pointer (none hides it), a
// piece of a stroke (1 to 32 points, each coordinate 0 to 1) or its end.
struct Annotation {
  struct Pen {
    bool on = false;
  };
  struct Pointer {
    std::optional<std::pair<double, double>> at;
  };
  struct Stroke {
    std::uint32_t sid = 0;
    std::vector<std::pair<double, double>> points;
  };
  struct End {
    std::uint32_t sid = 0;
  };
  std::variant<Pen, Pointer, Stroke, End> value;
};
boost::asio::awaitable<Outcome> annotate(surface::App& app, Annotation annotation);
// Whether drawing (or only pointing and ending) is possible now: nothing or the text.
std::optional<std::string_view> annotation_refusal(const state::AppSnapshot& s, bool drawing);
// round(v x 65535) per coordinate; nothing unless both are finite and in 0..1.
std::optional<proto::StrokePoint> quantize(double x, double y);

// Tears the local share down in its order (under the Calls lock the caller holds).
boost::asio::awaitable<void> stop_local_share(Sharing& sharing, calls::CallState& call);
// A share.state of "picking" or "starting" back to "viewing" or "idle", published.
void publish_share_cleared(surface::App& app);
// Opens the picking stage (`confirm`: the confirmation of a share without curtain).
Outcome open_share_picker(surface::App& app, Sharing& sharing, const calls::CallState& call,
                          const state::AppSnapshot& snap, bool confirm);
// Pauses or resumes the share's gate at the share clock's reading, then tells the session.
Outcome pause_local_share(Sharing& sharing, calls::CallState& call, bool paused);

// The thumbnail as the page receives it: width and height (u32
// little-endian), then the RGBA rows.
std::string encode_thumbnail(const capture::CaptureImage& image);
// The source check: nothing, or the refusal text.
std::optional<std::string_view> source_refusal(capture::CaptureSourceKind kind,
                                               bool curtain_enabled);

// The session's share state and control state in the snapshot (under the
// application state's lock; the caller's update raises the revision).
void apply_share_state(state::AppSnapshot& s, const session::ShareGlueEvent::ShareState& state);
void apply_control_state(state::AppSnapshot& s, const session::ControlSnapshot& control);
// The share state, then: a new share clears "control:unavailable"; a pick
// under way keeps the picking stage.
void apply_share_update(state::AppSnapshot& s, const session::ShareGlueEvent::ShareState& state,
                        bool picking);
// Replaces the one "control:unavailable" (or "feature-action") entry.
void report_control_unavailable(state::AppSnapshot& s);
void report_feature_action_failed(state::AppSnapshot& s, forms::ErrorArea area);
inline constexpr std::string_view kControlUnavailableId = "control:unavailable";
inline constexpr std::string_view kControlUnavailable =
    "Fernsteuerung ist momentan nicht verfügbar. Prüfe die Verbindung und verwende auf beiden "
    "Seiten eine aktuelle Version. War die Verbindung unterbrochen, verlasse den Anruf und tritt "
    "erneut bei.";
inline constexpr std::string_view kFeatureActionFailed =
    "Die Aktion konnte nicht ausgeführt werden.";
// A peer's pointer or stroke as the windows get it (`qev://ptr`); nothing for a pen change.
std::optional<forms::PointerEvent> pointer_event(const engine::AnnotationEvent& event);
// Lets the call's event pump hand the share module's events to the snapshot.
void bind_share_events(surface::App& app);

// Binds the share commands into the dispatch, and the share events.
void bind_share_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::sharing
