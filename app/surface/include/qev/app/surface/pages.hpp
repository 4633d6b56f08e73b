#pragma once
// The pages of the windows, served from the page scheme with a strict
// content-security policy.
//
// The pages (`web/`, embedded at build time; light or dark as the desktop prefers; each change goes
// through a command):
// - panel: joining by a pasted code or link, new room, the personal room and its link, the door
//   (state, error and retry, do-not-disturb, the ringing knock accepted or dismissed, missed knocks
//   with call-backs), contacts (call, chat,
//   remove on a second click, add from a pasted personal link), contact chats (visitors of the door
//   with unread counts, the open chat with delivery states, saving a visitor as a contact, files
//   and folders picked or dropped, received files accepted or declined, Gofa meetings opened in
//   Gofa), the error entries and the Ovidra onboarding with the camera's preview.
// - call window: participants and the call's controls in a bar that sets the window's width and
//   stays at its top; below it a video tile per camera (our
//   preview and each participant's) pulled through the frame scheme at 96 x 72 and 15 a second
//   while the window is full (a refused subscription asked for again after a quarter second,
//   doubling up to 8 s); the camera choice, the share window brought up; below it a participant's
//   contact step (a click on the name), the recording consent round, the share picker (confirmed
//   first while the curtain is off) and the call's files (Gofa meetings opened in Gofa).
// - share window: the viewed share (or our own as the others get it), the peers' marks, our pen and
//   pointer, remote control, the call's controls while the share leaves the call window its bar
//   (with the camera choice, and the own share's pause and quality); `frames.js`
//   holds the long poll and packets shared with the call window.
// - annotation overlay: the peers' marks over our shared region and our pen's strokes (both through
//   `marks.js`).
// - settings window: tabs general, video and audio, curtain, calendar (display name, updates with
//   release notes and their media, contact identity, the TURN credential sent once and never shown
//   again, diagnostics and feedback, devices, privacy, camera background, the music models, the
//   curtain and its apps).
// - knock window (accept, dismiss) and control toast (grant, deny).
//
// Some commands are offered by no page here: `start_share`, `pause_share`, `stop_share`,
// `set_muted`, `set_camera_mode`, `retry_signaling`, `reveal_path` and `acknowledge_masked` are
// granted to no window (the windows reach them through their call controls). Granted but not
// called, and why:
// - everywhere: `system_access_status`, `request_permissions` (the desktop asks nothing here)
//   and the screen, accessibility and calendar privacy openers (they refuse: macOS only);
//   `open_external` outside the settings window (no other page holds a web link).
// - panel: the calendar commands (this system has no calendar access, so there is no entry to
//   join and nothing to ask for; the settings window's calendar tab shows that); `load_identity`
//   and `set_identity_enabled` (the settings window's identity section); the microphone privacy
//   opener (the settings window's video and audio tab); `retry_meeting_recording` (the call
//   window lists the recordings); `ovidra_capture_latest_phase` and `ovidra_preview_resize` (the
//   capture is followed from its start, the preview keeps its size).
// - call window: `set_chat_open` (the chat opens through its call controls, which send the
//   same); `open_settings_window` and the microphone privacy opener (the panel, the tray and the
//   settings window open them).
// - share window: it exists only while a share runs, so the source picker and its curtain
//   confirmation are the call window's, and `open_share_window` is the call window's way to it;
//   its call controls go through `share_control` (chat opened, pause and resume, pen, stop),
//   while the chat's messages, the call's files and the recording consent stay in the call
//   window, where they show while the share window offers its controls.
// - settings window: the Ovidra commands (the panel runs the capture), `copy_personal_invite`
//   (the panel copies it), `pill_reset_position` (the call window resets itself).
// - overlay: `set_pen` (the share window switches the pen); `frame_resize` (the backdrop stays
//   at the size it was asked for and is stretched over the window).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qev::app::surface {

inline constexpr std::string_view kPageScheme = "qev-app";
// The one origin granted commands: "qev-app://localhost".
inline constexpr std::string_view kPageOrigin = "qev-app://localhost";

// Sent with every page: nothing but our own scripts, styles and pictures, the
// frame scheme for frames, no frames, workers, forms or plug-ins.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src qev-frames:; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'";
inline constexpr std::string_view kPermissionsPolicy = "display-capture=(), clipboard-read=()";

struct Page {
  std::string content_type;
  std::span<const std::uint8_t> bytes;  // lives as long as the source
};
// A page by its path ("/panel.html").
using PageSource = std::function<std::optional<Page>(std::string_view path)>;

// The pages of web/, embedded at build time.
std::optional<Page> embedded_page(std::string_view path);
// "text/html; charset=utf-8" and friends, by extension.
std::string content_type_for(std::string_view path);

}  // namespace qev::app::surface
