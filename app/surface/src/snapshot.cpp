/*
 * Builds the application snapshot, keeps its settings-derived fields in step and writes it out as
 * one JSON document. AppSnapshot::make starts from given settings and the detected desktop
 * session, and apply_settings is the step that carries settings into the fields derived from them.
 * serialize does the writing; to_json wraps it, to_payload wraps to_json, and both pass an error
 * on to the caller. The name overloads hand their enum value to forms::name_of.
 */
#include "qev/app/surface/snapshot.hpp"

#include "qev/core/curtain_list.hpp"
#include "qev/forms/snapshot_write.hpp"

namespace qev::app::state {

std::string_view name(Os v) {
  return forms::name_of(v);
}
std::string_view name(Session v) {
  return forms::name_of(v);
}
std::string_view name(TrayBackend v) {
  return forms::name_of(v);
}
std::string_view name(CaptureProtection v) {
  return forms::name_of(v);
}
std::string_view name(PillMode v) {
  return forms::name_of(v);
}
std::string_view name(JoinState v) {
  return forms::name_of(v);
}

namespace {

// Each pass takes the entry from start up to the next colon, or to the end of the list when no
// colon is left. In "ubuntu:GNOME" the entries are [0,6) and [7,12). Only a whole entry matches,
// so "GNOME-Classic" does not count as GNOME.
bool contains_word(std::string_view list, std::string_view word) {
  // XDG_CURRENT_DESKTOP is a colon-separated list; compare entries without case.
  std::size_t start = 0;
  // start may equal the size, for an empty list or after a trailing colon. The entry is then
  // empty, and end + 1 ends the loop.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    // The sizes are compared first because std::equal reads as many characters from word as entry
    // has. Setting bit 0x20 folds ASCII letters to lower case: 'K' (0x4B) becomes 'k' (0x6B).
    if (entry.size() == word.size() &&
        std::equal(entry.begin(), entry.end(), word.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Whatever is not set here keeps its ShellInfo default. With WAYLAND_DISPLAY set but a session
// type of "x11", only the monitor capture is refused; session and pill_mode change only when the
// type is exactly "wayland".
ShellInfo ShellInfo::detect(const media::EnvSource& env) {
  ShellInfo info;
  const auto type = env.lookup("XDG_SESSION_TYPE");
  const auto wayland_display = env.lookup("WAYLAND_DISPLAY");
  // Under a Wayland compositor the X server behind it neither lists nor
  // paints over the native windows, so a display share is refused.
  if ((type && *type == "wayland") || (wayland_display && !wayland_display->empty()))
    info.capture_monitor = CaptureProtection::Unavailable;
  if (type && *type == "wayland") {
    // A toplevel can be neither placed nor kept above the others there.
    info.pill_mode = PillMode::Normal;
    const std::string desktop = env.lookup("XDG_CURRENT_DESKTOP").value_or("");
    // KDE is tested first, so a list that names both desktops gives WaylandKde. An unset variable
    // reads as an empty list and ends in WaylandOther.
    if (contains_word(desktop, "KDE"))
      info.session = Session::WaylandKde;
    else if (contains_word(desktop, "GNOME"))
      info.session = Session::WaylandGnome;
    else
      info.session = Session::WaylandOther;
  }
  return info;
}

namespace {

// Every value other than Motion is shown as Detail.
forms::ShareQuality shown_quality(core::ShareQuality q) {
  return q == core::ShareQuality::Motion ? forms::ShareQuality::Motion
                                         : forms::ShareQuality::Detail;
}

}  // namespace

AppSnapshot AppSnapshot::make(core::Settings settings, std::string app_version, ShellInfo shell) {
  AppSnapshot s;
  s.app_version = std::move(app_version);
  s.shell = shell;
  // Outside a call `me` carries the profile's name, also in the snapshot
  // rebuilt after one.
  apply_settings(s, std::move(settings));
  // The parameter has been moved from by now, so the version is copied from the snapshot's own
  // field.
  s.updates.version = s.app_version;
  return s;
}

namespace {

// Needs w to be inside an open object. It closes both objects it opens, so the caller can go on
// with its next key.
void write_shell(forms::JsonWriter& w, const ShellInfo& shell) {
  w.key("shell").begin_object();
  forms::write_json(w.key("os"), shell.os);
  forms::write_json(w.key("session"), shell.session);
  forms::write_json(w.key("trayBackend"), shell.tray_backend);
  w.key("layerShell").boolean(shell.layer_shell);
  w.key("capture").begin_object();
  forms::write_capture_protection(w, "window", shell.capture_window);
  forms::write_capture_protection(w, "monitor", shell.capture_monitor);
  w.end_object();
  forms::write_json(w.key("pillMode"), shell.pill_mode);
  w.end_object();
}

}  // namespace

// On failure out keeps what it held before, because it is assigned only after finish has
// succeeded.
forms::WriteResult<void> AppSnapshot::serialize(std::string& out) const {
  // A text that is not UTF-8 (a window title, say) must not stop every
  // window's snapshot: it is written with U+FFFD in place.
  forms::JsonWriter w({.indent = 0, .replace_invalid_text = true}, 128);
  w.begin_object();
  w.key("revision").u64(revision);
  w.key("callGeneration").string(call_generation);
  w.key("appVersion").string(app_version);
  forms::write_settings(w, settings);
  write_shell(w, shell);
  forms::write_join(w, join);
  forms::write_status(w, status);
  forms::write_signaling(w, signaling);
  forms::write_me(w, me);
  forms::write_roster(w, roster);
  forms::write_devices(w, devices);
  forms::write_media(w, media);
  forms::write_share(w, share);
  forms::write_reactions(w, reactions);
  forms::write_door(w, door);
  forms::write_contacts(w, contacts);
  forms::write_contact_chats(w, contact_chats);
  forms::write_identity(w, identity);
  forms::write_calendar(w, calendar);
  forms::write_chat(w, chat);
  forms::write_transfers(w, transfers);
  forms::write_recording_consent(w, recording_consent);
  forms::write_meeting_recordings(w, meeting_recordings);
  w.key("recordingAvailable").boolean(recording_available);
  forms::write_curtain(w, curtain);
  forms::write_updates(w, updates);
  forms::write_errors(w, errors);
  w.end_object();
  auto text = forms::finish(w);
  if (!text) return tavro::support::err(text.error());
  out = std::move(text).value();
  return {};
}

forms::WriteResult<std::string> AppSnapshot::to_json() const {
  std::string out;
  auto written = serialize(out);
  if (!written) return tavro::support::err(written.error());
  return out;
}

forms::WriteResult<forms::EventRecord> AppSnapshot::to_payload(std::string_view event_name) const {
  auto text = to_json();
  if (!text) return tavro::support::err(text.error());
  return forms::EventRecord{std::string(event_name), std::move(text).value()};
}

// Reads s.settings, so it has to run again after the settings change. Built-in entries come first;
// a custom entry shows its id as its label. The list is built aside and moved in, which replaces
// the former entries instead of adding to them.
void refresh_curtain_apps(AppSnapshot& s) {
  s.curtain.enabled = s.settings.curtain.enabled;
  std::vector<forms::CurtainApp> apps;
  for (const auto& b : core::BUILTIN_CURTAIN_APPS)
    if (b.os == core::kThisOs)
      apps.push_back({{std::string(b.id), b.os}, std::string(b.label), true, false});
  // Entries of another system stay in the settings only.
  for (const auto& custom : s.settings.curtain.custom.entries())
    if (custom.os == core::kThisOs) apps.push_back({custom, custom.id, false, false});
  s.curtain.apps = std::move(apps);
}

// The parameter is moved into s first, and the later lines read the settings from there. A missing
// display name empties me.name, so no earlier name stays behind.
void apply_settings(AppSnapshot& s, core::Settings settings) {
  s.settings = std::move(settings);
  s.me.name = s.settings.profile.display_name.value_or("");
  s.share.quality = shown_quality(s.settings.share.quality);
  refresh_curtain_apps(s);
}

}  // namespace qev::app::state
