/*
 * Reduces the parts of a panic to text of a known shape before they are logged. A thread name or
 * location of another shape is replaced by a placeholder, and a backtrace is cut at the first line
 * that does not look like part of a frame. The recorder in panic_hook.cpp writes the resulting
 * fields, while a failed start gets its own record here, holding only the leading word of the
 * error.
 */
#include <mutex>

#include "qev/log/diag.hpp"
#include "qev/log/files.hpp"
#include "qev/log/panic_record.hpp"

namespace qev::log::diag {

namespace {

// The signal path in panic_hook.cpp spells out this text itself, so both must change together.
constexpr std::string_view kRedactedText = "<redacted>";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Empty text is not a number, so a location such as "a.cc::5" is refused.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading white space: ASCII and the Unicode space characters.
std::size_t leading_space(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  std::size_t i = 0;
  // Starts over after each match, because single-byte and multi-byte spaces may alternate. The
  // result is a byte count that ends after a whole sequence.
  for (;;) {
    if (i < s.size() && ((s[i] >= '\t' && s[i] <= '\r') || s[i] == ' ')) {
      ++i;
      continue;
    }
    bool found = false;
    for (std::string_view m : kMulti) {
      if (s.substr(i).starts_with(m)) {
        i += m.size();
        found = true;
        break;
      }
    }
    if (!found) return i;
  }
}

// Accepts "  12: main" and "   at file.cc:3". Without a ": " the whole rest is tested, so a bare
// "12" passes too, while an empty line or "note: x" does not.
bool is_backtrace_line(std::string_view line) {
  const std::string_view t = line.substr(leading_space(line));
  if (t.starts_with("at ")) return true;
  return is_digits(t.substr(0, t.find(": ")));
}

}  // namespace

bool panic_thread_is_plain(std::string_view thread) noexcept {
  if (thread.empty() || thread.size() > kPanicThreadLimit) return false;
  for (char c : thread) {
    if (!is_alnum(c) && c != ' ' && c != '#' && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool panic_location_is_plain(std::string_view location) noexcept {
  if (location.size() > kPanicLocationLimit) return false;
  const auto col_colon = location.rfind(':');
  // A colon at position 0 must be refused here, or col_colon - 1 below would wrap round to the
  // largest size.
  if (col_colon == std::string_view::npos || col_colon == 0) return false;
  const auto line_colon = location.rfind(':', col_colon - 1);
  if (line_colon == std::string_view::npos) return false;
  return is_nonempty_text(location.substr(0, line_colon)) &&
         is_digits(location.substr(line_colon + 1, col_colon - line_colon - 1)) &&
         is_digits(location.substr(col_colon + 1));
}

std::string panic_backtrace(std::string_view backtrace) {
  std::string out;
  while (!backtrace.empty()) {
    const auto nl = backtrace.find('\n');
    std::string_view line = backtrace.substr(0, nl);
    backtrace = nl == std::string_view::npos ? std::string_view{} : backtrace.substr(nl + 1);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    // Stops for good at the first line that fails, so frames after foreign text are not picked up
    // again. The extra 1 counts the newline added below, which keeps the result within the limit
    // and made of whole lines.
    if (!is_backtrace_line(line) || out.size() + line.size() + 1 > kPanicBacktraceLimit) break;
    out.append(line);
    out += '\n';
  }
  return out;
}

nlohmann::json panic_fields(std::string_view thread, std::string_view location, std::string_view backtrace) {
  return nlohmann::json{
      {"backtrace", panic_backtrace(backtrace)},
      {"location", panic_location_is_plain(location) ? location : kRedactedText},
      {"thread", panic_thread_is_plain(thread) ? thread : kRedactedText},
  };
}

std::string start_failure_kind(std::string_view error_debug) {
  std::string kind;
  for (char c : error_debug) {
    // Keeps the name and drops its payload: "Timeout(5s)" becomes "Timeout". Text that starts with
    // any other character gives an empty kind.
    if (!is_alnum(c) || kind.size() == kStartKindLimit) break;
    kind += c;
  }
  return kind;
}

void record_start_failure(const std::filesystem::path& folder, std::string_view error_debug,
                          std::chrono::system_clock::time_point now) {
  const std::int64_t at = epoch_seconds(now);
  nlohmann::json line{{"at", at},
                      {"fields", {{"event", "build_failed"}, {"kind", start_failure_kind(error_debug)}}},
                      {"level", "ERROR"},
                      {"line", nullptr},
                      {"target", kStartupTarget}};
  // Waits for the lock, unlike write_record() in panic_hook.cpp, which only tries it because a
  // panicking thread may already hold it.
  std::lock_guard lock(log_write_lock());
  (void)write_log_line(folder, false, at, line);  // a lost record stays lost
}

}  // namespace qev::log::diag
