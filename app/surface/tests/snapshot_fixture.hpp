/*
 * Builds one fixed, fully determined AppSnapshot, so that its serialised text can be compared with
 * a stored one byte for byte. in_call_snapshot() fills the parts in order, and later parts take
 * ids, names and devices from earlier ones: the roster has to exist before the share, the chat,
 * the transfers and the errors refer to it. fixture_participant() derives each person from a small
 * number alone. Times are constants and nothing reads a clock, so two calls give equal snapshots.
 * A changed value here changes the document and with it the golden text.
 */
#pragma once
// A busy snapshot: a call of five, a share under remote control with the
// curtain, knocks, contacts and their chats, transfers, a running recording
// and an update on offer. Shared by the document's tests and its benchmark.
#include <chrono>
#include <string>

#include "qev/app/surface/snapshot.hpp"

namespace qev::app::state::testing {

// Everything follows from n, so that the participants differ in their flags. For n = 3 the id is
// 31 times "d" followed by "3", the colour 3, the seed "seed-3", the contact available and not
// verified. For n = 4 the camera is off, the link relayed and its quality absent. A one-digit n
// keeps the id at 32 characters.
inline ParticipantSnapshot fixture_participant(int n, forms::ParticipantState state) {
  ParticipantSnapshot p;
  p.id = std::string(31, static_cast<char>('a' + n)) + std::to_string(n);
  p.name = "Teilnehmer " + std::to_string(n);
  p.colour = static_cast<std::uint8_t>(n % 4);
  p.state = state;
  p.verified_contact = n % 2 == 0;
  p.contact_available = n == 3;
  p.ovidra_seed = n % 2 ? std::optional<std::string>("seed-" + std::to_string(n)) : std::nullopt;
  p.muted = n == 2;
  p.camera = n != 4;
  p.speaking = n == 1;
  p.relay = n == 4;
  p.quality = n == 4 ? std::nullopt : std::optional(static_cast<forms::LinkQuality>(n % 3));
  p.sharing = n == 1;
  return p;
}

inline AppSnapshot in_call_snapshot() {
  using namespace forms;
  using namespace std::chrono;
  core::Settings settings;
  settings.profile.display_name = "Ich";
  settings.devices.camera = "/dev/video0";
  // One setting that the document shows and one that it must leave out; the document's test looks
  // for both.
  settings.extra = {{"theme", "dark"}, {"webhookToken", "never shown"}};
  ShellInfo shell;
  AppSnapshot s = AppSnapshot::make(settings, "0.19.2", shell);
  // The tests count from here: they expect 43 after one update and 44 after two.
  s.revision = 42;
  s.call_generation = "7";
  // Filled by position, as are many values below: a member inserted in the middle of such a type
  // shifts the ones after it.
  s.join = {JoinState::InCall,
            {},
            {},
            "K7QX-9M2P",
            "https://qev.app/j/K7QX-9M2P",
            {},
            false,
            false,
            false};
  s.signaling = {SignalingStatus::Connected, 1};
  s.me = fixture_participant(0, ParticipantState::Connected);
  s.me.name = "Ich";
  // Participant n lands at roster[n - 1]. The last one, roster[3], is the one reconnecting, and
  // the status reason and the peer error below name the same id.
  for (int n = 1; n <= 4; ++n)
    s.roster.push_back(fixture_participant(
        n, n == 4 ? ParticipantState::Reconnecting : ParticipantState::Connected));
  s.status = {ConnectionKind::PrivateP2P, {{s.roster[3].id, StatusReasonKind::IceFailed}}};
  s.devices.audio_in = {{"alsa_input.usb", "USB-Mikrofon", true},
                        {"alsa_input.pci", "Intern", true}};
  s.devices.audio_out = {{"alsa_output.pci", "Lautsprecher", true}};
  s.devices.cameras = {{"/dev/video0", "Integrierte Kamera", true}};
  s.devices.permissions = {PermissionState::Granted, PermissionState::Granted,
                           PermissionState::Unknown};
  // Copies the first camera of the list, so the devices have to be filled before this.
  s.media = {CameraMode::Auto, CameraGateState::Sending, s.devices.cameras[0]};

  s.share.state = ShareState::Viewing;
  // roster[0] is participant 1, the one whose own `sharing` flag is set.
  s.share.sharer = s.roster[0].id;
  s.share.control = {ControlRequest{s.roster[1].id, "req-1"}, {}, s.me.id, {}, "3"};
  s.share.id = 12;
  // Has the same width and height as the size given below, so the share is consistent in itself.
  s.share.region = ShareRegion{0, 0, 2560, 1440};
  s.share.exclusion_verified = true;
  s.share.surface = SurfaceKind::Monitor;
  s.share.size = Size{2560, 1440};
  s.share.tier = ShareTier::Masked;
  s.share.curtain = ShareCurtain::Armed;
  s.share.marks = ShareMarks::Pointer;
  // Not exactly representable as a float, so the golden text also pins how such a number is
  // written.
  s.share.fps = 29.97f;
  s.share.bitrate_kbps = 3200;
  s.share.codec = "VP8";
  s.share.surface_policy.pill = PillSurface::Chip;
  s.reactions = {false, ReactionsWindow::Pill, {{"r1", s.roster[2].id, "🎉"}, {"r2", s.me.id, "👏"}}};

  s.door = {true,
            false,
            DoorState::Paused,
            {},
            KnockEntry{"knock-9", "Dora", 3, 1767225600000, KnockCallbackStatus::Idle},
            {{"knock-7", "Emil", 1, 1767222000000, KnockCallbackStatus::Available},
             {"knock-8", "Fiona", 2, 1767223000000, KnockCallbackStatus::Pending}}};
  s.contacts = {
      true,
      false,
      {},
      {{"c-1", "Dora", "seed-d", 3, ContactStatus::Available, 1}, {"c-2", "Emil", {}, 1, {}, 0}}};
  // Belongs to the contact "c-1" above and repeats its name and its one unread message. The glimt
  // added to the chats below points at this conversation's entry "e-1".
  ContactConversation dora;
  dora.key = "c-1";
  dora.contact_id = "c-1";
  dora.name = "Dora";
  dora.can_save = false;
  dora.unread = 1;
  dora.last_text = "Hast du kurz Zeit?";
  dora.last_at = 1767225590000;
  dora.session_state = ContactChatSessionState::Connecting;
  dora.entries = {
      {"e-1", ChatEntryDir::In, "Hast du kurz Zeit?", {}, 1767225590000, ChatEntryState::Received},
      {"e-2",
       ChatEntryDir::Out,
       {},
       ChatEntryFile{"notizen.txt", 2048, "t-9", TransferState::Done, true},
       1767225595000,
       ChatEntryState::Sent}};
  s.contact_chats = {
      {dora}, true, ContactChatGlimt{"e-1", "c-1", "Dora", false, "Hast du kurz Zeit?"}, {}};
  s.identity = {true, true, "qZ0wQ3lR7sWm5yS2c8tV1bX4nL6kP9jH0dF3gA5eU2i"};
  s.calendar.access = CalendarAccess::FullAccess;
  s.calendar.calendars = {{"cal-1", "Arbeit", "Firma", "#2255aa"}};
  // Built from calendar constants, so the result does not depend on the machine's clock or time
  // zone.
  s.calendar.doors = {{"cal-1", "uid-1", "Wochenrunde", sys_days{2026y / January / 1} + hours{9},
                       sys_days{2026y / January / 1} + hours{10}, "https://qev.app/j/K7QX-9M2P",
                       "qev", true}};

  s.chat.open = true;
  s.chat.unread = 0;
  // Message 0 is mine and message n comes from roster[n - 1], one second apart. The quotes and the
  // newline in the text make the document escape them.
  for (int n = 0; n < 5; ++n) {
    const ParticipantSnapshot& from = n == 0 ? s.me : s.roster[static_cast<std::size_t>(n - 1)];
    s.chat.messages.push_back({"0000000" + std::to_string(n) + "-0000-4000-8000-000000000000",
                               from.id,
                               from.name,
                               "Nachricht \"" + std::to_string(n) + "\"\n",
                               1767225000000 + n * 1000,
                               n == 0,
                               false,
                               {},
                               {}});
  }
  // A message without sender id or name, and with a file path, unlike the five before it.
  s.chat.messages.push_back({"00000009-0000-4000-8000-000000000000",
                             "",
                             "",
                             "Aufnahme gespeichert",
                             1767225009000,
                             false,
                             true,
                             "/home/u/Qev/aufnahme-1.webm",
                             {}});
  // messages[4] comes from roster[3], so the name here is "Teilnehmer 4".
  s.chat.glimt = ChatGlimt{s.chat.messages[4].id, s.chat.messages[4].sender_name, "Dateiangebot"};

  // One transfer for each state, counted by the enum's own list of names: a new state adds a
  // transfer and changes the golden text. The cast below relies on values that run from 0 without
  // gaps.
  for (std::size_t i = 0; i < EnumForm<TransferState>::names.size(); ++i) {
    TransferSnapshot t;
    t.tid = "t-" + std::to_string(i);
    t.direction = i % 2 ? TransferDirection::Receive : TransferDirection::Send;
    t.name = "datei-" + std::to_string(i) + ".pdf";
    t.size = 1048576;
    t.state = static_cast<TransferState>(i);
    // Each step is an eighth of the size: i = 2 gives 262144 of 1048576 bytes.
    t.bytes = 131072 * i;
    if (t.state == TransferState::Failed) t.error = "Die Übertragung ist fehlgeschlagen.";
    if (t.state == TransferState::Done) t.final_path = "/home/u/Downloads/datei-3.pdf";
    // Only the even ones, which send, list peers; both peers repeat the transfer's own state and
    // bytes.
    if (t.direction == TransferDirection::Send)
      for (std::size_t p = 0; p < 2; ++p) t.peers.push_back({s.roster[p].id, t.state, t.bytes});
    t.at = 1767225100000 + static_cast<std::int64_t>(i);
    s.transfers.push_back(t);
  }
  s.recording_consent = RecordingConsentSnapshot{
      RecordingConsentState::Active,
      "round-1",
      {s.me.id, s.roster[0].id, s.roster[1].id, s.roster[2].id, s.roster[3].id},
      false,
      true,
      "Ich",
      1767225200000,
      {}};
  s.meeting_recordings = {
      {"rec-1", MeetingRecordingState::Recording, {}, 0, 0},
      {"rec-0", MeetingRecordingState::Failed, MeetingRecordingError::Disk, 12, 1}};
  s.recording_available = true;
  // The order matters to the test of invalid UTF-8, which overwrites the name of apps[1].
  s.curtain.apps = {{{"org.keepassxc.KeePassXC.desktop", core::Os::Linux}, "KeePassXC", true, true},
                    {{"signal.desktop", core::Os::Linux}, "Signal", false, true}};
  s.updates = {"0.19.2", "0.20.0", "Zeichnen auf geteilten Bildschirmen.", false, false, false};
  s.errors = {{"peer:" + s.roster[3].id, ErrorClass::Peer, ErrorArea::Signaling,
               "Die Verbindung zu Teilnehmer 4 ist gestört.", s.roster[3].id},
              {"camera:background",
               ErrorClass::Feature,
               ErrorArea::Camera,
               "Der Hintergrund ist nicht verfügbar.",
               {}}};
  return s;
}

}  // namespace qev::app::state::testing
