/*
 * Turns event payloads into named records whose payload is JSON text. Each fallible to_event
 * overload hands an event name and its payload to build, which selects the serialize overload by
 * payload type, runs it over a JsonWriter and lets finish yield either the text or an error. The
 * serialize functions write their keys in a fixed order and put null for an absent optional, so a
 * reader finds every key in each object. The PointerEvent and UpdateProgress factories fill their
 * structs by position.
 */
#include "qev/forms/events.hpp"

namespace qev::forms {

namespace {

template <class Payload>
WriteResult<EventRecord> build(std::string_view name, const Payload& payload) {
  EventRecord record{std::string(name), {}};
  JsonWriter w(128);
  serialize(payload, w);
  auto text = finish(w);
  // An error from finish is passed on unchanged and the half-filled record is dropped, so a record
  // that comes back always has its payload set.
  if (!text) return tavro::support::err(text.error());
  record.payload = std::move(text).value();
  return record;
}

}  // namespace

// The key is the same for each refusal, whatever the text says.
ToastPayload recording_consent_refused(std::string text) {
  return ToastPayload{std::move(text), ToastKind::Error, "recording-consent"};
}

// The order is peer, kind, point, sid, points. An empty pair of braces leaves point and sid absent
// and points empty, which serialize writes as null, null and [].
PointerEvent PointerEvent::clear(std::string peer) {
  return {std::move(peer), PointerEventKind::Clear, {}, {}, {}};
}
PointerEvent PointerEvent::pointer(std::string peer, NormPoint at) {
  return {std::move(peer), PointerEventKind::Pointer, at, {}, {}};
}
PointerEvent PointerEvent::pointer_off(std::string peer) {
  return {std::move(peer), PointerEventKind::PointerOff, {}, {}, {}};
}
PointerEvent PointerEvent::stroke(std::string peer, std::uint32_t sid,
                                  std::vector<NormPoint> points) {
  return {std::move(peer), PointerEventKind::Stroke, {}, sid, std::move(points)};
}
// Carries the sid of the stroke but no points; those travel in the Stroke events.
PointerEvent PointerEvent::stroke_end(std::string peer, std::uint32_t sid) {
  return {std::move(peer), PointerEventKind::StrokeEnd, {}, sid, {}};
}

// Maps the whole 16-bit range onto 0 to 1: 0 gives 0.0, 65535 gives exactly 1.0 and 32768 gives
// about 0.50001. The argument type already bounds the result, so no clamp is needed.
NormPoint norm_point_from_wire(std::uint16_t x, std::uint16_t y) {
  return {static_cast<float>(x) / 65535.0f, static_cast<float>(y) / 65535.0f};
}

UpdateProgress UpdateProgress::during(std::uint64_t downloaded,
                                      std::optional<std::uint64_t> announced) {
  return {downloaded, announced, false};
}
// Without an announced size the total becomes the downloaded count: last(500, nullopt) reports 500
// of 500, while last(500, 800) keeps 800. In during the total stays absent and is written as null.
UpdateProgress UpdateProgress::last(std::uint64_t downloaded,
                                    std::optional<std::uint64_t> announced) {
  return {downloaded, announced.value_or(downloaded), false};
}

void serialize(const ToastPayload& toast, JsonWriter& w) {
  w.begin_object();
  w.key("text").string(toast.text);
  write_json(w.key("kind"), toast.kind);
  text_or_null(w.key("key"), toast.key);
  w.end_object();
}

void serialize(const SettingsNavigate& navigate, JsonWriter& w) {
  w.begin_object();
  write_json(w.key("tab"), navigate.tab);
  w.end_object();
}

void serialize(const PointerEvent& event, JsonWriter& w) {
  w.begin_object();
  w.key("peerId").string(event.peerId);
  write_json(w.key("kind"), event.kind);
  w.key("point");
  if (event.point)
    write_json(w, *event.point);
  else
    w.null();
  u64_or_null(w.key("sid"), event.sid);
  w.key("points").begin_array();
  for (const NormPoint& p : event.points) write_json(w, p);
  w.end_array();
  w.end_object();
}

void serialize(const UpdateProgress& progress, JsonWriter& w) {
  w.begin_object();
  w.key("downloaded").u64(progress.downloaded);
  u64_or_null(w.key("total"), progress.total);
  w.key("installing").boolean(progress.installing);
  w.end_object();
}

// The payload is a bare array rather than an object; an empty span gives [].
void serialize(std::span<const AiMusicModelStatus> models, JsonWriter& w) {
  w.begin_array();
  for (const AiMusicModelStatus& m : models) {
    w.begin_object();
    write_json(w.key("model"), m.model);
    write_json(w.key("phase"), m.phase);
    w.key("bytesDownloaded").u64(m.bytesDownloaded);
    w.key("bytesTotal").u64(m.bytesTotal);
    w.key("filesDownloaded").u64(m.filesDownloaded);
    w.key("filesTotal").u64(m.filesTotal);
    w.key("error");
    if (m.error)
      write_json(w, *m.error);
    else
      w.null();
    w.key("license").string(m.license);
    w.end_object();
  }
  w.end_array();
}

WriteResult<EventRecord> to_event(const ToastPayload& toast) {
  return build(kToastEvent, toast);
}
WriteResult<EventRecord> to_event(const PointerEvent& event) {
  return build(kPointerEvent, event);
}
WriteResult<EventRecord> to_event(const UpdateProgress& progress) {
  return build(kUpdateProgressEvent, progress);
}
WriteResult<EventRecord> to_event(std::span<const AiMusicModelStatus> models) {
  return build(kAiMusicModelStatusEvent, models);
}

// No navigation means no event at all, not a record with a null payload.
std::optional<EventRecord> to_event(std::optional<SettingsNavigate> navigate) {
  if (!navigate) return std::nullopt;
  // A tab name is always UTF-8: this cannot fail.
  return build(kSettingsNavigateEvent, *navigate).value();
}

EventRecord empty_event(std::string_view name) {
  // The payload is the JSON text null, because an empty string would not be a JSON document.
  return {std::string(name), "null"};
}

}  // namespace qev::forms
