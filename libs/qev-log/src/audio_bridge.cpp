/*
 * Reads plain WebRTC log lines for audio device failures and reports them as diagnostics events
 * that carry a short built token, not the line itself. Each line gets two independent readings:
 * fixed phrases give a timeout or result-code state, while general failure words lead to a look at
 * the source position in parentheses. One line can therefore produce two events. The second
 * reading is capped by a counter shared by all threads, the first is not.
 */
#include "qev/log/audio_bridge.hpp"

#include <atomic>
#include <array>

#include "qev/log/diag.hpp"

namespace qev::log {

namespace {

constexpr std::string_view kStartTimeout = "capturing did not start up properly";
constexpr std::string_view kCoreAudioFailed = "Core Audio method failed (hr=";
constexpr std::size_t kMaxHrChars = 12;
constexpr std::size_t kMaxSourceChars = 36;
// Searched in the lower-cased line, so an entry with a capital would never match.
constexpr std::array<std::string_view, 8> kFailureWords = {
    "fail", "error", "must be", "cannot", "can not", "unable", "invalid", "did not"};

std::atomic<std::uint32_t> g_failure_lines{0};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex_or_hyphen(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The timeout phrase wins over a result code. Characters other than hex digits and hyphens are
// skipped, not treated as the end: "(hr=0x88890004)" loses its "x" and gives "hr_088890004". The
// 12-character cap matches what is_diag_short_id accepts.
std::optional<std::string> failure_state(std::string_view line) {
  if (line.find(kStartTimeout) != std::string_view::npos) return std::string(diag::state::start_timeout);
  const auto at = line.find(kCoreAudioFailed);
  if (at == std::string_view::npos) return std::nullopt;
  std::string kept;
  for (char c : line.substr(at + kCoreAudioFailed.size())) {
    if (c == ')' || kept.size() == kMaxHrChars) break;
    if (is_hex_or_hyphen(c)) kept += c;
  }
  if (kept.empty()) return std::nullopt;
  return "hr_" + kept;
}

// "(file:line)" at the first parenthesis of the lower-cased line.
std::optional<std::string> source_state(std::string_view lower) {
  const auto open = lower.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inside = lower.substr(open + 1);
  inside = inside.substr(0, inside.find(')'));
  // The last colon splits file from number, so earlier colons stay in the file part.
  // "(audio_device.cc:512)" becomes "src_audio_device_cc_512". With at most 36 file characters,
  // "_" and 5 digits, the part after "src_" stays within the 48 that is_diag_name allows.
  const auto colon = inside.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view file = inside.substr(0, colon);
  const std::string_view number = inside.substr(colon + 1);
  if (file.find("audio") == std::string_view::npos && file.find("wasapi") == std::string_view::npos) {
    return std::nullopt;
  }
  if (number.empty() || number.size() > 5) return std::nullopt;
  for (char c : number) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  std::string state = "src_";
  for (std::size_t i = 0; i < file.size() && i < kMaxSourceChars; ++i) {
    state += is_ascii_alnum(file[i]) ? file[i] : '_';
  }
  state += '_';
  state += number;
  return state;
}

}  // namespace

AudioLineFindings read_audio_line(std::string_view line, bool examine_source) {
  AudioLineFindings out;
  out.failure_state = failure_state(line);
  const std::string lower = ascii_lower(line);
  for (std::string_view w : kFailureWords) {
    if (lower.find(w) != std::string::npos) {
      out.failure_worded = true;
      break;
    }
  }
  if (out.failure_worded && examine_source) out.source_state = source_state(lower);
  return out;
}

void classify_audio_device_failure(std::string_view target, std::string_view line) {
  if (!WebRtcLogBridge::enabled(target)) return;
  // The counter caps the source look-up; it needs the failure words first.
  AudioLineFindings f = read_audio_line(line, false);
  if (f.failure_state) {
    QEV_DIAG(Info, diag::area::audio, diag::event::adm, *f.failure_state).msg("audio device failure");
  }
  if (!f.failure_worded) return;
  // Counts failure-worded lines, also those that yield no source state. Both fixed phrases contain
  // a failure word ("did not", "fail"), so their lines use up the limit too.
  if (g_failure_lines.fetch_add(1, std::memory_order_relaxed) >= kAudioSourceLineLimit) return;
  if (auto src = source_state(ascii_lower(line))) {
    QEV_DIAG(Info, diag::area::audio, diag::event::adm, *src).msg("audio device line");
  }
}

void WebRtcLogBridge::on_line(Level, std::string_view line) {
  classify_audio_device_failure(kWebRtcTarget, line);
}

bool install_webrtc_log_bridge() { return set_plain_sink(std::make_unique<WebRtcLogBridge>()); }

}  // namespace qev::log
