#pragma once
// Opening a suite store: connection set-up, the shared named migrations, the
// copy taken before an upgrade and the marker that tells readers a store is
// being built.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tavro/graph/error.hpp"
#include "tavro/graph/schema.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

struct StoreOptions {
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
};

// Read-write connection: WAL, foreign keys on, synchronous NORMAL, the busy
// timeout, every pending migration applied. New files are 0600, folders 0700.
GraphResult<Connection> open_database(const std::filesystem::path& path,
                                      std::span<const Migration> migrations,
                                      const StoreOptions& options = {});
GraphResult<void> run_migrations(Connection& connection, const std::filesystem::path& path,
                                 std::span<const Migration> migrations);
GraphResult<std::set<std::string>> read_applied_migrations(Connection& connection);
std::vector<Migration> pending_migrations(std::span<const Migration> migrations,
                                          const std::set<std::string>& applied);

// Read-only connection, or none when the file is missing or cannot be opened.
// Waits up to 5 s for a fresh migration marker first.
std::optional<Connection> open_read_only(const std::filesystem::path& path,
                                         const StoreOptions& options = {});

// True when the marker is gone or older than `staleness`; false when it is
// still there after `max_wait`.
bool wait_for_marker(const std::filesystem::path& marker, std::chrono::nanoseconds staleness,
                     std::chrono::nanoseconds max_wait);

// The store's file name followed by ".migrating".
std::filesystem::path marker_path(const std::filesystem::path& store);
// The store file's stem followed by ".pre-" (core.pre- for core.sqlite).
std::string backup_name_prefix(const std::filesystem::path& store);

inline constexpr std::chrono::seconds kMarkerStaleness{30};
inline constexpr std::chrono::seconds kMarkerMaxWait{5};
// Copies of a store kept after a backup.
inline constexpr std::size_t kBackupsKept = 2;

}  // namespace tavro::graph
