#pragma once
// The diagnostics file a user hands to support: a summary of the application
// state (built by the application), the call window's diagnostics, a timeline
// of the last day's diagnostics events and the last week's panics, read back
// from the log files and checked again before they are written.
//
// The document is pretty-printed with two spaces, keys in byte order. An
// existing file is never overwritten.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavro/support/result.hpp"

namespace qev::log {

inline constexpr std::size_t kExportHistoryLimit = 128;
inline constexpr std::size_t kExportPanicLimit = 4;
inline constexpr std::size_t kExportErrorLimit = 128;
inline constexpr std::uint64_t kExportDocumentLimit = 2'097'152;
inline constexpr std::int64_t kExportHistoryWindow = 86'400;
inline constexpr std::int64_t kExportPanicWindow = 604'800;
inline constexpr std::string_view kExportFileName = "qev-diagnostics.json";

enum class ExportError {
  NotAbsolute,  // "Wähle einen absoluten Speicherort."
  NotBuilt,     // "Die Diagnose konnte nicht erstellt werden."
  TooLarge,     // "Die Diagnose überschreitet die maximale Dateigröße."
  Exists,       // "Die Datei existiert bereits oder kann nicht erstellt werden."
  Incomplete,   // "Die Diagnose konnte nicht vollständig gespeichert werden."
};
std::string_view text(ExportError e);

// The history entry a log line gives, when the line is a diagnostics event of
// the export's allow-table with an "at" inside [from, to].
std::optional<nlohmann::json> history_entry(const nlohmann::json& line, std::int64_t from,
                                            std::int64_t to);

// The two reading passes over the log folder, each under the log write lock:
// entries oldest first, the newest 128 (history) or 4 (panics). A missing
// folder, and unreadable, oversized, linked or malformed files and lines,
// contribute nothing.
nlohmann::json read_history(const std::filesystem::path& folder, std::int64_t now);
nlohmann::json read_panics(const std::filesystem::path& folder, std::int64_t now);

// The document text: `summary` (an object of the summary's members) with
// "history", "panics" and "pill" added.
tavro::support::Result<std::string, ExportError> export_document(
    nlohmann::json summary, nlohmann::json pill, const std::filesystem::path& log_folder,
    std::chrono::system_clock::time_point now);

namespace diag {
// Writes the document to `path`, which must be absolute and must not exist.
// A partly written file stays when writing or flushing fails.
tavro::support::Result<void, ExportError> export_bundle(
    const std::filesystem::path& path, nlohmann::json summary, nlohmann::json pill,
    const std::filesystem::path& log_folder,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
}  // namespace diag

}  // namespace qev::log
