// Wire names of the control-message enumerations and kinds.
#include <array>

#include <nlohmann/json.hpp>

#include "qev/proto/ctl.hpp"

namespace qev::proto {

namespace {

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::size_t i) {
  return i < N ? names[i] : names[0];
}

template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view t) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == t) return static_cast<E>(i);
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kCodecs{"vp8", "vp9", "av1", "h264"};
constexpr std::array<std::string_view, 2> kSurfaces{"window", "monitor"};
constexpr std::array<std::string_view, 2> kMarks{"vector", "burned"};
constexpr std::array<std::string_view, 5> kPhases{"idle", "requesting", "active", "paused", "stopped"};
constexpr std::array<std::string_view, 3> kStopReasons{"declined", "timeout", "ended"};
constexpr std::array<std::string_view, 5> kDeclineReasons{"size", "limit", "busy", "user", "unknown"};
constexpr std::array<std::string_view, 5> kCancelReasons{"expired", "stalled", "invalid", "user", "unknown"};
constexpr std::array<std::string_view, 2> kCancelBy{"sender", "receiver"};
constexpr std::array<std::string_view, CTL_KIND_COUNT> kTags{
    "hello",          "recording.request", "recording.consent", "recording.state", "decision.update",
    "identity.bind",  "contact.card",      "ovidra.challenge",  "ovidra.refresh",  "ovidra.proof",
    "resync",         "reneg",             "speaking",          "share.start",     "share.stop",
    "share.pause",    "stroke.end",        "chat",              "file.offer",      "file.accept",
    "file.decline",   "file.done",         "file.cancel",       "control.request", "control.cancel",
    "control.granted", "control.denied",   "control.revoked"};

static_assert(std::variant_size_v<CtlBody> == CTL_KIND_COUNT);

}  // namespace

std::string_view text(VideoCodec c) { return name_of(kCodecs, static_cast<std::size_t>(c)); }
std::optional<VideoCodec> parse_video_codec(std::string_view t) { return find_name<VideoCodec>(kCodecs, t); }
std::string_view text(ShareSurface v) { return name_of(kSurfaces, static_cast<std::size_t>(v)); }
std::string_view text(Marks v) { return name_of(kMarks, static_cast<std::size_t>(v)); }
std::string_view text(RecordingPhase v) { return name_of(kPhases, static_cast<std::size_t>(v)); }
std::string_view text(RecordingStopReason v) { return name_of(kStopReasons, static_cast<std::size_t>(v)); }
std::optional<ShareSurface> parse_share_surface(std::string_view t) { return find_name<ShareSurface>(kSurfaces, t); }
std::optional<Marks> parse_marks(std::string_view t) { return find_name<Marks>(kMarks, t); }
std::optional<RecordingPhase> parse_recording_phase(std::string_view t) {
  return find_name<RecordingPhase>(kPhases, t);
}
std::optional<RecordingStopReason> parse_recording_stop_reason(std::string_view t) {
  return find_name<RecordingStopReason>(kStopReasons, t);
}

std::string_view text(DeclineReason v) { return name_of(kDeclineReasons, static_cast<std::size_t>(v)); }
std::string_view text(CancelReason v) { return name_of(kCancelReasons, static_cast<std::size_t>(v)); }
std::string_view text(CancelBy v) { return name_of(kCancelBy, static_cast<std::size_t>(v)); }

DeclineReason parse_decline_reason(std::string_view t) {
  auto v = find_name<DeclineReason>(kDeclineReasons, t);
  return v && *v != DeclineReason::Unknown ? *v : DeclineReason::Unknown;
}
CancelReason parse_cancel_reason(std::string_view t) {
  auto v = find_name<CancelReason>(kCancelReasons, t);
  return v && *v != CancelReason::Unknown ? *v : CancelReason::Unknown;
}
std::optional<CancelBy> parse_cancel_by(std::string_view t) { return find_name<CancelBy>(kCancelBy, t); }

std::string_view text(CtlKind k) { return name_of(kTags, static_cast<std::size_t>(k)); }
std::optional<CtlKind> ctl_kind_from_tag(std::string_view tag) { return find_name<CtlKind>(kTags, tag); }

std::vector<VideoCodec> read_codec_list(const std::vector<nlohmann::json>& elements) {
  std::vector<VideoCodec> out;
  for (const auto& e : elements) {
    if (!e.is_string()) continue;
    if (auto c = parse_video_codec(e.get_ref<const std::string&>())) out.push_back(*c);
  }
  return out;
}

Hello Hello::version_only(std::uint32_t version) {
  Hello h;
  h.v = version;
  return h;
}

}  // namespace qev::proto
