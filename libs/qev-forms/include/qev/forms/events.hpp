#pragma once
// The payloads of the events that the core emits to the windows (the
// snapshot's own document aside) and the event records that carry them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/forms/write.hpp"

namespace qev::forms {

inline constexpr std::string_view kSnapshotEvent = "qev://snapshot";
inline constexpr std::string_view kToastEvent = "qev://toast";
inline constexpr std::string_view kPointerEvent = "qev://ptr";
inline constexpr std::string_view kAiMusicModelStatusEvent = "qev://ai-music-model-status";
inline constexpr std::string_view kSettingsNavigateEvent = "settings://navigate";
inline constexpr std::string_view kUpdateProgressEvent = "tavro://update-progress";
inline constexpr std::string_view kPanelStartCallEvent = "panel://start-call";
inline constexpr std::string_view kPanelHiddenEvent = "panel://hidden";

// An event name with its payload text, as the shell's emitter takes it.
struct EventRecord {
  std::string name;
  std::string payload;
  bool operator==(const EventRecord&) const = default;
};

enum class ToastKind : std::uint8_t { Info, Success, Error };
QEV_FORMS_ENUM(ToastKind, 3, "info", "success", "error");

struct ToastPayload {
  std::string text;  // shown as given
  ToastKind kind = ToastKind::Info;
  std::optional<std::string> key;  // the notice's subject
};
// The toast of a refused recording-consent step, with one of the refusal texts.
ToastPayload recording_consent_refused(std::string text);

struct SettingsNavigate {
  SettingsTab tab = SettingsTab::General;
};

enum class PointerEventKind : std::uint8_t { Clear, Pointer, PointerOff, Stroke, StrokeEnd };
QEV_FORMS_ENUM(PointerEventKind, 5, "clear", "pointer", "pointerOff", "stroke", "strokeEnd");

// A remote participant's annotation or pointer input over the shared surface.
struct PointerEvent {
  std::string peerId;
  PointerEventKind kind = PointerEventKind::Clear;
  std::optional<NormPoint> point;    // Pointer only
  std::optional<std::uint32_t> sid;  // Stroke and StrokeEnd
  std::vector<NormPoint> points;     // Stroke only

  static PointerEvent clear(std::string peer);
  static PointerEvent pointer(std::string peer, NormPoint at);
  static PointerEvent pointer_off(std::string peer);
  static PointerEvent stroke(std::string peer, std::uint32_t sid, std::vector<NormPoint> points);
  static PointerEvent stroke_end(std::string peer, std::uint32_t sid);
};
// A point of the remote input's 16-bit coordinates: each divided by 65535.
NormPoint norm_point_from_wire(std::uint16_t x, std::uint16_t y);

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // as the server announced it
  bool installing = false;             // never set by this program

  // An event during the download; `announced` is the size the server gave, if any.
  static UpdateProgress during(std::uint64_t downloaded, std::optional<std::uint64_t> announced);
  // The last event: the announced size or, without one, the bytes received.
  static UpdateProgress last(std::uint64_t downloaded, std::optional<std::uint64_t> announced);
};

enum class AiMusicModelPhase : std::uint8_t {
  Missing,
  Verifying,
  Downloading,
  Paused,
  Ready,
  Failed
};
QEV_FORMS_ENUM(AiMusicModelPhase, 6, "missing", "verifying", "downloading", "paused", "ready",
               "failed");
enum class AiMusicModelError : std::uint8_t { InsufficientSpace, Network, Storage, Integrity };
QEV_FORMS_ENUM(AiMusicModelError, 4, "insufficient_space", "network", "storage", "integrity");

// One model's download state, an element of "qev://ai-music-model-status".
struct AiMusicModelStatus {
  AiMusicModelId model = AiMusicModelId::Small;
  AiMusicModelPhase phase = AiMusicModelPhase::Missing;
  std::uint64_t bytesDownloaded = 0;
  std::uint64_t bytesTotal = 0;
  std::uint16_t filesDownloaded = 0;
  std::uint16_t filesTotal = 0;
  std::optional<AiMusicModelError> error;
  std::string license;
};

void serialize(const ToastPayload& toast, JsonWriter& w);
void serialize(const SettingsNavigate& navigate, JsonWriter& w);
void serialize(const PointerEvent& event, JsonWriter& w);
void serialize(const UpdateProgress& progress, JsonWriter& w);
void serialize(std::span<const AiMusicModelStatus> models, JsonWriter& w);

WriteResult<EventRecord> to_event(const ToastPayload& toast);
WriteResult<EventRecord> to_event(const PointerEvent& event);
WriteResult<EventRecord> to_event(const UpdateProgress& progress);
// The whole list, as a JSON array.
WriteResult<EventRecord> to_event(std::span<const AiMusicModelStatus> models);
// Only when a tab was asked for: opening the settings without one sends nothing.
std::optional<EventRecord> to_event(std::optional<SettingsNavigate> navigate);
// The events without a payload ("panel://start-call", "panel://hidden"): null.
EventRecord empty_event(std::string_view name);

}  // namespace qev::forms
