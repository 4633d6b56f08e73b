#pragma once
// The application's one state record: the shell facts and every section that
// the windows draw from. The section records and their writers are the
// forms library's; the services fill them through `AppState::update`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/settings.hpp"
#include "qev/forms/events.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/forms/write.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::state {

using core::Os;
using forms::CaptureProtection;
using forms::PillMode;
using forms::Session;
using forms::TrayBackend;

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

// The section records, under the names the application layer uses.
using forms::CalendarSnapshot;
using forms::ChatMessage;
using forms::ChatSnapshot;
using forms::ContactChatsSnapshot;
using forms::ContactsSnapshot;
using forms::CurtainSnapshot;
using forms::DevicesSnapshot;
using forms::DoorSnapshot;
using forms::ErrorBoard;
using forms::ErrorEntry;
using forms::IdentitySnapshot;
using forms::JoinSnapshot;
using forms::JoinState;
using forms::MediaSnapshot;
using forms::MeetingRecordingSnapshot;
using forms::ParticipantSnapshot;
using forms::ReactionsSnapshot;
using forms::RecordingConsentSnapshot;
using forms::ShareSnapshot;
using forms::SignalingSnapshot;
using forms::StatusSnapshot;
using forms::TransferSnapshot;
using forms::UpdatesSnapshot;
std::string_view name(JoinState v);

// Its members in the order of the document's keys.
struct AppSnapshot {
  std::uint64_t revision = 1;
  std::string call_generation = "0";  // decimal text
  std::string app_version;
  core::Settings settings;
  ShellInfo shell;
  JoinSnapshot join;
  StatusSnapshot status;
  SignalingSnapshot signaling;
  ParticipantSnapshot me;
  std::vector<ParticipantSnapshot> roster;  // the others, without `me`
  DevicesSnapshot devices;
  MediaSnapshot media;
  ShareSnapshot share;
  ReactionsSnapshot reactions;
  DoorSnapshot door;
  ContactsSnapshot contacts;
  ContactChatsSnapshot contact_chats;
  IdentitySnapshot identity;
  CalendarSnapshot calendar;
  ChatSnapshot chat;
  std::vector<TransferSnapshot> transfers;
  std::optional<RecordingConsentSnapshot> recording_consent;
  std::vector<MeetingRecordingSnapshot> meeting_recordings;
  bool recording_available = false;
  CurtainSnapshot curtain;
  UpdatesSnapshot updates;
  ErrorBoard errors;

  // Revision 1, call generation "0", the given settings, version and shell;
  // every section idle and every list empty (what `apply_settings` derives
  // from the settings follows them: the own name, the share's quality and the
  // curtain; the updates section names the version).
  static AppSnapshot make(core::Settings settings, std::string app_version, ShellInfo shell);

  // The compact JSON document of "qev://snapshot" and `get_snapshot`, written
  // in one pass into `out` (cleared first).
  forms::WriteResult<void> serialize(std::string& out) const;
  // The document, or the writer's error (then nothing may be sent).
  forms::WriteResult<std::string> to_json() const;
  // The "qev://snapshot" event with the document.
  forms::WriteResult<forms::EventRecord> to_payload(std::string_view event_name) const;
};

// The curtain section from the settings in the snapshot: the switch, then the
// built-in applications of this system followed by the user's own for it,
// none marked running. Every settings update calls it.
void refresh_curtain_apps(AppSnapshot& s);

// New settings into the snapshot with what follows them: the own name
// (empty without one), the share's quality and the curtain section.
void apply_settings(AppSnapshot& s, core::Settings settings);

}  // namespace qev::app::state
