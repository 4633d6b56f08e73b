#pragma once
// A thin SQLite layer. Every statement is a `Sql`, which can only be made from
// a string literal at compile time, so no text from outside can become SQL;
// values always travel as bound parameters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/graph/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavro::graph {

class Sql {
 public:
  // Reading every character makes the call ill-formed for anything but a
  // constant array: a runtime buffer cannot be turned into a statement.
  template <std::size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (text[i] == '\0') throw "embedded NUL in a statement";
    }
    if (text[N - 1] != '\0') throw "a statement must be a string literal";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  GraphResult<void> bind(int index, std::string_view text);
  GraphResult<void> bind(int index, std::int64_t value);
  GraphResult<void> bind(int index, double value);
  GraphResult<void> bind_null(int index);
  int parameter_count() const;

  // True when a row is ready, false when the statement is done.
  GraphResult<bool> step();
  GraphResult<void> reset();

  int column_count() const;
  std::string_view column_name(int column) const;
  // Column index by name, ASCII case ignored.
  std::optional<int> column_index(std::string_view name) const;
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Null reads as none; other values as SQLite's text form.
  std::optional<std::string> column_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  GraphError last_error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class OpenMode : std::uint8_t { ReadWrite, ReadOnly };

// One SQLite connection, opened without SQLite's own mutex: its owner
// serialises every use of it.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // ReadWrite creates the file when missing; both open with URI names allowed.
  static GraphResult<Connection> open(const std::filesystem::path& path, OpenMode mode);

  bool is_open() const { return db_ != nullptr; }
  GraphResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs a batch of statements.
  GraphResult<void> exec(Sql batch);
  GraphResult<Statement> prepare(Sql statement);
  // Prepares a statement that is kept for reuse (SQLite plans it once).
  GraphResult<Statement> prepare_persistent(Sql statement);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;

  // The raw handle, for the layer's own tests and tools only.
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  GraphResult<Statement> prepare_with(Sql statement, unsigned flags);
  sqlite3* db_ = nullptr;
};

// The SQLite failure behind a result code on this connection.
SqliteError sqlite_error(sqlite3* db, int rc);

}  // namespace tavro::graph
