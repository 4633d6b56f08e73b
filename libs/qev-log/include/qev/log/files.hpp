#pragma once
// The log folder and the JSON-lines log files.
//
// Every event that passes the filter becomes one compact JSON line
// {"at","fields","level","line","target"} in a ring of seven day files: "qev-<slot>.jsonl"
// for ordinary events and "qev-history-<slot>.jsonl" for diagnostics events,
// slot = (day number) mod 7. Messages and texts are written as "<redacted>"
// except what the rules of diag.hpp let through. A new log folder is the
// user's only (0700), and so are the files (0600); the history is cut by
// replacing it whole, so a crash during the cut keeps the old one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "qev/log/log.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/result.hpp"

namespace qev::log {

using tavro::support::IoError;

inline constexpr std::uint64_t kLogFileLimit = 2'097'152;
inline constexpr std::uint64_t kHistoryKeep = 1'048'576;

enum class LogDirError { MustBeAbsolute, Unavailable };
// "QEV_DATA_DIR must be absolute", "data directory unavailable".
std::string_view text(LogDirError e);

// The folder "logs" in the data folder: QEV_DATA_DIR when present (it must be
// absolute), else "qev" in the user's data folder (XDG_DATA_HOME, or
// ~/.local/share). Touches nothing on disk.
tavro::support::Result<std::filesystem::path, LogDirError> log_dir();

// The process-wide lock every writer of the log files holds.
std::mutex& log_write_lock();

// Writes one line into the plain log or the history for the day of `at_seconds`.
// Callers hold log_write_lock().
tavro::support::Result<void, IoError> write_log_line(const std::filesystem::path& folder,
                                                     bool history, std::int64_t at_seconds,
                                                     const nlohmann::json& line);

// Seconds since the epoch, 0 before it.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point t);

// Gathers one event's fields as the log files show them: numbers only under
// plain names, texts only where a diagnostics event may carry them, everything
// else "<redacted>"; keys in byte order, a repeated name keeps its last value.
class LogFieldCollector {
 public:
  explicit LogFieldCollector(bool diagnostics);
  void record(const Field& field);
  nlohmann::json fields() && { return std::move(fields_); }

 private:
  bool diagnostics_;
  nlohmann::json fields_ = nlohmann::json::object();
};

// Turns one event into its line object ("at" included).
nlohmann::json event_line(const Event& event, std::int64_t at_seconds);

class JsonLinesLayer final : public Subscriber {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit JsonLinesLayer(std::filesystem::path folder, Clock clock = {});
  void on_event(const Event& event) override;

 private:
  std::filesystem::path folder_;
  Clock clock_;
};

// Checks a path without following links: fine when it is a real folder or
// missing; invalid input when something else (a file, a link) is there.
tavro::support::Result<void, IoError> check_real_folder(const std::filesystem::path& folder);

struct InitOptions {
  // Installs the WebRTC log bridge as the plain-line sink; true when installed.
  std::function<bool()> install_plain_bridge;
  JsonLinesLayer::Clock clock;
};

enum class InitErrorKind { LogDir, Io };
struct InitError {
  InitErrorKind kind;
  LogDirError log_dir{};
  IoError io{};
  std::string text() const;
};

// The registered log folder; the shell keeps it as managed state for the
// commands that read the logs.
struct LogDir {
  std::filesystem::path path;
};

// The logging set-up at start: resolves, checks and creates the log folder and
// returns it for registration; unless TAVRO_HERMETIC is present installs the
// filter from QEV_LOG and the JSON-lines layer as the global subscriber, then
// the plain-line bridge, and logs the bridge event.
tavro::support::Result<LogDir, InitError> init_logging(const InitOptions& options);

namespace diag {
// The names the application's diag module uses.
inline tavro::support::Result<std::filesystem::path, LogDirError> log_dir() { return log::log_dir(); }
inline tavro::support::Result<LogDir, InitError> init_logging(const InitOptions& options) {
  return log::init_logging(options);
}
}  // namespace diag

}  // namespace qev::log
