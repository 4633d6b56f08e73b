#include "qev/app/surface/snapshot.hpp"

#include <nlohmann/json.hpp>

namespace qev::app::state {

std::string_view name(Os v) {
  switch (v) {
    case Os::Macos: return "macos";
    case Os::Windows: return "windows";
    case Os::Linux: return "linux";
  }
  return "linux";
}
std::string_view name(Session v) {
  switch (v) {
    case Session::X11: return "x11";
    case Session::WaylandKde: return "waylandKde";
    case Session::WaylandGnome: return "waylandGnome";
    case Session::WaylandOther: return "waylandOther";
    case Session::Windows: return "windows";
    case Session::Macos: return "macos";
  }
  return "x11";
}
std::string_view name(TrayBackend v) {
  switch (v) {
    case TrayBackend::StatusNotifier: return "statusNotifier";
    case TrayBackend::AppIndicator: return "appIndicator";
    case TrayBackend::Native: return "native";
    case TrayBackend::None: return "none";
  }
  return "none";
}
std::string_view name(CaptureProtection v) {
  switch (v) {
    case CaptureProtection::Strong: return "strong";
    case CaptureProtection::Masked: return "masked";
    case CaptureProtection::WindowOnly: return "windowOnly";
    case CaptureProtection::Unavailable: return "unavailable";
  }
  return "unavailable";
}
std::string_view name(PillMode v) {
  switch (v) {
    case PillMode::LayerShell: return "layerShell";
    case PillMode::Floating: return "floating";
    case PillMode::Normal: return "normal";
  }
  return "floating";
}
std::string_view name(JoinState v) {
  switch (v) {
    case JoinState::Idle: return "idle";
    case JoinState::Joining: return "joining";
    case JoinState::InCall: return "inCall";
  }
  return "idle";
}

namespace {

bool contains_word(std::string_view list, std::string_view word) {
  // XDG_CURRENT_DESKTOP is a colon-separated list; compare entries without case.
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    if (entry.size() == word.size() &&
        std::equal(entry.begin(), entry.end(), word.begin(), [](char a, char b) {
          return (a | 0x20) == (b | 0x20);
        }))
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
  return s;
}

namespace {

using Doc = nlohmann::ordered_json;

Doc opt(const std::optional<std::string>& v) { return v ? Doc(*v) : Doc(nullptr); }

Doc settings_object(const core::Settings& settings) {
  // The settings writer keeps the member order of the document; reading its
  // text back as ordered JSON keeps that order here.
  auto text = settings.serialize();
  if (!text) return Doc::object();
  return Doc::parse(*text, nullptr, false);
}

}  // namespace

std::string AppSnapshot::to_payload() const {
  Doc d;
  d["revision"] = revision;
  d["callGeneration"] = call_generation;
  d["appVersion"] = app_version;
  d["settings"] = settings_object(settings);
  d["shell"] = {{"os", name(shell.os)},
                {"session", name(shell.session)},
                {"trayBackend", name(shell.tray_backend)},
                {"layerShell", shell.layer_shell},
                {"capture", {{"window", name(shell.capture_window)}, {"monitor", name(shell.capture_monitor)}}},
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
