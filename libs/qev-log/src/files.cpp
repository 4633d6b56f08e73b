/*
 * Writes log events as JSON lines into seven files per kind, reused by weekday slot, and sets up
 * logging at start. JsonLinesLayer::on_event takes log_write_lock, has event_line build a line
 * with redacted values, and hands it to write_log_line, which picks the file, clears it when it is
 * from another day and keeps it within the size limit. write_log_line does not lock, so its caller
 * must hold the lock. init_logging finds and prepares the folder before it installs the layer, and
 * logs its own first event last.
 */
#include "qev/log/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "qev/log/diag.hpp"
#include "qev/log/filter.hpp"
#include "qev/log/hermetic.hpp"
#include "qev/log/plain.hpp"

namespace qev::log {
namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::IoErrorKind;
using tavro::support::Ok;
using tavro::support::Result;

namespace {
constexpr std::int64_t kDay = 86400;

IoError invalid_input(std::string message) { return IoError{IoErrorKind::InvalidInput, 0, std::move(message)}; }

// Closes the descriptor on every path out of write_log_line.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void, IoError> write_at(int fd, const char* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // The offset moves on with `done`, so a short write continues where it stopped. Zero bytes is
    // an error below, as retrying might never end.
    const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno, "write log"));
    }
    if (n == 0) return err(IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

Result<off_t, IoError> file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(IoError::from_errno(errno, "stat log"));
  return st.st_size;
}

// The history's last whole lines within kHistoryKeep bytes.
Result<std::string, IoError> history_tail(int fd, off_t size) {
  // With a larger file the read starts at size - keep, most likely inside a line.
  const off_t keep = std::min<off_t>(size, static_cast<off_t>(kHistoryKeep));
  std::string tail(static_cast<std::size_t>(keep), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, size - keep + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno, "read history"));
    }
    // The file ended earlier than its measured size; resize then drops the unread zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  const std::size_t nl = tail.find('\n');
  // Everything up to the first newline goes, because the cut may fall inside a line. Without a
  // newline there is no whole line to keep.
  if (nl == std::string::npos) return std::string();
  tail.erase(0, nl + 1);
  return tail;
}

// Creates the log folder (and its missing parents) readable by the user only.
Result<void, IoError> make_log_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::create_directories(folder.parent_path(), ec); ec) {
    return err(IoError::from_error_code(ec, "create log folder"));
  }
  // EEXIST counts as success whatever stands at the path, which is why callers run
  // check_real_folder first. The mode applies just to a folder made here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(IoError::from_errno(errno, "create log folder"));
  return Ok{};
}

nlohmann::json plain_value(const Field& f, bool diagnostics) {
  const auto& v = f.value;
  switch (v.kind) {
    case FieldKind::Double:
      if (!log_field_is_plain(f.name)) return kRedacted;
      // JSON has no NaN or infinity, so such a value is written as null.
      if (!std::isfinite(v.d)) return nullptr;
      return v.d;
    case FieldKind::Signed:
      return log_field_is_plain(f.name) ? nlohmann::json(v.i) : nlohmann::json(kRedacted);
    case FieldKind::Unsigned:
      return log_field_is_plain(f.name) ? nlohmann::json(v.u) : nlohmann::json(kRedacted);
    case FieldKind::Text:
      // Text is shown in diagnostics events alone, and there just when the value passes the check
      // for its field name; elsewhere it is redacted whatever the field.
      if (diagnostics && diag_value_is_plain(f.name, v.text)) return std::string(v.text);
      return kRedacted;
    case FieldKind::Bool:
    case FieldKind::Debug:
      return kRedacted;  // never formatted
  }
  return kRedacted;
}
}  // namespace

std::string_view text(LogDirError e) {
  switch (e) {
    case LogDirError::MustBeAbsolute: return "QEV_DATA_DIR must be absolute";
    case LogDirError::Unavailable: return "data directory unavailable";
  }
  return "data directory unavailable";
}

Result<fs::path, LogDirError> log_dir() {
  if (const char* data = std::getenv("QEV_DATA_DIR")) {
    // Once QEV_DATA_DIR is set it decides alone: an empty or relative value is an error and does
    // not fall back to the folders below. A relative XDG_DATA_HOME, in contrast, is skipped.
    const fs::path p(data);
    if (p.empty() || !p.is_absolute()) return err(LogDirError::MustBeAbsolute);
    return p / "logs";
  }
  // The local application-data folder of this platform.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "qev" / "logs";
  }
  std::string home;
  // A HOME that is set but empty or relative ends in Unavailable; the password database is asked
  // just when HOME is missing.
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else {
    // No HOME: ask the password database, the system's own answer.
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (!home.empty() && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / "qev" / "logs";
  return err(LogDirError::Unavailable);
}

std::mutex& log_write_lock() {
  static std::mutex* mu = new std::mutex();  // never destroyed: threads may log during exit
  return *mu;
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch become 0, so day and slot numbers cannot be negative.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

Result<void, IoError> check_real_folder(const fs::path& folder) {
  struct stat st{};
  // lstat looks at the link itself, so a link to a folder is refused too.
  if (::lstat(folder.c_str(), &st) != 0) return Ok{};  // missing: the caller creates it
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return err(invalid_input("log folder is not a real folder"));
  }
  return Ok{};
}

Result<void, IoError> write_log_line(const fs::path& folder, bool history, std::int64_t at_seconds,
                                     const nlohmann::json& line) {
  if (at_seconds < 0) at_seconds = 0;
  const std::int64_t day = at_seconds / kDay;
  // Day 20000 has slot 1 and so has day 20007, so a file is reused after a week.
  const std::string name = std::string(history ? "qev-history" : "qev") + "-" + std::to_string(day % 7) + ".jsonl";
  if (auto r = check_real_folder(folder); !r) return r;
  if (auto r = make_log_folder(folder); !r) return r;

  const fs::path path = folder / name;
  bool stale = false;
  bool loose = false;  // readable by others: written before log files were made private
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // A folder, a link, or a pipe or device that could block the writer.
    if (!S_ISREG(st.st_mode)) return err(invalid_input("log file is not a regular file"));
    const std::int64_t written_day = st.st_mtime < 0 ? day : static_cast<std::int64_t>(st.st_mtime) / kDay;
    // A last write on another day means the content belongs to an earlier use of this slot, so the
    // open below truncates it.
    stale = written_day != day;
    loose = (st.st_mode & 077) != 0;
  } else if (errno != ENOENT) {
    return err(IoError::from_errno(errno, "stat log file"));
  }

  int flags = O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // History needs read access because history_tail reads through the same descriptor.
  flags |= history ? O_RDWR : (O_WRONLY | (stale ? 0 : O_APPEND));
  if (stale) flags |= O_TRUNC;
  Fd fd{::open(path.c_str(), flags, 0600)};
  if (fd.fd < 0) return err(IoError::from_errno(errno, "open log file"));
  // The mode given to open applies to new files alone, so an existing one is tightened here.
  if (loose) ::fchmod(fd.fd, 0600);

  std::string text;
  try {
    // Indent -1 keeps the record on one line, and newlines inside strings are escaped.
    // read_log_values depends on this when it splits at newlines.
    text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return err(IoError{IoErrorKind::Other, 0, e.what()});
  }
  text += '\n';

  if (history) {
    auto size = file_size(fd.fd);
    if (!size) return err(std::move(size).error());
    if (static_cast<std::uint64_t>(*size) + text.size() > kLogFileLimit) {
      // The cut history replaces the file in one step: a crash or a full disk
      // midway leaves the old history, never an empty one.
      auto kept = history_tail(fd.fd, *size);
      if (!kept) return err(std::move(kept).error());
      std::string content = std::move(kept).value();
      // If the kept tail and the new line together still pass the limit, the line is dropped and
      // the tail alone is written.
      if (content.size() + text.size() <= kLogFileLimit) content += text;
      return tavro::support::write_file_atomic(path, content);
    }
  }
  auto size = file_size(fd.fd);
  if (!size) return err(std::move(size).error());
  if (static_cast<std::uint64_t>(*size) + text.size() > kLogFileLimit) return Ok{};  // full until reused
  // The end of file was measured just above, so two writers without the lock could pick the same
  // offset.
  return write_at(fd.fd, text.data(), text.size(), *size);
}

LogFieldCollector::LogFieldCollector(bool diagnostics) : diagnostics_(diagnostics) {
  // Set in advance so that "message" is present even if the event records no such field.
  fields_["message"] = kRedacted;
}

void LogFieldCollector::record(const Field& field) {
  fields_[std::string(field.name)] = plain_value(field, diagnostics_);  // the last value wins
}

nlohmann::json event_line(const Event& event, std::int64_t at_seconds) {
  LogFieldCollector collector(event.target() == kDiagnosticsTarget);
  for (const Field& f : event.fields()) collector.record(f);
  nlohmann::json line = nlohmann::json::object();
  line["at"] = at_seconds;
  line["fields"] = std::move(collector).fields();
  line["level"] = level_name(event.level());
  line["line"] = event.line() == 0 ? nlohmann::json(nullptr) : nlohmann::json(event.line());
  line["target"] = event.target();
  return line;
}

JsonLinesLayer::JsonLinesLayer(fs::path folder, Clock clock) : folder_(std::move(folder)), clock_(std::move(clock)) {}

void JsonLinesLayer::on_event(const Event& event) {
  std::lock_guard lock(log_write_lock());
  // Reading the clock under the lock keeps lines in time order unless the clock steps back.
  // `clock_` must not take log_write_lock itself.
  const std::int64_t at = epoch_seconds(clock_ ? clock_() : std::chrono::system_clock::now());
  const bool history = event.target() == kDiagnosticsTarget;
  (void)write_log_line(folder_, history, at, event_line(event, at));  // a lost line stays lost
}

std::string InitError::text() const {
  // The qualifier is needed because plain `text` would find this member function.
  return kind == InitErrorKind::LogDir ? std::string(log::text(log_dir)) : io.text();
}

Result<LogDir, InitError> init_logging(const InitOptions& options) {
  auto dir = log_dir();
  if (!dir) return err(InitError{InitErrorKind::LogDir, dir.error(), {}});
  const fs::path folder = *dir;
  if (auto r = check_real_folder(folder); !r) return err(InitError{InitErrorKind::Io, {}, r.error()});
  if (auto r = make_log_folder(folder); !r) return err(InitError{InitErrorKind::Io, {}, r.error()});
  ::chmod(folder.c_str(), 0700);  // a folder from before log folders were made private

  // The folder exists by now, but no subscriber is installed, so this call sets up no log output.
  if (hermetic_present(std::getenv(kHermeticVariable))) return LogDir{folder};

  set_global_subscriber(std::make_unique<JsonLinesLayer>(folder, options.clock), Filter::from_env());

  bool installed = false;
  if (!has_plain_sink() && options.install_plain_bridge) {
    installed = options.install_plain_bridge();
    // The level is raised just when this call installed the bridge; an existing plain sink keeps
    // its own.
    if (installed) set_plain_max_level(Level::Debug);
  }
  // Has to follow set_global_subscriber, or the new layer would not receive this event.
  QEV_DIAG(Info, diag::area::audio, diag::event::adm, installed ? diag::state::adm_log_on : diag::state::adm_log_off)
      .msg("libwebrtc log bridge");
  return LogDir{folder};
}

}  // namespace qev::log
