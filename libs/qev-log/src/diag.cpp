/*
 * Decides which field names and text values may be written to the log unredacted. Fixed
 * vocabularies are matched whole and case-sensitively, and a name or value that matches no rule is
 * refused. States have a second way in: a known prefix followed by a rest of limited shape, which
 * for most prefixes must also not look like a secret. The functions keep no state between calls,
 * so they need no locking or call order.
 */
#include "qev/log/diag.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qev::log {
namespace {

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The array size must equal the number of entries. A size that is too large still compiles and
// leaves empty strings at the end, and one_of would then accept an empty name or value. The same
// holds for the lists below.
constexpr std::array<std::string_view, 16> kPlainNumbers = {
    "fps", "count", "bytes", "width", "limit", "peers", "budget", "height", "queued",
    "attempt", "dropped", "retained", "elapsed_ms", "generation", "duration_ms", "connections"};

namespace d = diag;
constexpr std::array<std::string_view, 6> kAreas = {d::area::ice, d::area::pill, d::area::audio,
                                                    d::area::share, d::area::camera, d::area::signaling};
constexpr std::array<std::string_view, 15> kEvents = {
    d::event::adm, d::event::mode, d::event::step, d::event::gate, d::event::input,
    d::event::output, d::event::switch_, d::event::window, d::event::gathering,
    d::event::connection, d::event::rtc_signaling, d::event::selected_pair,
    d::event::peer_connection, d::event::candidate_local, d::event::candidate_remote};
constexpr std::array<std::string_view, 8> kCodecs = {d::codec::yuyv, d::codec::uyvy, d::codec::nv12,
                                                     d::codec::nv21, d::codec::i420, d::codec::yv12,
                                                     d::codec::grey, d::codec::mjpeg};
constexpr std::array<std::string_view, 5> kCandidateTypes = {
    d::candidate::host, d::candidate::srflx, d::candidate::prflx, d::candidate::relay, d::candidate::unknown};
namespace s = diag::state;
// States found here are accepted before any pattern or secret check, so an entry added to this
// list is let through exactly as written.
constexpr std::array<std::string_view, 71> kStates = {s::new_,
                                                      s::ready,
                                                      s::relay,
                                                      s::failed,
                                                      s::closed,
                                                      s::stable,
                                                      s::direct,
                                                      s::active,
                                                      s::listed,
                                                      s::chosen,
                                                      s::queued,
                                                      s::offline,
                                                      s::unknown,
                                                      s::applied,
                                                      s::created,
                                                      s::internal,
                                                      s::checking,
                                                      s::retry_ok,
                                                      s::complete,
                                                      s::inactive,
                                                      s::gathered,
                                                      s::received,
                                                      s::connected,
                                                      s::completed,
                                                      s::gathering,
                                                      s::connecting,
                                                      s::failed_set,
                                                      s::adm_log_on,
                                                      s::not_listed,
                                                      s::sync_error,
                                                      s::size_stale,
                                                      s::hit_area_error,
                                                      s::failed_stop,
                                                      s::failed_init,
                                                      s::adm_log_off,
                                                      s::start_state,
                                                      s::unavailable,
                                                      s::ready_error,
                                                      s::attach_track,
                                                      s::capture_size,
                                                      s::reconnecting,
                                                      s::failed_start,
                                                      s::retry_failed,
                                                      s::disconnected,
                                                      s::page_started,
                                                      s::start_timeout,
                                                      s::capture_start,
                                                      s::ready_skipped,
                                                      s::measure_error,
                                                      s::page_finished,
                                                      s::size_accepted,
                                                      s::have_local_offer,
                                                      s::frontend_stale,
                                                      s::capture_stopped,
                                                      s::not_implemented,
                                                      s::have_remote_offer,
                                                      s::enforcer_stopped,
                                                      s::frontend_started,
                                                      s::frontend_mounted,
                                                      s::codec_preferences,
                                                      s::sender_parameters,
                                                      s::permission_denied,
                                                      s::have_local_pr_answer,
                                                      s::frontend_snapshot,
                                                      s::have_remote_pr_answer,
                                                      s::source_proof_failed,
                                                      s::size_policy_skipped,
                                                      s::frontend_start_error,
                                                      s::frontend_invalid_size,
                                                      s::frontend_import_error,
                                                      s::frontend_render_error};

bool lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) { return lower_digit(c) || (c >= 'A' && c <= 'Z'); }

// A grouped invite code has three or five groups.
bool is_code_chain(std::size_t groups) { return groups == 3 || groups == 5; }

// The symbols of an invite code, in either case.
bool is_invite_symbol(char c) {
  // Folding case first keeps "I" and "O" out along with "i" and "o". With "0" and "1" also
  // excluded, 24 letters and 8 digits remain.
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return (c >= 'a' && c <= 'z' && c != 'i' && c != 'o') || (c >= '2' && c <= '9');
}

// Whether the rest of a patterned state could carry a secret instead of a
// name: 16 or more hexadecimal digits in a row, letters and digits mixed as
// random ones are, "-" or "_" between them allowed (ids, tokens, keys,
// UUIDs); 20 letters and digits in a row with a digit among them (a random
// token); exactly 20 invite symbols (a code); or three or five groups of four
// invite symbols joined by "-" or "_" (a code written in groups).
bool looks_secret(std::string_view v) {
  // hex and hex_digits run on across "-" and "_", while run, digits and invite cover one unbroken
  // stretch of letters and digits. groups counts the consecutive four-symbol stretches just before
  // the current one.
  std::size_t hex = 0, hex_digits = 0, run = 0, digits = 0, invite = 0, groups = 0;
  // Goes one step past the end with a zero byte, which closes the last stretch the way any other
  // foreign character would. Without that step a code at the very end would go unnoticed.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    const char c = i < v.size() ? v[i] : '\0';
    const bool digit = c >= '0' && c <= '9';
    if (is_hex(c)) {
      ++hex;
      hex_digits += digit ? 1 : 0;
    } else if (c != '-' && c != '_') {
      hex = hex_digits = 0;
    }
    // Needs both digits and letters: "deadbeef-12345678" reaches 16 with 8 digits and is refused,
    // while 16 digits alone or 16 letters alone do not trigger this rule.
    if (hex >= 16 && hex_digits > 0 && hex_digits < hex) return true;
    if (is_alnum(c)) {
      ++run;
      digits += digit ? 1 : 0;
      // Falls back to zero at a symbol outside the invite alphabet, so it equals run only when the
      // whole stretch fits that alphabet.
      invite = is_invite_symbol(c) ? invite + 1 : 0;
      if (run >= 20 && digits > 0) return true;
      continue;
    }
    // A stretch of 20 with a digit in it has already returned above, so this catches 20 letters
    // without "i" or "o". It has to wait for the end of the stretch because the length must be
    // exact.
    if (run == 20 && invite == 20) return true;
    const bool group = run == 4 && invite == 4;
    // A chain is judged only once it has ended, since after three groups a fourth may follow and
    // four are allowed. In "abcd_efgh_jkmn_audio" the stretch "audio" is no group, so the count of
    // 3 is judged here and the text refused.
    if (!group && is_code_chain(groups)) return true;
    groups = group ? groups + 1 : 0;
    // Handles a chain that ends with its last group: "abcd-efgh-jkmn" reaches 3 at the closing
    // zero byte and is refused, "abcd-efgh-jkmn-pqrs" reaches 4 and passes. Ordinary words can be
    // caught as well, such as "make_test_calm". The exchange clears the count, so groups on either
    // side of a foreign character do not add up.
    if (c != '-' && c != '_' && is_code_chain(std::exchange(groups, 0))) return true;
    run = digits = invite = 0;
  }
  return false;
}

bool state_is_plain(std::string_view v) {
  if (one_of(v, kStates)) return true;
  // Demands at least one character after the prefix, so a bare "src_" is refused.
  auto rest = [&](std::string_view prefix, std::string_view& out) {
    if (v.size() <= prefix.size() || v.substr(0, prefix.size()) != prefix) return false;
    out = v.substr(prefix.size());
    return true;
  };
  std::string_view r;
  // The shape check limits length and alphabet before the secret check looks at the rest. "src_"
  // allows underscores, while "stop_" and "start_" allow hyphens instead: "start_not-found" passes
  // by pattern, "start_not_found" would need an entry in kStates.
  if (rest("src_", r)) return is_diag_name(r) && !looks_secret(r);
  // No secret check is needed here: at most 12 characters are allowed, and the shortest text
  // looks_secret refuses is three groups of four with two separators, 14 characters.
  if (rest("hr_", r)) return is_diag_short_id(r);
  if (rest("stop_", r)) return is_diag_kind(r) && !looks_secret(r);
  if (rest("start_", r)) return is_diag_kind(r) && !looks_secret(r);
  return false;
}

}  // namespace

// Tests the name alone and whole: "elapsed_ms" passes, "elapsed" does not.
bool log_field_is_plain(std::string_view name) noexcept { return one_of(name, kPlainNumbers); }

// The field name selects the vocabulary, so a value allowed under one name can be refused under
// another. Names not handled here are refused whatever their value.
bool diag_value_is_plain(std::string_view name, std::string_view value) noexcept {
  if (name == "area") return one_of(value, kAreas);
  if (name == "event") return one_of(value, kEvents);
  if (name == "codec") return one_of(value, kCodecs);
  if (name == "local_type" || name == "remote_type") return one_of(value, kCandidateTypes);
  if (name == "state") return state_is_plain(value);
  return false;
}

bool is_nonempty_text(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, which
    // would refuse all non-ASCII text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      // The second byte decides: U+0085 (C2 85) is refused, U+00A0 (C2 A0) is accepted.
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Empty text is refused explicitly, because all_of is true for an empty range. The same applies to
// the two checks below.
bool is_diag_name(std::string_view t) noexcept {
  return !t.empty() && t.size() <= 48 &&
         std::all_of(t.begin(), t.end(), [](char c) { return lower_digit(c) || c == '_'; });
}

bool is_diag_kind(std::string_view t) noexcept {
  return !t.empty() && t.size() <= 48 &&
         std::all_of(t.begin(), t.end(), [](char c) { return lower_digit(c) || c == '-'; });
}

// Takes hex digits in either case and hyphens, the same alphabet the audio bridge keeps for its
// "hr_" states. Changing the limit or the alphabet on one side alone can get those states refused.
bool is_diag_short_id(std::string_view t) noexcept {
  return !t.empty() && t.size() <= 12 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

}  // namespace qev::log
