#pragma once
// Diagnostics events and what the log files may hold in the clear.
//
// A diagnostics event has the target "qev_diagnostics" and the text fields
// "area", "event" and "state" from the vocabulary below; the history files are
// made of them. Everything else in a log line is redacted unless these rules
// let it through.
#include <string_view>

#include "qev/log/log.hpp"

namespace qev::log {

inline constexpr std::string_view kDiagnosticsTarget = "qev_diagnostics";
inline constexpr std::string_view kRedacted = "<redacted>";

// Numeric fields pass by name, in every event.
bool log_field_is_plain(std::string_view name) noexcept;
// Text fields of diagnostics events pass by name and value.
bool diag_value_is_plain(std::string_view name, std::string_view value) noexcept;
// At least one byte, no C0 control, no DEL, no C1 control.
bool is_nonempty_text(std::string_view text) noexcept;
// 1..48 of a-z, 0-9, "_".
bool is_diag_name(std::string_view text) noexcept;
// 1..48 of a-z, 0-9, "-".
bool is_diag_kind(std::string_view text) noexcept;
// 1..12 of hexadecimal digits (either case) and "-".
bool is_diag_short_id(std::string_view text) noexcept;

namespace diag {
namespace area {
inline constexpr std::string_view ice = "ice", pill = "pill", audio = "audio", share = "share",
                                  camera = "camera", signaling = "signaling";
}
namespace event {
inline constexpr std::string_view adm = "adm", mode = "mode", step = "step", gate = "gate",
                                  input = "input", output = "output", switch_ = "switch",
                                  window = "window", gathering = "gathering",
                                  connection = "connection", rtc_signaling = "rtc_signaling",
                                  selected_pair = "selected_pair",
                                  peer_connection = "peer_connection",
                                  candidate_local = "candidate_local",
                                  candidate_remote = "candidate_remote";
}
namespace codec {
inline constexpr std::string_view yuyv = "yuyv", uyvy = "uyvy", nv12 = "nv12", nv21 = "nv21",
                                  i420 = "i420", yv12 = "yv12", grey = "grey", mjpeg = "mjpeg";
}
namespace candidate {
inline constexpr std::string_view host = "host", srflx = "srflx", prflx = "prflx",
                                  relay = "relay", unknown = "unknown";
}
// The fixed "state" values; the patterns "src_", "hr_", "stop_" and "start_"
// followed by a valid rest are accepted too.
namespace state {
inline constexpr std::string_view
    new_ = "new",
    ready = "ready", relay = "relay", failed = "failed", closed = "closed", stable = "stable",
    direct = "direct", active = "active", listed = "listed", chosen = "chosen", queued = "queued",
    offline = "offline", unknown = "unknown", applied = "applied", created = "created",
    internal = "internal", checking = "checking", retry_ok = "retry_ok", complete = "complete",
    inactive = "inactive", gathered = "gathered", received = "received", connected = "connected",
    completed = "completed", gathering = "gathering", connecting = "connecting",
    failed_set = "failed_set", adm_log_on = "adm_log_on", not_listed = "not_listed",
    sync_error = "sync_error", size_stale = "size_stale", hit_area_error = "hit_area_error",
    failed_stop = "failed_stop", failed_init = "failed_init", adm_log_off = "adm_log_off",
    start_state = "start_state", unavailable = "unavailable", ready_error = "ready_error",
    attach_track = "attach_track", capture_size = "capture_size", reconnecting = "reconnecting",
    failed_start = "failed_start", retry_failed = "retry_failed", disconnected = "disconnected",
    page_started = "page_started", start_timeout = "start_timeout", capture_start = "capture_start",
    ready_skipped = "ready_skipped", measure_error = "measure_error",
    page_finished = "page_finished", size_accepted = "size_accepted",
    have_local_offer = "haveLocalOffer", frontend_stale = "frontend_stale",
    capture_stopped = "capture_stopped", not_implemented = "not-implemented",
    have_remote_offer = "haveRemoteOffer", enforcer_stopped = "enforcer-stopped",
    frontend_started = "frontend_started", frontend_mounted = "frontend_mounted",
    codec_preferences = "codec_preferences", sender_parameters = "sender_parameters",
    permission_denied = "permission_denied", have_local_pr_answer = "haveLocalPrAnswer",
    frontend_snapshot = "frontend_snapshot", have_remote_pr_answer = "haveRemotePrAnswer",
    source_proof_failed = "source-proof-failed", size_policy_skipped = "size_policy_skipped",
    frontend_start_error = "frontend_start_error", frontend_invalid_size = "frontend_invalid_size",
    frontend_import_error = "frontend_import_error",
    frontend_render_error = "frontend_render_error";
}
}  // namespace diag

}  // namespace qev::log

// A diagnostics event: QEV_DIAG(Info, area::ice, event::connection, state::failed)
//   .u64("attempt", 2).msg("ice connection failed");
#define QEV_DIAG(LEVEL, AREA, EVENT, STATE)                                   \
  QEV_LOG(LEVEL, ::qev::log::kDiagnosticsTarget)                              \
      .text("area", (AREA))                                                   \
      .text("event", (EVENT))                                                 \
      .text("state", (STATE))
