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
// Some commands are offered by no page here: `reveal_received` and `share_contact` are not granted
// to the panel; `set_display_name`, `system_access_status`, `request_permissions` and the screen
// and accessibility privacy openers not to the settings window; `start_share` (the call window
// opens the picker itself), `pause_share` (the share window pauses through `share_control`) and
// `acknowledge_masked` to no window; `set_share_quality` only to the share window, where the
// sharer follows the share. No page offers `defer_calendar_onboarding`, since the panel has no
// calendar section, nor the Ovidra commands in the settings window, which has no Ovidra page (the
// panel runs the capture), nor `ovidra_preview_resize` (the preview keeps its size).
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
