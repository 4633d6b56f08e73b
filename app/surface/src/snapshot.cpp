#include "qev/app/surface/snapshot.hpp"

#include <nlohmann/json.hpp>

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

bool contains_word(std::string_view list, std::string_view word) {
  // XDG_CURRENT_DESKTOP is a colon-separated list; compare entries without case.
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    if (entry.size() == word.size() &&
        std::equal(entry.begin(), entry.end(), word.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ShellInfo ShellInfo::detect(const media::EnvSource& env) {
  ShellInfo info;
  const auto type = env.lookup("XDG_SESSION_TYPE");
  if (type && *type == "wayland") {
    const std::string desktop = env.lookup("XDG_CURRENT_DESKTOP").value_or("");
    if (contains_word(desktop, "KDE"))
      info.session = Session::WaylandKde;
    else if (contains_word(desktop, "GNOME"))
      info.session = Session::WaylandGnome;
    else
      info.session = Session::WaylandOther;
  }
  return info;
}

AppSnapshot AppSnapshot::make(core::Settings settings, std::string app_version, ShellInfo shell) {
  AppSnapshot s;
  s.settings = std::move(settings);
  s.app_version = std::move(app_version);
  s.shell = shell;
  s.share.quality = static_cast<forms::ShareQuality>(s.settings.share.quality);
  s.curtain.enabled = s.settings.curtain.enabled;
  s.updates.version = s.app_version;
  return s;
}

namespace {

using Doc = nlohmann::ordered_json;

Doc opt(const std::optional<std::string>& v) {
  return v ? Doc(*v) : Doc(nullptr);
}

Doc settings_object(const core::Settings& settings) {
  // The settings writer keeps the member order of the document; reading its
  // text back as ordered JSON keeps that order here.
  auto text = settings.serialize();
  if (!text) return Doc::object();
  return Doc::parse(*text, nullptr, false);
}

}  // namespace

forms::WriteResult<std::string> AppSnapshot::to_json() const {
  Doc d;
  d["revision"] = revision;
  d["callGeneration"] = call_generation;
  d["appVersion"] = app_version;
  d["settings"] = settings_object(settings);
  d["shell"] = {
      {"os", name(shell.os)},
      {"session", name(shell.session)},
      {"trayBackend", name(shell.tray_backend)},
      {"layerShell", shell.layer_shell},
      {"capture",
       {{"window", name(shell.capture_window)}, {"monitor", name(shell.capture_monitor)}}},
      {"pillMode", name(shell.pill_mode)}};
  d["join"] = {{"state", name(join.state)},
               {"error", opt(join.error)},
               {"errorCode", opt(join.error_code)},
               {"code", opt(join.code)},
               {"link", opt(join.link)},
               {"waitingFor", opt(join.waiting_for)},
               {"doorChallengePending", join.door_challenge_pending},
               {"doorChallengeResponding", join.door_challenge_responding},
               {"doorChallengeFailed", join.door_challenge_failed}};
  return d.dump(-1, ' ', false, Doc::error_handler_t::replace);
}

}  // namespace qev::app::state

namespace qev::app::state {

forms::WriteResult<void> AppSnapshot::serialize(std::string& out) const {
  auto text = to_json();
  if (!text) return tavro::support::err(text.error());
  out = std::move(text).value();
  return {};
}

forms::WriteResult<forms::EventRecord> AppSnapshot::to_payload(std::string_view event_name) const {
  auto text = to_json();
  if (!text) return tavro::support::err(text.error());
  return forms::EventRecord{std::string(event_name), std::move(text).value()};
}

}  // namespace qev::app::state
