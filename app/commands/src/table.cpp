/*
 * Holds the command table and answers two questions from it: which command has a given name, and
 * whether a given window may call it. The table is written grouped by window, then sorted and
 * indexed by name length at compile time, so a lookup compares only names of equal length. Access
 * checks turn the window label into one bit and test it against the command's set, falling back to
 * a short separate list for the shell's services. Whatever is in neither list is refused.
 */
#include "qev/app/commands/table.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qev::app::commands {

namespace {

// The enum is scoped and has no bitwise operators, so these integer copies let the rows below join
// windows with a plain "|".
constexpr WindowSet kPanel = static_cast<WindowSet>(Window::Panel);
constexpr WindowSet kPill = static_cast<WindowSet>(Window::Pill);
constexpr WindowSet kShare = static_cast<WindowSet>(Window::Share);
constexpr WindowSet kSettings = static_cast<WindowSet>(Window::Settings);
constexpr WindowSet kToast = static_cast<WindowSet>(Window::ControlToast);
constexpr WindowSet kOverlay = static_cast<WindowSet>(Window::Overlay);
constexpr WindowSet kKnock = static_cast<WindowSet>(Window::Knock);

// Short names keep the rows below compact; Task goes through the spawner, Inline runs in the
// caller.
constexpr Kind T = Kind::Task;
constexpr Kind I = Kind::Inline;

// Length comes first, so "leave" (5) sorts before "set_pen" (7), and names of one length lie side
// by side. The length index and find_command both depend on this order.
constexpr bool shorter_then_smaller(const CommandSpec& a, const CommandSpec& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

// clang-format off
constexpr auto kCommands = [] {
  // The size is fixed: a row too many does not compile, and a row too few leaves an entry with an
  // empty name, which the length assertion further down rejects. A name listed twice does compile;
  // the table test catches it.
  std::array<CommandSpec, 130> t{{
    {"accept_knock", T, kPanel}, {"add_contact", T, kPanel}, {"call_back_missed_knock", T, kPanel},
    {"clear_missed_knock", T, kPanel}, {"close_contact_chat", T, kPanel}, {"copy_invite", T, kPanel},
    {"create_adhoc_room", T, kPanel}, {"defer_calendar_onboarding", T, kPanel},
    {"dismiss_knock", T, kPanel}, {"join", T, kPanel}, {"join_calendar_invitation", T, kPanel},
    {"join_contact", T, kPanel}, {"join_personal_room", T, kPanel}, {"leave", T, kPanel},
    {"load_contacts", T, kPanel}, {"mark_contact_chat_read", T, kPanel},
    {"offer_contact_file", T, kPanel}, {"open_accessibility_privacy_settings", I, kPanel},
    {"open_contact_chat", T, kPanel}, {"open_screen_privacy_settings", I, kPanel},
    {"panel_hide", T, kPanel}, {"panel_report_size", T, kPanel}, {"pick_contact_files", T, kPanel},
    {"quick_invoke_status", I, kPanel}, {"quit_app", T, kPanel}, {"remove_contact", T, kPanel},
    {"request_missed_callback", T, kPanel}, {"request_permissions", T, kPanel},
    {"respond_waiting_door_challenge", T, kPanel}, {"retry_door", T, kPanel},
    {"save_contact_chat", T, kPanel}, {"send_contact_chat", T, kPanel},
    {"set_display_name", T, kPanel}, {"set_do_not_disturb", T, kPanel},
    {"system_access_status", I, kPanel},

    {"add_custom_app", T, kSettings}, {"check_for_updates", T, kSettings},
    {"delete_ai_music_model", T, kSettings}, {"download_update", T, kSettings},
    {"export_diagnostics", T, kSettings}, {"get_ai_music_model_status", T, kSettings},
    {"install_update", T, kSettings}, {"list_running_apps", T, kSettings},
    {"open_feedback_mail", T, kSettings}, {"open_log_folder", T, kSettings},
    {"pause_ai_music_model_download", T, kSettings}, {"remove_custom_app", T, kSettings},
    {"select_device", T, kSettings}, {"send_feedback", T, kSettings},
    {"set_curtain_enabled", T, kSettings}, {"set_turn_credential", T, kSettings},
    {"start_ai_music_model_download", T, kSettings}, {"update_settings", T, kSettings},
    {"whats_new_from_native", I, kSettings}, {"whats_new_media", T, kSettings},

    {"ovidra_capture_cancel", T, kPanel | kSettings}, {"ovidra_capture_latest_phase", T, kPanel | kSettings},
    {"ovidra_capture_next_phase", T, kPanel | kSettings}, {"ovidra_capture_start", T, kPanel | kSettings},
    {"ovidra_consent", I, kPanel | kSettings}, {"ovidra_preview_next", T, kPanel | kSettings},
    {"ovidra_preview_resize", T, kPanel | kSettings}, {"ovidra_preview_subscribe", T, kPanel | kSettings},
    {"copy_personal_invite", T, kPanel | kSettings}, {"defer_ovidra_onboarding", T, kPanel | kSettings},
    {"load_identity", T, kPanel | kSettings}, {"open_calendar_privacy_settings", I, kPanel | kSettings},
    {"request_calendar_access", T, kPanel | kSettings}, {"save_ovidra_profile", T, kPanel | kSettings},
    {"set_identity_enabled", T, kPanel | kSettings},

    {"confirm_share_without_curtain", T, kPill | kShare}, {"list_share_sources", T, kPill | kShare},
    {"mark_read", T, kPill | kShare}, {"open_share_window", T, kPill | kShare},
    {"pick_and_send_files", T, kPill | kShare}, {"pick_source", T, kPill | kShare},
    {"respond_recording_consent", T, kPill | kShare}, {"reveal_received", T, kPill | kShare},
    {"send_chat", T, kPill | kShare}, {"send_files", T, kPill | kShare},
    {"set_chat_open", T, kPill | kShare}, {"share_source_thumbnail", T, kPill | kShare},
    {"start_recording_consent", T, kPill | kShare}, {"stop_recording_consent", T, kPill | kShare},

    {"pill_contact", T, kPill}, {"pill_control", T, kPill}, {"pill_drag", T, kPill},
    {"pill_frontend_stage", T, kPill}, {"pill_ready", T, kPill}, {"pill_report_hit_area", T, kPill},
    {"pill_report_size", T, kPill}, {"pill_select_camera", T, kPill},

    {"request_control", T, kShare}, {"revoke_control", T, kShare}, {"share_contact", T, kShare},
    {"share_control", T, kShare}, {"share_control_input", T, kShare}, {"share_select_camera", T, kShare},
    // The sharer chooses the quality in the share window, where the share is followed.
    {"set_share_quality", T, kShare},

    {"accept_file", T, kPanel | kPill | kShare}, {"cancel_file", T, kPanel | kPill | kShare},
    {"decline_file", T, kPanel | kPill | kShare}, {"open_in_gofa", T, kPanel | kPill | kShare},
    {"retry_meeting_recording", T, kPanel | kPill | kShare},

    {"pointer_move", T, kShare | kOverlay}, {"set_pen", T, kShare | kOverlay},
    {"stroke_end", T, kShare | kOverlay}, {"stroke_points", T, kShare | kOverlay},
    // Where the screen cannot blend, the overlay keeps only what it draws; the
    // command shapes the overlay's own window and nothing else.
    {"overlay_report_shape", T, kOverlay},

    {"control_toast_ready", T, kToast}, {"deny_control", T, kToast}, {"grant_control", T, kToast},

    {"frame_resize", I, kPill | kShare | kOverlay}, {"frame_subscribe", T, kPill | kShare | kOverlay},
    {"frame_unsubscribe", I, kPill | kShare | kOverlay},

    {"knock_control", T, kKnock}, {"knock_ready", T, kKnock},

    {"get_snapshot", I, kAllWindows},
    {"open_external", T, kPanel | kPill | kShare | kSettings},
    {"open_microphone_privacy_settings", I, kPanel | kPill | kSettings},
    {"open_settings_window", T, kPanel | kPill},
    {"pill_reset_position", T, kPill | kSettings},

    {"acknowledge_masked", I, kNoWindow}, {"pause_share", T, kNoWindow},
    {"retry_signaling", T, kNoWindow}, {"reveal_path", T, kNoWindow},
    {"set_camera_mode", T, kNoWindow}, {"set_muted", T, kNoWindow},
    {"start_share", T, kNoWindow}, {"stop_share", T, kNoWindow},
  }};
  // Sorting here lets the rows above stand in any order. A new row shifts the positions of others,
  // so a position must be taken from this table at run time and never written down as a number.
  std::sort(t.begin(), t.end(), shorter_then_smaller);
  return t;
}();

// These names are kept apart from the commands because they have no handler slot: the dispatch
// reaches them by their "plugin:" prefix. Their kind is not consulted there, as a component's
// handler runs directly in the call.
constexpr std::array<CommandSpec, 9> kShellServices{{
  {"plugin:event|listen", I, kAllWindows},
  {"plugin:event|unlisten", I, kAllWindows},
  {"plugin:event|emit", I, kKnock | kPanel | kPill | kSettings},
  {"plugin:event|emit_to", I, kKnock | kPanel | kPill | kSettings},
  {"plugin:clipboard-manager|write_text", I, kShare},
  // The updater's own commands: known, granted to no window.
  {"plugin:updater|check", T, kNoWindow},
  {"plugin:updater|download", T, kNoWindow},
  {"plugin:updater|install", T, kNoWindow},
  {"plugin:updater|download_and_install", T, kNoWindow},
}};
// clang-format on

// Where the names of each length begin in kCommands (index by length, one past the end last).
constexpr auto kGroupStart = [] {
  // Two extra entries cover length 0 and the position after the longest names, so that start[len +
  // 1] exists even for length 35.
  std::array<std::uint8_t, kMaxNameLength + 2> start{};
  std::size_t i = 0;
  // The position i carries over from one length to the next, which works only on the sorted table.
  // "join" is the one name of length 4 and "leave" the one of length 5, so start[4] is 0, start[5]
  // is 1 and start[6] is 2. No name has length 6, so start[7] is 2 as well and that group is
  // empty.
  for (std::size_t len = 0; len <= kMaxNameLength + 1; ++len) {
    while (i < kCommands.size() && kCommands[i].name.size() < len) ++i;
    // A position must fit in eight bits: 130 does, but a table of more than 255 commands would
    // need a wider type.
    start[len] = static_cast<std::uint8_t>(i);
  }
  return start;
}();

// find_command turns away lengths outside these limits without looking, so a name beyond them
// could never be called. When a longer or shorter command is added, the limits in the header must
// move with it.
static_assert(std::all_of(kCommands.begin(), kCommands.end(), [](const CommandSpec& c) {
  return c.name.size() >= kMinNameLength && c.name.size() <= kMaxNameLength;
}));

}  // namespace

namespace {

// One list serves both directions, so a label and its window cannot drift apart.
constexpr std::pair<std::string_view, Window> kLabels[] = {
    {"panel", Window::Panel},         {"pill", Window::Pill},
    {"share", Window::Share},         {"settings", Window::Settings},
    {"control-toast", Window::ControlToast}, {"overlay", Window::Overlay},
    {"knock", Window::Knock}};

}  // namespace

std::optional<Window> window_from_label(std::string_view label) {
  for (const auto& [text, w] : kLabels)
    if (text == label) return w;
  return std::nullopt;
}

// A value that is no single window, such as two bits joined, gives an empty text.
std::string_view window_label(Window w) {
  for (const auto& [text, known] : kLabels)
    if (known == w) return text;
  return "";
}

// The span views static storage, so pointers into it stay valid and can be subtracted from its
// start to get a position.
std::span<const CommandSpec> command_specs() { return kCommands; }
std::span<const CommandSpec> shell_service_grants() { return kShellServices; }

const CommandSpec* find_command(std::string_view name) {
  const std::size_t len = name.size();
  // This test must come before the index is read: length 36 would make the loop below read past
  // its end. It also sends an empty name away before its data pointer is used.
  if (len < kMinNameLength || len > kMaxNameLength) return nullptr;
  // Both sides have exactly len characters, so comparing raw bytes is enough and the name needs no
  // terminating zero. For "leave" the range is 1 to 2, a single comparison.
  for (std::size_t i = kGroupStart[len]; i < kGroupStart[len + 1]; ++i)
    if (std::memcmp(kCommands[i].name.data(), name.data(), len) == 0) return &kCommands[i];
  return nullptr;
}

bool acl_allows(std::string_view name, std::string_view window) {
  const auto w = window_from_label(window);
  // An unknown or empty label has no bit, so it is refused even for commands granted to all
  // windows.
  if (!w) return false;
  const auto bit = static_cast<WindowSet>(*w);
  // A name found among the commands is decided here alone. For example, "set_pen" holds Share and
  // Overlay, 4 + 32 = 36: the overlay's bit 32 gives a match, the panel's bit 1 gives 0 and a
  // refusal.
  if (const CommandSpec* c = find_command(name)) return (c->windows & bit) != 0;
  for (const auto& s : kShellServices)
    if (s.name == name) return (s.windows & bit) != 0;
  return false;
}

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}
std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace qev::app::commands
