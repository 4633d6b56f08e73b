#pragma once
// GraphError: the one error of every suite-store operation. Code branches on
// the kind; the English text is for logs.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/support/atomic_file.hpp"
#include "tavro/support/result.hpp"

namespace tavro::graph {

enum class GraphErrorKind : std::uint8_t {
  ContainerUnavailable,
  StoreUnavailable,
  LockTimeout,
  Database,
  Io,
  Json,
};

// The kind's name for diagnostics, e.g. "LockTimeout".
std::string_view name(GraphErrorKind kind);

// A failed SQLite call: the extended result code and SQLite's own message.
struct SqliteError {
  int code = 0;
  std::string message;

  int primary() const { return code & 0xff; }
  // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the store.
  bool busy_or_locked() const;
};

struct GraphError {
  GraphErrorKind kind = GraphErrorKind::StoreUnavailable;
  std::string detail;   // StoreUnavailable, LockTimeout, Json
  SqliteError sqlite;   // Database
  support::IoError io;  // Io

  static GraphError container_unavailable();
  static GraphError store_unavailable(std::string text);
  static GraphError lock_timeout(std::string lock_name);
  static GraphError database(SqliteError e);
  static GraphError io_error(support::IoError e);
  static GraphError json(std::string text);

  // "tavro container unavailable", "store unavailable: ...", "lock timeout: ...",
  // "database error: ...", "I/O error: ...", "JSON error: ...".
  std::string text() const;
  bool busy_or_locked() const {
    return kind == GraphErrorKind::Database && sqlite.busy_or_locked();
  }
};

template <class T>
using GraphResult = support::Result<T, GraphError>;

}  // namespace tavro::graph
