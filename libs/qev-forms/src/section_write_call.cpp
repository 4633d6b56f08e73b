// The sections of the running call: settings, join, status, signaling, the
// participants, devices, media and the error board; the shared value forms.
#include <algorithm>

#include <fmt/format.h>

#include "section_write.hpp"

namespace qev::forms {

namespace {

using impl::list;

// A stored extra value as it is, except members with secret-like names at any depth.
void write_without_secrets(JsonWriter& w, const nlohmann::json& value) {
  // Objects are rebuilt member by member instead of being copied whole, since that is the only way
  // to leave single members out. An object that loses all its members is still written, as {}.
  if (value.is_object()) {
    w.begin_object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The name is tested before the key is written, so a skipped member leaves no key without a
      // value. Its whole subtree goes with it, as the recursion never enters it.
      if (core::is_secret_key_name(it.key())) continue;
      write_without_secrets(w.key(it.key()), it.value());
    }
    w.end_object();
  } else if (value.is_array()) {
    // Elements have no names to test, but they may hold objects that do, so each one is walked
    // too. No element is dropped, which keeps the positions in the array.
    w.begin_array();
    for (const auto& element : value) write_without_secrets(w, element);
    w.end_array();
  } else {
    // Strings, numbers, booleans and null have no members and are written as they are.
    w.value(value);
  }
}

// Writes a handle through its str() text, or null when there is none.
template <class T>
JsonWriter& handle_or_null(JsonWriter& w, const std::optional<T>& handle) {
  return handle ? w.string(handle->str()) : w.null();
}

}  // namespace

// Names the known fields one by one, so a field added to core::Settings stays out of the output
// until it gets a line here. Only the entries of s.extra are copied without being named, and those
// pass the filter on secret names.
void write_settings(JsonWriter& w, const core::Settings& s) {
  w.key("settings").begin_object();
  w.key("version").u64(s.version);
  // Each writer call returns the writer, so a small object can be opened, filled and closed in one
  // chain. A begin_object without its end_object would nest all later sections inside it.
  w.key("signaling").begin_object().key("url").string(s.signaling.url).end_object();
  w.key("ice").begin_object();
  impl::text_list(w.key("stun"), s.ice.stun);
  w.key("turn").begin_object();
  w.key("url").string(s.ice.turn.url);
  w.key("username").string(s.ice.turn.username);
  w.end_object();
  w.key("forceRelay").boolean(s.ice.force_relay);
  w.end_object();
  w.key("share").begin_object().key("quality").string(core::text(s.share.quality)).end_object();
  w.key("updates").begin_object().key("auto").boolean(s.updates.automatic).end_object();
  w.key("devices").begin_object();
  // The camera may be absent and is then null; the two audio devices are plain strings and never
  // null.
  text_or_null(w.key("camera"), s.devices.camera);
  w.key("audioIn").string(s.devices.audio_in);
  w.key("audioOut").string(s.devices.audio_out);
  w.end_object();
  w.key("media").begin_object();
  w.key("alwaysSendVideo").boolean(s.media.always_send_video);
  w.key("cameraBackgroundStyle").string(core::text(s.media.camera_background_style));
  w.key("suppressBackgroundVoices").boolean(s.media.suppress_background_voices);
  w.end_object();
  w.key("curtain").begin_object();
  w.key("enabled").boolean(s.curtain.enabled);
  list(w.key("custom"), std::span(s.curtain.custom.entries()),
       [](JsonWriter& w, const AppIdentity& app) { write_json(w, app); });
  w.end_object();
  w.key("pill").begin_object().key("orientation").string(core::text(s.pill.orientation));
  w.end_object();
  w.key("files").begin_object();
  text_or_null(w.key("dir"), s.files.dir);
  w.key("maxBytes").u64(s.files.max_bytes);
  w.key("autoAcceptBytes").u64(s.files.auto_accept_bytes);
  w.end_object();
  w.key("profile").begin_object();
  text_or_null(w.key("displayName"), s.profile.display_name);
  w.key("ovidra").begin_object();
  handle_or_null(w.key("identity"), s.profile.ovidra.identity);
  handle_or_null(w.key("contactIdentityHandle"), s.profile.ovidra.contact_identity_handle);
  w.key("onboardingDeferred").boolean(s.profile.ovidra.onboarding_deferred);
  w.end_object();
  w.end_object();
  w.key("calendar").begin_object();
  impl::text_list(w.key("excludedCalendarIds"), s.calendar.excluded_calendar_ids);
  w.key("onboardingDeferred").boolean(s.calendar.onboarding_deferred);
  w.end_object();
  // The map keeps its keys in ascending byte order already.
  for (const auto& [key, value] : s.extra) {
    // Extra entries sit beside the fixed sections in the same object. The top-level name has to be
    // tested here, because write_without_secrets tests only the names inside the value it is
    // given.
    if (core::is_secret_key_name(key)) continue;
    write_without_secrets(w.key(key), value);
  }
  w.end_object();
}

void write_join(JsonWriter& w, const JoinSnapshot& join) {
  w.key("join").begin_object();
  write_json(w.key("state"), join.state);
  text_or_null(w.key("error"), join.error);
  text_or_null(w.key("errorCode"), join.error_code);
  text_or_null(w.key("code"), join.code);
  text_or_null(w.key("link"), join.link);
  text_or_null(w.key("waitingFor"), join.waiting_for);
  w.key("doorChallengePending").boolean(join.door_challenge_pending);
  w.key("doorChallengeResponding").boolean(join.door_challenge_responding);
  w.key("doorChallengeFailed").boolean(join.door_challenge_failed);
  w.end_object();
}

void write_status(JsonWriter& w, const StatusSnapshot& status) {
  w.key("status").begin_object();
  write_json(w.key("connection"), status.connection);
  // No reasons gives an empty array, not null.
  list(w.key("reasons"), std::span(status.reasons), [](JsonWriter& w, const StatusReason& r) {
    w.begin_object();
    w.key("peerId").string(r.peer_id);
    write_json(w.key("kind"), r.kind);
    w.end_object();
  });
  w.end_object();
}

void write_signaling(JsonWriter& w, const SignalingSnapshot& signaling) {
  w.key("signaling").begin_object();
  write_json(w.key("state"), signaling.state);
  w.key("attempt").u64(signaling.attempt);
  w.end_object();
}

// Shared by write_me and write_roster, so the local participant and the others carry the same
// members, and a change here alters both sections.
JsonWriter& write_json(JsonWriter& w, const ParticipantSnapshot& p) {
  w.begin_object();
  w.key("contactAvailable").boolean(p.contact_available);
  w.key("doorChallengePending").boolean(p.door_challenge_pending);
  w.key("doorOfferPending").boolean(p.door_offer_pending);
  w.key("doorOfferRequestable").boolean(p.door_offer_requestable);
  w.key("verifiedContact").boolean(p.verified_contact);
  text_or_null(w.key("ovidraSeed"), p.ovidra_seed);
  w.key("id").string(p.id);
  w.key("name").string(p.name);
  // Adds the key as well as the value, so no w.key call comes before it.
  write_colour(w, p.colour);
  w.key("muted").boolean(p.muted);
  w.key("camera").boolean(p.camera);
  w.key("speaking").boolean(p.speaking);
  w.key("speakingWhileMuted").boolean(p.speaking_while_muted);
  write_json(w.key("state"), p.state);
  w.key("relay").boolean(p.relay);
  impl::value_or_null(w.key("quality"), p.quality);
  w.key("sharing").boolean(p.sharing);
  return w.end_object();
}

void write_me(JsonWriter& w, const ParticipantSnapshot& me) {
  write_json(w.key("me"), me);
}

void write_roster(JsonWriter& w, std::span<const ParticipantSnapshot> roster) {
  // Keeps the order of the span; nothing is sorted or filtered here.
  list(w.key("roster"), roster,
       [](JsonWriter& w, const ParticipantSnapshot& p) { write_json(w, p); });
}

JsonWriter& write_json(JsonWriter& w, const DeviceEntry& device) {
  w.begin_object();
  w.key("id").string(device.id);
  w.key("label").string(device.label);
  w.key("available").boolean(device.available);
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const DevicePermissions& permissions) {
  w.begin_object();
  write_json(w.key("microphone"), permissions.microphone);
  write_json(w.key("camera"), permissions.camera);
  write_json(w.key("screen"), permissions.screen);
  return w.end_object();
}

void write_devices(JsonWriter& w, const DevicesSnapshot& devices) {
  // One item writer serves the three device lists, so their entries have the same form.
  const auto device = [](JsonWriter& w, const DeviceEntry& d) { write_json(w, d); };
  w.key("devices").begin_object();
  list(w.key("audioIn"), std::span(devices.audio_in), device);
  list(w.key("audioOut"), std::span(devices.audio_out), device);
  list(w.key("cameras"), std::span(devices.cameras), device);
  write_json(w.key("permissions"), devices.permissions);
  w.end_object();
}

void write_media(JsonWriter& w, const MediaSnapshot& media) {
  w.key("media").begin_object();
  write_json(w.key("cameraMode"), media.camera_mode);
  write_json(w.key("cameraGate"), media.camera_gate);
  impl::value_or_null(w.key("cameraDevice"), media.camera_device);
  w.end_object();
}

void write_errors(JsonWriter& w, const ErrorBoard& errors) {
  list(w.key("errors"), std::span(errors), [](JsonWriter& w, const ErrorEntry& e) {
    w.begin_object();
    w.key("id").string(e.id);
    // The key is "class", which is a reserved word in C++, so the field has another name.
    write_json(w.key("class"), e.error_class);
    write_json(w.key("area"), e.area);
    w.key("text").string(e.text);
    text_or_null(w.key("peerId"), e.peer_id);
    w.end_object();
  });
}

// The caller chooses the key, so the same value form can appear under different names.
void write_capture_protection(JsonWriter& w, std::string_view key, CaptureProtection value) {
  write_json(w.key(key), value);
}

void write_colour(JsonWriter& w, std::uint8_t colour) {
  // Written as a number from 0 to 255, not as a character.
  w.key("colour").u64(colour);
}

JsonWriter& write_json(JsonWriter& w, const AppIdentity& app) {
  w.begin_object();
  write_json(w.key("os"), app.os);
  w.key("id").string(app.id);
  return w.end_object();
}

// Writes a UTC time as text with whole seconds, such as "2024-03-05T07:08:09Z". The steps depend
// on each other: clamp first, then split off the day, then take the rest as the time of day.
JsonWriter& write_json(JsonWriter& w, DateTime at) {
  using namespace std::chrono;
  constexpr DateTime first{sys_days{year{0} / January / 1}};
  constexpr DateTime last{sys_days{year{9999} / December / 31} + hours{23} + minutes{59} +
                          seconds{59}};
  // Holds the year between 0 and 9999 so that it fits four digits without a sign. A time in the
  // year 12000 comes out as 9999-12-31T23:59:59Z.
  const DateTime t = std::clamp(at, first, last);
  // Rounds towards the past, which matters before 1970: one second before the epoch gives
  // 1969-12-31 and 23:59:59. Rounding towards zero would give 1970-01-01 and a negative time of
  // day.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  // The text is 20 characters long once the year is clamped, so it fits and is not cut off.
  char text[24];
  const auto end = fmt::format_to_n(
      text, sizeof text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count());
  // format_to_n adds no terminating zero, so the length has to come from its result. That size is
  // the full length of the formatted text, which equals what was written only because the buffer
  // is large enough.
  return w.string(std::string_view(text, end.size));
}

}  // namespace qev::forms
