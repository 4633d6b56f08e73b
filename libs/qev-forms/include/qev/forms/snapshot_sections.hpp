/*
 * Models the application's visible state as nested value types, from small entries up to whole
 * sections such as `ShareSnapshot`. The records hold data and a defaulted equality, nothing else:
 * rules that tie one member to another are kept by whoever fills them. Equality goes member by
 * member through the nested records and lists, so comparing two sections tells whether anything in
 * them differs, and a new member joins that comparison by itself. Each enumeration is followed by
 * `QEV_FORMS_ENUM`, which pairs its values with their text names by position. An empty optional
 * means that there is no value, which differs from an empty string or a zero.
 */
#pragma once
// The sections of the application snapshot: plain records that the services
// fill and the snapshot writer prints. A value-initialised record is the
// section's idle state. Enumerations are numbered in declaration order, which
// is also the order of their names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qev/forms/arg_enums.hpp"
#include "qev/forms/arg_records.hpp"
#include "qev/forms/transfer_state.hpp"

namespace qev::forms {

// ---- join, status, signaling ----

enum class JoinState : std::uint8_t { Idle, Joining, InCall };
// The names pair with the enumerators by position, so both lists must change together, along with
// the count: `InCall` is number 2 and takes the third name, "inCall". Swapping two names would
// still compile and would mislabel both states.
QEV_FORMS_ENUM(JoinState, 3, "idle", "joining", "inCall");

// A failed join has no state of its own: `JoinState` knows only idle, joining and in call, so a
// failure shows through `error` and `error_code`, not through `state`.
struct JoinSnapshot {
  JoinState state = JoinState::Idle;
  std::optional<std::string> error;       // the message of a failed join
  std::optional<std::string> error_code;  // its key, such as "err.join.badCheck"
  std::optional<std::string> code;
  std::optional<std::string> link;
  std::optional<std::string> waiting_for;
  // The three door flags are independent booleans, not one enumeration, so the type permits them
  // in combination; a reader should not take one as excluding the others.
  bool door_challenge_pending = false;
  bool door_challenge_responding = false;
  bool door_challenge_failed = false;
  bool operator==(const JoinSnapshot&) const = default;
};

enum class ConnectionKind : std::uint8_t { Offline, Connecting, PrivateP2P, RelayEncrypted };
// "privateP2P" keeps its capitals, so a name cannot be derived by a plain change of case; the text
// here is what counts.
QEV_FORMS_ENUM(ConnectionKind, 4, "offline", "connecting", "privateP2P", "relayEncrypted");

enum class StatusReasonKind : std::uint8_t {
  AuthFailed,
  UnsignedSdp,
  BadSignature,
  IdentityChanged,
  ProtocolMismatch,
  IceFailed,
  TimedOut,
};
QEV_FORMS_ENUM(StatusReasonKind, 7, "authFailed", "unsignedSdp", "badSignature", "identityChanged",
               "protocolMismatch", "iceFailed", "timedOut");

// A default-made reason already says `AuthFailed`, as the enumeration has no neutral value. Having
// no reason is therefore expressed by leaving the entry out of `StatusSnapshot::reasons`, not by
// adding an empty one.
struct StatusReason {
  std::string peer_id;
  StatusReasonKind kind = StatusReasonKind::AuthFailed;
  bool operator==(const StatusReason&) const = default;
};

struct StatusSnapshot {
  ConnectionKind connection = ConnectionKind::Offline;
  // A list, so several reasons can stand at once, also for the same peer. Order counts in the
  // comparison: the same two reasons swapped make the snapshots unequal.
  std::vector<StatusReason> reasons;
  bool operator==(const StatusSnapshot&) const = default;
};

// `Connected` is number 0 here, while in `ConnectionKind` number 0 is `Offline`. A bare
// `SignalingStatus{}` therefore means connected.
enum class SignalingStatus : std::uint8_t { Connected, Reconnecting, Offline };
QEV_FORMS_ENUM(SignalingStatus, 3, "connected", "reconnecting", "offline");
using SignalingState = SignalingStatus;

struct SignalingSnapshot {
  // This initialiser is needed: without it a value-initialised section would hold number 0,
  // `Connected`, and report a link that does not exist.
  SignalingStatus state = SignalingStatus::Offline;
  std::uint32_t attempt = 0;
  bool operator==(const SignalingSnapshot&) const = default;
};

// ---- participants ----

enum class ParticipantState : std::uint8_t { Connecting, Connected, Reconnecting, Failed };
QEV_FORMS_ENUM(ParticipantState, 4, "connecting", "connected", "reconnecting", "failed");
// There is no enumerator for an unmeasured link, and number 0 is `Good`. That is why the
// participant holds this as an optional: a plain default would claim a good link.
enum class LinkQuality : std::uint8_t { Good, Fair, Poor };
QEV_FORMS_ENUM(LinkQuality, 3, "good", "fair", "poor");

// The entry of `me` and of each `roster` element.
struct ParticipantSnapshot {
  // The first five members are all `bool`, so a positional initialiser would still compile after
  // two of them were swapped, with the values in the wrong places. Set them by name.
  bool contact_available = false;
  bool door_challenge_pending = false;
  bool door_offer_pending = false;
  bool door_offer_requestable = false;
  bool verified_contact = false;
  std::optional<std::string> ovidra_seed;
  std::string id;
  std::string name;
  // Eight bits, so 0 to 255; a larger number assigned here is reduced modulo 256, for example 256
  // becomes 0.
  std::uint8_t colour = 0;
  bool muted = false;
  bool camera = false;
  bool speaking = false;
  bool speaking_while_muted = false;
  ParticipantState state = ParticipantState::Connecting;
  bool relay = false;
  std::optional<LinkQuality> quality;  // none until the link has one
  bool sharing = false;
  bool operator==(const ParticipantSnapshot&) const = default;
};

// ---- devices and media ----

struct DeviceEntry {
  std::string id;
  std::string label;
  bool available = false;
  bool operator==(const DeviceEntry&) const = default;
};

// Unlike `CapturePermissions` in the command replies, this also has the screen. The diagnostics
// form writes these permissions as their three names, so a further member needs a change in that
// `to_value` too.
struct DevicePermissions {
  PermissionState microphone = PermissionState::Unknown;
  PermissionState camera = PermissionState::Unknown;
  PermissionState screen = PermissionState::Unknown;
  bool operator==(const DevicePermissions&) const = default;
};

struct DevicesSnapshot {
  std::vector<DeviceEntry> audio_in;
  std::vector<DeviceEntry> audio_out;
  std::vector<DeviceEntry> cameras;
  DevicePermissions permissions;
  bool operator==(const DevicesSnapshot&) const = default;
};

enum class CameraGateState : std::uint8_t { Off, Waiting, Sending };
QEV_FORMS_ENUM(CameraGateState, 3, "off", "waiting", "sending");

// `camera_mode` and `camera_gate` are separate facts: the mode can be other than off while the
// gate is still `Waiting`, so neither can be worked out from the other.
struct MediaSnapshot {
  CameraMode camera_mode = CameraMode::Off;
  CameraGateState camera_gate = CameraGateState::Off;
  std::optional<DeviceEntry> camera_device;  // the selected camera
  bool operator==(const MediaSnapshot&) const = default;
};

// ---- sharing ----

enum class ShareState : std::uint8_t { Idle, Picking, Starting, Sharing, Viewing };
QEV_FORMS_ENUM(ShareState, 5, "idle", "picking", "starting", "sharing", "viewing");
// How well a share keeps other windows out; a different scale from CaptureProtection.
enum class ShareTier : std::uint8_t { Exact, Masked, WindowOnly };
QEV_FORMS_ENUM(ShareTier, 3, "exact", "masked", "windowOnly");
// `Off` and `Failed` are distinct, so a curtain that broke is not shown as one that was not in
// use.
enum class ShareCurtain : std::uint8_t { Off, Armed, Degraded, Paused, Failed };
QEV_FORMS_ENUM(ShareCurtain, 5, "off", "armed", "degraded", "paused", "failed");
enum class ShareMarks : std::uint8_t { Off, Pointer, Pen };
QEV_FORMS_ENUM(ShareMarks, 3, "off", "pointer", "pen");
// Has its own `None` as number 0, so `ShareSnapshot` holds it directly; wrapping it in an optional
// would give two ways to say that nothing limits the share.
enum class ShareLimitedBy : std::uint8_t { None, Cpu, Bandwidth, Other };
QEV_FORMS_ENUM(ShareLimitedBy, 4, "none", "cpu", "bandwidth", "other");
enum class HudPolicy : std::uint8_t { Allowed, Denied };
QEV_FORMS_ENUM(HudPolicy, 2, "allowed", "denied");
enum class PopoverPolicy : std::uint8_t { Allowed, AfterPause };
QEV_FORMS_ENUM(PopoverPolicy, 2, "allowed", "afterPause");

struct ControlRequest {
  std::string peer_id;
  std::string request_id;
  bool operator==(const ControlRequest&) const = default;
};

struct ShareControl {
  // The two directions are separate members, so a request received and a request sent can be
  // pending at the same time without one overwriting the other.
  std::optional<ControlRequest> incoming;    // a request for control received
  std::optional<ControlRequest> requesting;  // a request for control sent
  std::optional<std::string> controller;
  std::optional<std::string> controlling;
  std::optional<std::string> generation;
  bool operator==(const ShareControl&) const = default;
};

// Floating-point members make equality exact: a region that moved by the smallest fraction counts
// as changed, and one holding a NaN is unequal even to its own copy.
struct ShareRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ShareRegion&) const = default;
};

// The idle policy is the permissive one: the full pill, with HUD and popover allowed. Only
// `glimt_text` starts as false, so restrictions have to be set explicitly.
struct SurfacePolicy {
  PillSurface pill = PillSurface::Full;
  HudPolicy hud = HudPolicy::Allowed;
  PopoverPolicy popover = PopoverPolicy::Allowed;
  bool glimt_text = false;
  bool operator==(const SurfacePolicy&) const = default;
};

struct ShareSnapshot {
  ShareState state = ShareState::Idle;
  std::optional<std::string> sharer;
  ShareControl control;
  std::optional<std::uint32_t> id;
  // The optionals from here on separate "not known" from a real value: no `fps` differs from an
  // `fps` of 0, and no `surface` differs from the `Window` that a `ShareSource` starts with.
  std::optional<ShareRegion> region;
  bool exclusion_verified = false;
  std::optional<SurfaceKind> surface;
  std::optional<Size> size;
  std::optional<ShareTier> tier;
  ShareCurtain curtain = ShareCurtain::Off;
  ShareMarks marks = ShareMarks::Off;
  ShareQuality quality = ShareQuality::Detail;
  // Compared exactly, so a rate that goes from 29.9 to 30.0 makes the whole share section unequal;
  // a NaN here would make it unequal to itself.
  std::optional<float> fps;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::string> codec;
  ShareLimitedBy limited_by = ShareLimitedBy::None;
  SurfacePolicy surface_policy;
  bool operator==(const ShareSnapshot&) const = default;
};

enum class ReactionsWindow : std::uint8_t { Pill, Share };
QEV_FORMS_ENUM(ReactionsWindow, 2, "pill", "share");

struct ReactionItem {
  std::string id;
  std::string participant_id;
  std::string emoji;
  bool operator==(const ReactionItem&) const = default;
};

struct ReactionsSnapshot {
  bool open = false;
  ReactionsWindow window = ReactionsWindow::Pill;
  std::vector<ReactionItem> items;
  bool operator==(const ReactionsSnapshot&) const = default;
};

// Holds both the identity and a display name. `identity` carries the operating system with the id,
// so equal ids on two systems remain different applications.
struct CurtainApp {
  AppIdentity identity;
  std::string name;
  bool builtin = false;
  bool running = false;
  bool operator==(const CurtainApp&) const = default;
};

// `apps` does not depend on `enabled`: the list can be filled while the curtain is off.
struct CurtainSnapshot {
  bool enabled = false;
  std::vector<CurtainApp> apps;
  bool operator==(const CurtainSnapshot&) const = default;
};

// ---- the shell's facts ----

enum class Session : std::uint8_t { X11, WaylandKde, WaylandGnome, WaylandOther, Windows, Macos };
QEV_FORMS_ENUM(Session, 6, "x11", "waylandKde", "waylandGnome", "waylandOther", "windows", "macos");
// `None` comes last, as number 3, so a value-initialised `TrayBackend{}` means `StatusNotifier`
// and not the lack of a tray. Set it explicitly.
enum class TrayBackend : std::uint8_t { StatusNotifier, AppIndicator, Native, None };
QEV_FORMS_ENUM(TrayBackend, 4, "statusNotifier", "appIndicator", "native", "none");
// `Masked` and `WindowOnly` have the same numbers, 1 and 2, as in `ShareTier`, but `Unavailable`,
// number 3, has no counterpart there. Do not cast between the two.
enum class CaptureProtection : std::uint8_t { Strong, Masked, WindowOnly, Unavailable };
QEV_FORMS_ENUM(CaptureProtection, 4, "strong", "masked", "windowOnly", "unavailable");
enum class PillMode : std::uint8_t { LayerShell, Floating, Normal };
QEV_FORMS_ENUM(PillMode, 3, "layerShell", "floating", "normal");

// ---- people and the door ----

enum class DoorState : std::uint8_t { Disabled, Connecting, Listening, Paused, Offline };
QEV_FORMS_ENUM(DoorState, 5, "disabled", "connecting", "listening", "paused", "offline");
enum class KnockCallbackStatus : std::uint8_t { Idle, Pending, Available, Unavailable };
QEV_FORMS_ENUM(KnockCallbackStatus, 4, "idle", "pending", "available", "unavailable");

struct KnockEntry {
  std::string id;
  std::string name;
  std::uint8_t colour = 0;
  std::uint64_t received_at = 0;  // as the door service stamps it
  KnockCallbackStatus callback_status = KnockCallbackStatus::Idle;
  bool operator==(const KnockEntry&) const = default;
};

struct DoorSnapshot {
  bool enabled = false;
  bool do_not_disturb = false;
  DoorState state = DoorState::Disabled;
  std::optional<std::string> error;
  // Kept apart from `missed`, so a knock that is no longer ringing has to be moved by whoever
  // fills the section: clear this one and add the entry to the list.
  std::optional<KnockEntry> incoming;  // the knock that rings now
  std::vector<KnockEntry> missed;
  bool operator==(const DoorSnapshot&) const = default;
};

enum class ContactStatus : std::uint8_t { Available, Dnd, Busy, Away };
QEV_FORMS_ENUM(ContactStatus, 4, "available", "dnd", "busy", "away");

struct ContactItem {
  std::string id;
  std::string name;
  std::optional<std::string> ovidra_seed;
  std::uint8_t colour = 0;
  // `ContactStatus` has no value for an unknown status, so an empty optional is the only way to
  // say that none is known.
  std::optional<ContactStatus> status;
  // Unsigned: taking one from 0 wraps to 4294967295, so test for zero before counting down.
  std::uint32_t unread = 0;
  bool operator==(const ContactItem&) const = default;
};

struct ContactsSnapshot {
  bool loaded = false;
  bool loading = false;
  std::optional<std::string> error;
  std::vector<ContactItem> items;
  bool operator==(const ContactsSnapshot&) const = default;
};

// `dir` and `state` of a chat entry: shared by the snapshot and the contact-chat history file.
enum class ChatEntryDir : std::uint8_t { In, Out };
QEV_FORMS_ENUM(ChatEntryDir, 2, "in", "out");
enum class ChatEntryState : std::uint8_t { Pending, Sent, Received, Failed };
QEV_FORMS_ENUM(ChatEntryState, 4, "pending", "sent", "received", "failed");

struct ChatEntryFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> tid;
  // Empty when the file has no transfer state to show, which is different from
  // `TransferState::Offered`, the state a `TransferSnapshot` starts with.
  std::optional<TransferState> transfer;
  bool revealable = false;
  bool operator==(const ChatEntryFile&) const = default;
};

struct ChatEntry {
  std::string id;
  ChatEntryDir dir = ChatEntryDir::In;
  // Optional beside `file`, so an entry can carry text, a file or both, and a reader has to test
  // each before use.
  std::optional<std::string> text;
  std::optional<ChatEntryFile> file;  // none for a plain message
  std::int64_t at = 0;
  ChatEntryState state = ChatEntryState::Pending;
  bool operator==(const ChatEntry&) const = default;
};

enum class ContactChatSessionState : std::uint8_t { Idle, Connecting, Connected };
QEV_FORMS_ENUM(ContactChatSessionState, 3, "idle", "connecting", "connected");

struct ContactConversation {
  std::string key;
  // The conversation is identified by `key`; this link to a contact can be absent, so look
  // conversations up by `key` and not by contact.
  std::optional<std::string> contact_id;
  std::string name;
  bool unverified = false;
  bool can_save = false;
  std::uint32_t unread = 0;
  std::optional<std::string> last_text;
  std::optional<std::int64_t> last_at;
  bool open = false;
  ContactChatSessionState session_state = ContactChatSessionState::Idle;
  std::vector<ChatEntry> entries;
  bool operator==(const ContactConversation&) const = default;
};

struct ContactChatGlimt {
  std::string id;
  std::string key;
  std::string name;
  bool unverified = false;
  std::optional<std::string> text;
  bool operator==(const ContactChatGlimt&) const = default;
};

struct ContactChatsSnapshot {
  std::vector<ContactConversation> conversations;
  bool attention = false;
  std::optional<ContactChatGlimt> glimt;
  std::optional<std::string> error;
  bool operator==(const ContactChatsSnapshot&) const = default;
};

struct IdentitySnapshot {
  bool loaded = false;
  bool enabled = false;
  std::optional<std::string> handle;
  bool operator==(const IdentitySnapshot&) const = default;
};

enum class CalendarAccess : std::uint8_t {
  Unknown,
  NotDetermined,
  Restricted,
  Denied,
  WriteOnly,
  FullAccess,
  Unavailable,
};
QEV_FORMS_ENUM(CalendarAccess, 7, "unknown", "notDetermined", "restricted", "denied", "writeOnly",
               "fullAccess", "unavailable");

struct CalendarEntry {
  std::string id;
  std::string title;
  std::string source_title;
  std::optional<std::string> color_hex;
  bool operator==(const CalendarEntry&) const = default;
};

// Written as RFC 3339 UTC text to the second ("2026-03-01T09:30:00Z").
using DateTime = std::chrono::sys_seconds;

struct CalendarDoor {
  std::string calendar_id;
  std::string uid;
  std::string title;
  // Whole seconds only: a finer time does not convert implicitly and must be rounded first. The
  // `{}` gives the epoch, so an unset start would be written as "1970-01-01T00:00:00Z".
  DateTime start{};
  DateTime end{};
  std::optional<std::string> meeting_url;
  std::optional<std::string> provider;
  bool has_qev_invitation = false;
  bool operator==(const CalendarDoor&) const = default;
};

struct CalendarSnapshot {
  CalendarAccess access = CalendarAccess::Unknown;
  std::vector<CalendarEntry> calendars;
  std::vector<CalendarDoor> doors;
  bool operator==(const CalendarSnapshot&) const = default;
};

// ---- chat, transfers, recording, updates, errors ----

struct ChatMessage {
  std::string id;
  std::string sender_id;
  std::string sender_name;
  std::string text;
  std::int64_t at = 0;  // milliseconds
  bool mine = false;
  bool system = false;  // added by the program itself (a saved recording)
  std::optional<std::string> recording_path;
  std::optional<std::string> transfer_id;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatGlimt {
  std::string message_id;
  std::string sender_name;
  std::string text;
  bool operator==(const ChatGlimt&) const = default;
};

// The in-call chat: messages ordered by `at`, then `id`; at most kMaxMessages.
struct ChatSnapshot {
  // Only states the limit; the vector itself accepts a 501st message, so the code that adds
  // messages has to trim the list to 500 and keep its order.
  static constexpr std::size_t kMaxMessages = 500;
  bool open = false;
  std::vector<ChatMessage> messages;
  std::uint32_t unread = 0;
  std::optional<ChatGlimt> glimt;
  bool operator==(const ChatSnapshot&) const = default;
};

enum class TransferDirection : std::uint8_t { Send, Receive };
QEV_FORMS_ENUM(TransferDirection, 2, "send", "receive");

struct TransferPeer {
  std::string peer_id;
  TransferState state = TransferState::Offered;
  std::uint64_t bytes = 0;
  bool operator==(const TransferPeer&) const = default;
};

// `state` and `bytes` exist here for the whole transfer and again in each `TransferPeer`. Neither
// level is computed from the other, so an update for one peer has to set both where both change.
struct TransferSnapshot {
  std::string tid;
  TransferDirection direction = TransferDirection::Send;
  std::string name;
  std::uint64_t size = 0;
  TransferState state = TransferState::Offered;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> final_path;
  std::vector<TransferPeer> peers;
  std::int64_t at = 0;
  bool operator==(const TransferSnapshot&) const = default;
};

enum class RecordingConsentState : std::uint8_t { Idle, Requesting, Active, Paused, Stopped };
QEV_FORMS_ENUM(RecordingConsentState, 5, "idle", "requesting", "active", "paused", "stopped");
enum class RecordingStopReason : std::uint8_t { Declined, Timeout, Ended };
QEV_FORMS_ENUM(RecordingStopReason, 3, "declined", "timeout", "ended");

struct RecordingConsentSnapshot {
  RecordingConsentState state = RecordingConsentState::Idle;
  std::optional<std::string> round;
  std::vector<std::string> consenters;
  bool local_needs_answer = false;
  bool mine = false;
  std::optional<std::string> initiator_name;
  std::optional<std::uint64_t> requested_at;
  // `Declined` is number 0 and there is no neutral reason, so the optional keeps a round that has
  // not stopped from reading as declined.
  std::optional<RecordingStopReason> stop_reason;
  bool operator==(const RecordingConsentSnapshot&) const = default;
};

enum class MeetingRecordingState : std::uint8_t {
  Recording,
  Processing,
  HandedOff,
  Delivering,
  Failed,
};
QEV_FORMS_ENUM(MeetingRecordingState, 5, "recording", "processing", "handedOff", "delivering",
               "failed");
enum class MeetingRecordingError : std::uint8_t { Disk, NoContainer, Conflict, Invalid };
QEV_FORMS_ENUM(MeetingRecordingError, 4, "disk", "noContainer", "conflict", "invalid");

// There is no idle state: a default-made record already says `Recording`. Having no recording has
// to be expressed by having no such record.
struct MeetingRecordingSnapshot {
  std::string id;
  MeetingRecordingState state = MeetingRecordingState::Recording;
  std::optional<MeetingRecordingError> error;
  std::uint64_t dropped_chunks = 0;
  std::uint32_t undelivered = 0;
  bool operator==(const MeetingRecordingSnapshot&) const = default;
};

struct UpdatesSnapshot {
  std::string version;
  std::optional<std::string> available;  // the version on offer
  std::optional<std::string> notes;
  bool checking = false;
  bool self_updating = false;
  bool store_build = false;
  bool operator==(const UpdatesSnapshot&) const = default;
};

enum class ErrorClass : std::uint8_t { CallFatal, Peer, Feature };
QEV_FORMS_ENUM(ErrorClass, 3, "callFatal", "peer", "feature");
enum class ErrorArea : std::uint8_t { Join, Signaling, Audio, Camera, Share, Files, Updates, App };
QEV_FORMS_ENUM(ErrorArea, 8, "join", "signaling", "audio", "camera", "share", "files", "updates",
               "app");

struct ErrorEntry {
  std::string id;                                // the entry's key, such as "audio:input"
  // Named `error_class` because `class` is a reserved word in C++; the name in the document is the
  // one in the remark.
  ErrorClass error_class = ErrorClass::Feature;  // "class"
  ErrorArea area = ErrorArea::App;
  std::string text;  // shown to the user
  std::optional<std::string> peer_id;
  bool operator==(const ErrorEntry&) const = default;
};
// The `errors` section, in the order the entries were added.
using ErrorBoard = std::vector<ErrorEntry>;

}  // namespace qev::forms
