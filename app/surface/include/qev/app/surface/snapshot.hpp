#pragma once
// The application's one state record and the shell facts it carries. The
// sections of a call (roster, share, chat, ...) join it with the call service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qev/core/settings.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::state {

enum class Os : std::uint8_t { Macos, Windows, Linux };
enum class Session : std::uint8_t { X11, WaylandKde, WaylandGnome, WaylandOther, Windows, Macos };
enum class TrayBackend : std::uint8_t { StatusNotifier, AppIndicator, Native, None };
enum class CaptureProtection : std::uint8_t { Strong, Masked, WindowOnly, Unavailable };
enum class PillMode : std::uint8_t { LayerShell, Floating, Normal };

std::string_view name(Os v);
std::string_view name(Session v);
std::string_view name(TrayBackend v);
std::string_view name(CaptureProtection v);
std::string_view name(PillMode v);

struct ShellInfo {
  Os os = Os::Linux;
  Session session = Session::X11;
  TrayBackend tray_backend = TrayBackend::AppIndicator;
  bool layer_shell = false;
  CaptureProtection capture_window = CaptureProtection::Strong;
  CaptureProtection capture_monitor = CaptureProtection::Masked;
  PillMode pill_mode = PillMode::Floating;

  // The desktop this process runs on: the session from XDG_SESSION_TYPE (and,
  // under Wayland, XDG_CURRENT_DESKTOP); X11 when neither says otherwise.
  static ShellInfo detect(const media::EnvSource& env);
  bool operator==(const ShellInfo&) const = default;
};

enum class JoinState : std::uint8_t { Idle, Joining, InCall };
std::string_view name(JoinState v);

struct JoinSnapshot {
  JoinState state = JoinState::Idle;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> code;
  std::optional<std::string> link;
  std::optional<std::string> waiting_for;
  bool door_challenge_pending = false;
  bool door_challenge_responding = false;
  bool door_challenge_failed = false;
};

struct AppSnapshot {
  std::uint64_t revision = 1;
  std::string call_generation = "0";
  std::string app_version;
  core::Settings settings;
  ShellInfo shell;
  JoinSnapshot join;

  // Revision 1, call generation "0", every section idle.
  static AppSnapshot make(core::Settings settings, std::string app_version, ShellInfo shell);

  // The compact JSON document of "qev://snapshot" and `get_snapshot`, keys in
  // their fixed order; every key written, absent values as null.
  std::string to_payload() const;
};

}  // namespace qev::app::state
