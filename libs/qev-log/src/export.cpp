/*
 * Gathers recent diagnostics and panic lines from the JSON-lines logs, merges them with a summary
 * and a pill object from the caller, and writes the result as one new JSON file. export_bundle
 * checks the path and has export_document build the whole text before it creates the file, so a
 * failed build leaves nothing on disk. read_history and read_panics share one time, parse the slot
 * files through read_log_values and cut the result with newest. history_entry is the gate for
 * history: it copies known keys of allowed triples. Both readers take log_write_lock, a plain
 * std::mutex, so their caller must not hold it.
 */
#include "qev/log/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "qev/log/diag.hpp"
#include "qev/log/files.hpp"
#include "qev/log/panic_record.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/json_reader.hpp"
#include "tavro/support/text.hpp"

namespace qev::log {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Ok;
using tavro::support::Result;

namespace {

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::size_t kLineDepthLimit = 128;

// Candidate type fields an entry must carry besides its state; a line that lacks a required one is
// dropped whole.
enum class Extra { None, PairTypes, LocalType, RemoteType };

struct Allowed {
  std::string_view area;
  std::string_view event;
  // An initializer_list does not own its elements. Brace-initialising the rows inside the static
  // table gives the backing arrays the table's lifetime; a row built from a temporary list
  // elsewhere would dangle.
  std::initializer_list<std::string_view> states;
  Extra extra = Extra::None;
};

// The triples the export takes; every other one (share and camera events
// included) stays in the log only.
const std::array<Allowed, 10>& allow_table() {
  // The count has to grow with the rows, as a surplus row does not compile.
  static const std::array<Allowed, 10> table{{
      {"ice", "gathering", {"new", "complete", "gathering"}},
      {"ice",
       "connection",
       {"new", "failed", "closed", "checking", "connected", "completed", "disconnected"}},
      {"ice",
       "rtc_signaling",
       {"stable", "closed", "haveLocalOffer", "haveRemoteOffer", "haveLocalPrAnswer",
        "haveRemotePrAnswer"}},
      {"ice", "selected_pair", {"relay", "unknown", "direct"}, Extra::PairTypes},
      {"ice",
       "peer_connection",
       {"new", "failed", "closed", "connected", "connecting", "disconnected"}},
      {"ice", "candidate_local", {"queued", "failed", "gathered"}, Extra::LocalType},
      {"ice", "candidate_remote", {"failed", "applied", "received"}, Extra::RemoteType},
      {"pill",
       "window",
       {"ready", "created", "sync_error", "size_stale", "ready_error", "page_started",
        "ready_skipped", "measure_error", "page_finished", "size_accepted", "frontend_stale",
        "frontend_started", "frontend_mounted", "frontend_snapshot", "size_policy_skipped",
        "frontend_start_error", "frontend_invalid_size", "frontend_import_error",
        "frontend_render_error"}},
      {"audio", "input|output", {"active", "failed", "inactive", "unavailable"}},
      {"signaling", "connection", {"offline", "connected", "connecting", "reconnecting"}},
  }};
  return table;
}

// The bar is no general alternation: just this one literal pattern stands for two events, and a
// pattern such as "a|b" would be compared as plain text.
bool event_matches(std::string_view pattern, std::string_view event) {
  return pattern == "input|output" ? (event == "input" || event == "output") : pattern == event;
}

// Gives null for a missing key and for a value that is no string, so callers need one test. The
// pointer refers into `object` and is valid while that stays alive and unchanged.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The JSON parser stores a non-negative integer as unsigned, so 5 passes while -5, 5.0 and "5"
// give nothing. A value assigned from a signed integer in memory, as event_line does with "at",
// passes only after it has been dumped and parsed again.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Both ends count as inside. The bounds must not be negative, since the cast would turn -1 into a
// huge number; the readers clamp `from` to 0 for this reason.
bool inside(std::optional<std::uint64_t> at, std::int64_t from, std::int64_t to) {
  return at && *at >= static_cast<std::uint64_t>(from) && *at <= static_cast<std::uint64_t>(to);
}

// The lines of one log file as JSON values; empty when the file is missing,
// not a regular file, larger than the limit, unreadable or not UTF-8.
std::vector<nlohmann::json> read_log_values(const fs::path& path) {
  // write_log_line keeps its files within this same limit. Lowering it here alone would make a
  // full log file yield no entries at all.
  auto read = tavro::support::read_file(path, kLogFileLimit);
  if (!read || !tavro::support::is_valid_utf8(*read)) return {};
  const std::string& text = *read;

  std::vector<nlohmann::json> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts; `start` then becomes size + 1 and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Move on before the depth check, whose `continue` would otherwise meet the same line forever.
    start = end + 1;
    // Deeper nesting than the reader allows makes the line unusable (and keeps
    // the parser from building deep values out of a hostile line).
    if (tavro::support::nests_deeper_than(line, kLineDepthLimit)) continue;
    // With exceptions off, a broken or half-written line comes back as discarded and costs that
    // one line, not the whole file.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) values.push_back(std::move(value));
  }
  return values;
}

std::string plain_name(std::int64_t slot) {
  return "qev-" + std::to_string(slot) + ".jsonl";
}
std::string history_name(std::int64_t slot) {
  return "qev-history-" + std::to_string(slot) + ".jsonl";
}

// Oldest first (equal times in reading order), the newest `limit` kept.
nlohmann::json newest(std::vector<nlohmann::json> entries, std::size_t limit) {
  // Every entry needs an unsigned "at", which both readers set before they push. With limit 2, the
  // times 30, 10, 20 sort to 10, 20, 30 and the erase from the front leaves 20, 30.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) {
                     return a["at"].get<std::uint64_t>() < b["at"].get<std::uint64_t>();
                   });
  if (entries.size() > limit)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

}  // namespace

std::string_view text(ExportError e) {
  switch (e) {
    case ExportError::NotAbsolute:
      return "Wähle einen absoluten Speicherort.";
    case ExportError::NotBuilt:
      return "Die Diagnose konnte nicht erstellt werden.";
    case ExportError::TooLarge:
      return "Die Diagnose überschreitet die maximale Dateigröße.";
    case ExportError::Exists:
      return "Die Datei existiert bereits oder kann nicht erstellt werden.";
    case ExportError::Incomplete:
      return "Die Diagnose konnte nicht vollständig gespeichert werden.";
  }
  // Reached just for a value outside the enumerators above.
  return "Die Diagnose konnte nicht erstellt werden.";
}

// Turns one parsed log line into an export entry, or nothing if any check fails. Shape, time and
// target are tested before the table lookup, so the pointers used there are known to be non-null.
std::optional<nlohmann::json> history_entry(const nlohmann::json& line, std::int64_t from,
                                            std::int64_t to) {
  if (!line.is_object()) return std::nullopt;
  const auto at = unsigned_member(line, "at");
  if (!inside(at, from, to)) return std::nullopt;
  const std::string* target = text_member(line, "target");
  if (target == nullptr || *target != kDiagnosticsTarget) return std::nullopt;
  auto fields_it = line.find("fields");
  if (fields_it == line.end() || !fields_it->is_object()) return std::nullopt;
  const nlohmann::json& fields = *fields_it;
  const std::string* area = text_member(fields, "area");
  const std::string* event = text_member(fields, "event");
  const std::string* state = text_member(fields, "state");
  if (area == nullptr || event == nullptr || state == nullptr) return std::nullopt;

  const Allowed* row = nullptr;
  // No two rows match the same area and event, so at most one row is found and the loop needs no
  // early exit.
  for (const Allowed& a : allow_table())
    if (a.area == *area && event_matches(a.event, *event)) row = &a;
  if (row == nullptr ||
      std::find(row->states.begin(), row->states.end(), *state) == row->states.end())
    return std::nullopt;

  // The entry starts empty and takes named keys one by one, so an unknown field of the log line
  // cannot reach the export. "event" keeps the line's own word, such as "input", not the table's
  // pattern.
  nlohmann::json entry = nlohmann::json::object();
  entry["at"] = *at;
  entry["area"] = *area;
  entry["event"] = *event;
  entry["state"] = *state;
  auto candidate_type = [&](const char* field, const char* key) {
    const std::string* value = text_member(fields, field);
    // The same test that plain_value applies when the line is written is repeated on reading,
    // because the file's content is not taken at its word.
    if (value == nullptr || !diag_value_is_plain(field, *value)) return false;
    entry[key] = *value;
    return true;
  };
  switch (row->extra) {
    case Extra::None:
      break;
    case Extra::PairTypes:
      // If the second field fails, `entry` already holds the first one; that does no harm because
      // the whole entry is given up.
      if (!candidate_type("local_type", "localType") ||
          !candidate_type("remote_type", "remoteType"))
        return std::nullopt;
      break;
    case Extra::LocalType:
      if (!candidate_type("local_type", "localType")) return std::nullopt;
      break;
    case Extra::RemoteType:
      if (!candidate_type("remote_type", "remoteType")) return std::nullopt;
      break;
  }
  if (*area == "signaling") {
    // The attempt is optional: 0 to 8 is copied, while 9 or a non-number leaves it out and still
    // keeps the entry.
    if (auto attempt = unsigned_member(fields, "attempt"); attempt && *attempt < 9)
      entry["attempt"] = *attempt;
  }
  return entry;
}

nlohmann::json read_history(const fs::path& folder, std::int64_t now) {
  const std::int64_t from = std::max<std::int64_t>(now - kExportHistoryWindow, 0);
  std::vector<nlohmann::json> entries;
  // Writers in this process hold the same lock, so no line is half written by them while the files
  // are read.
  std::lock_guard lock(log_write_lock());
  const std::int64_t today = now / kDaySeconds;
  for (std::int64_t back = 0; back < 7; ++back) {
    // Seven steps visit all seven slots, today's first, which sets the order of entries with equal
    // times. On day 20000 today's slot is 1 and two days back is 19998 % 7 = 6. The added 7
    // matters for days before the epoch: day 3 less 5 is -2, which becomes 5. Lines left in a slot
    // from an earlier week fall to the time window in history_entry.
    const std::int64_t slot = (((today - back) % 7) + 7) % 7;
    for (const auto& name : {plain_name(slot), history_name(slot)})
      for (const auto& value : read_log_values(folder / name))
        if (auto entry = history_entry(value, from, now)) entries.push_back(std::move(*entry));
  }
  return newest(std::move(entries), kExportHistoryLimit);
}

nlohmann::json read_panics(const fs::path& folder, std::int64_t now) {
  const std::int64_t from = std::max<std::int64_t>(now - kExportPanicWindow, 0);
  std::vector<nlohmann::json> entries;
  std::lock_guard lock(log_write_lock());
  for (std::int64_t slot = 0; slot < 7; ++slot) {
    // The history files are left out because JsonLinesLayer::on_event sends just lines with the
    // diagnostics target there. Slot order is free, as newest sorts by time.
    for (const auto& value : read_log_values(folder / plain_name(slot))) {
      if (!value.is_object()) continue;
      const auto at = unsigned_member(value, "at");
      const std::string* target = text_member(value, "target");
      if (!inside(at, from, now) || target == nullptr || *target != kPanicTarget) continue;
      // A named static object lets both arms of the choice below be lvalues, so `fields` refers to
      // one of them without a copy. A panic line without usable fields is still exported, with
      // empty texts.
      static const nlohmann::json kNoFields = nlohmann::json::object();
      auto f = value.find("fields");
      const nlohmann::json& fields = f != value.end() && f->is_object() ? *f : kNoFields;
      // The views point into `value` and hold for this pass of the loop, long enough for
      // panic_fields below.
      auto field = [&](const char* key) {
        const std::string* t = text_member(fields, key);
        return t != nullptr ? std::string_view(*t) : std::string_view();
      };
      nlohmann::json entry =
          diag::panic_fields(field("thread"), field("location"), field("backtrace"));
      entry["at"] = *at;
      entries.push_back(std::move(entry));
    }
  }
  return newest(std::move(entries), kExportPanicLimit);
}

Result<std::string, ExportError> export_document(nlohmann::json summary, nlohmann::json pill,
                                                 const fs::path& log_folder,
                                                 std::chrono::system_clock::time_point now) {
  if (!summary.is_object() || !pill.is_object()) return err(ExportError::NotBuilt);
  const std::int64_t at = epoch_seconds(now);
  // These three keys replace any of the same name that the caller's summary already has.
  summary["pill"] = std::move(pill);
  summary["history"] = read_history(log_folder, at);
  summary["panics"] = read_panics(log_folder, at);
  std::string text;
  try {
    // The replace handler puts a substitute character for invalid UTF-8 in the caller's strings
    // instead of throwing.
    text = summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return err(ExportError::NotBuilt);
  }
  if (text.size() > kExportDocumentLimit) return err(ExportError::TooLarge);
  return text;
}

namespace diag {

Result<void, ExportError> export_bundle(const fs::path& path, nlohmann::json summary,
                                        nlohmann::json pill, const fs::path& log_folder,
                                        std::chrono::system_clock::time_point now) {
  if (!path.is_absolute()) return err(ExportError::NotAbsolute);
  auto document = export_document(std::move(summary), std::move(pill), log_folder, now);
  if (!document) return err(document.error());
  // O_EXCL never follows a link at the path and never replaces a file.
  // 0600 like the logs it gathers: the export holds the same timeline.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Every open failure ends here, a missing parent folder as well as an existing file; the message
  // for Exists covers both.
  if (fd < 0) return err(ExportError::Exists);
  const std::string& text = *document;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as failure, otherwise the loop could spin without
    // progress.
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // EINVAL and EROFS mean that the target does not support syncing, so they do not spoil a file
  // whose bytes were all accepted.
  if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
  ::close(fd);
  if (!ok) return err(ExportError::Incomplete);
  return Ok{};
}

}  // namespace diag
}  // namespace qev::log
