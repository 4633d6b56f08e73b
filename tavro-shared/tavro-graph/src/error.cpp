/*
 * Builds the error values that the store code returns and turns them into text. A GraphError has a
 * kind and separate places for a detail text, an SQLite error and an I/O error. Each factory fills
 * at most the one its kind needs, and text() reads only that one, so check the kind before using a
 * field.
 */
#include "tavro/graph/error.hpp"

#include <sqlite3.h>

namespace tavro::graph {

std::string_view name(GraphErrorKind kind) {
  switch (kind) {
    case GraphErrorKind::ContainerUnavailable:
      return "ContainerUnavailable";
    case GraphErrorKind::StoreUnavailable:
      return "StoreUnavailable";
    case GraphErrorKind::LockTimeout:
      return "LockTimeout";
    case GraphErrorKind::Database:
      return "Database";
    case GraphErrorKind::Io:
      return "Io";
    case GraphErrorKind::Json:
      return "Json";
  }
  return "GraphError";
}

// Both codes mean that another user of the database is in the way and a later try may succeed,
// unlike lasting errors such as a broken constraint.
bool SqliteError::busy_or_locked() const {
  return primary() == SQLITE_BUSY || primary() == SQLITE_LOCKED;
}

GraphError GraphError::container_unavailable() {
  return GraphError{GraphErrorKind::ContainerUnavailable, {}, {}, {}};
}

GraphError GraphError::store_unavailable(std::string text) {
  return GraphError{GraphErrorKind::StoreUnavailable, std::move(text), {}, {}};
}

// The detail is the bare lock name, as text() adds the words: "core" reads "lock timeout: core".
GraphError GraphError::lock_timeout(std::string lock_name) {
  return GraphError{GraphErrorKind::LockTimeout, std::move(lock_name), {}, {}};
}

GraphError GraphError::database(SqliteError e) {
  return GraphError{GraphErrorKind::Database, {}, std::move(e), {}};
}

GraphError GraphError::io_error(support::IoError e) {
  return GraphError{GraphErrorKind::Io, {}, {}, std::move(e)};
}

GraphError GraphError::json(std::string text) {
  return GraphError{GraphErrorKind::Json, std::move(text), {}, {}};
}

std::string GraphError::text() const {
  switch (kind) {
    case GraphErrorKind::ContainerUnavailable:
      return "tavro container unavailable";
    case GraphErrorKind::StoreUnavailable:
      return "store unavailable: " + detail;
    case GraphErrorKind::LockTimeout:
      return "lock timeout: " + detail;
    case GraphErrorKind::Database:
      return "database error: " + sqlite.message;
    case GraphErrorKind::Io:
      return "I/O error: " + io.text();
    case GraphErrorKind::Json:
      return "JSON error: " + detail;
  }
  return "store error";
}

}  // namespace tavro::graph
