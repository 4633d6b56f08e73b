#pragma once
// Panic and start-failure records: fatal events that bypass the structured log
// and land as one "ERROR" line in the plain log file of the day, targets
// "qev_panic" and "qev_startup". A panic record keeps the thread name, the
// source location and a filtered backtrace, never the panic's message.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qev::log {

inline constexpr std::string_view kPanicTarget = "qev_panic";
inline constexpr std::string_view kStartupTarget = "qev_startup";
inline constexpr std::size_t kPanicBacktraceLimit = 8192;
inline constexpr std::size_t kPanicThreadLimit = 64;
inline constexpr std::size_t kPanicLocationLimit = 512;
inline constexpr std::size_t kStartKindLimit = 48;

namespace diag {

// 1 to 64 bytes of ASCII letters, digits, space, "#", "-", ".", ":" or "_".
bool panic_thread_is_plain(std::string_view thread) noexcept;
// "<file>:<line>:<column>", at most 512 bytes.
bool panic_location_is_plain(std::string_view location) noexcept;
// The leading run of frame and position lines, each ending in a line feed,
// cut at a line boundary to at most 8,192 bytes.
std::string panic_backtrace(std::string_view backtrace);
// {"backtrace","location","thread"}; refused texts become "<redacted>".
nlohmann::json panic_fields(std::string_view thread, std::string_view location, std::string_view backtrace);

// The leading ASCII letters and digits of an error's debug form, at most 48.
std::string start_failure_kind(std::string_view error_debug);
// Writes {"event":"build_failed","kind":...} under "qev_startup", waiting for
// the write lock; a failed write is dropped.
void record_start_failure(const std::filesystem::path& folder, std::string_view error_debug,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Installs the process-wide recorder for panics (qev::log::panic), uncaught
// exceptions and fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, on
// an alternate stack for the installing thread). Each keeps its earlier
// behaviour after the record: the previous terminate handler and signal
// action run. Installed once; false when it already was.
bool panic_hook(const std::filesystem::path& folder);

}  // namespace diag
}  // namespace qev::log
