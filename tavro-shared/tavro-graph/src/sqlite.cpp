/*
 * Wraps SQLite's C handles in move-only owners and turns result codes into GraphResult. A
 * Connection prepares Statements, and each Statement is bound, stepped until it yields false, and
 * reset before it runs again. Parameters count from 1 and columns from 0. Connections are opened
 * without SQLite's own mutex, so callers must keep two threads from using one connection or its
 * statements at the same time.
 */
#include "tavro/graph/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace tavro::graph {

// Accepts a null handle, in which case the text comes from rc alone.
SqliteError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // errmsg describes the most recent failure; when it is about something else
  // (or the handle is gone) fall back to the code's own description.
  const int current = db ? sqlite3_extended_errcode(db) : rc;
  // Only the low byte is compared, as extended codes keep the primary code there: 517 & 0xff is 5,
  // so a detailed busy message still serves rc 5.
  if (msg == nullptr || (current & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  return SqliteError{rc, msg ? msg : "unknown error"};
}

namespace {
GraphError db_error(sqlite3* db, int rc) {
  return GraphError::database(sqlite_error(db, rc));
}

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized before its pointer is replaced, or it would leak.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

GraphError Statement::last_error(int rc) const {
  return db_error(db_, rc);
}

// SQLITE_TRANSIENT makes SQLite copy the text before returning, so the view need not outlive this
// call.
GraphResult<void> Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return support::err(last_error(rc));
  return support::Ok{};
}

GraphResult<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return support::err(last_error(rc));
  return support::Ok{};
}

GraphResult<void> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return support::err(last_error(rc));
  return support::Ok{};
}

GraphResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return support::err(last_error(rc));
  return support::Ok{};
}

// SQLite returns the highest parameter number, which equals the count when they run from ?1
// without gaps.
int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

// True means a row is ready to read, false that the statement has finished.
GraphResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset, because later calls on the handle can replace its message. The reset
  // then lets the statement be bound again.
  GraphError e = last_error(sqlite3_extended_errcode(db_));
  sqlite3_reset(stmt_);
  return support::err(std::move(e));
}

// sqlite3_reset repeats the error of a failed last step, so an error here may not come from the
// reset itself.
GraphResult<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return support::err(last_error(rc));
  return support::Ok{};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// The view points into memory owned by SQLite and must not outlive the statement. An invalid
// column gives an empty view.
std::string_view Statement::column_name(int column) const {
  const char* n = sqlite3_column_name(stmt_, column);
  return n ? std::string_view(n) : std::string_view();
}

// Scans on every call and ignores ASCII case; if two columns share a name, the first wins.
std::optional<int> Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (ascii_iequal(column_name(i), name)) return i;
  }
  return std::nullopt;
}

// Call this before column_text on the same value, since a conversion there can make the reported
// type meaningless.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  // Tested first so that NULL and an empty string stay distinct.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* p = sqlite3_column_text(stmt_, column);
  // Asked for after the text, so it counts the bytes of the UTF-8 form. Using it as the length
  // keeps embedded NULs.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // close_v2 defers the real close while statements remain, so a Statement may be destroyed
    // after its Connection.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

GraphResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // Paths may be file: URIs. Only ReadWrite creates a missing file; in read-only mode it is an
  // error.
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    (mode == OpenMode::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                 : SQLITE_OPEN_READONLY);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which holds the message and has to be closed
    // after it is read.
    GraphError e = db_error(db, rc);
    sqlite3_close_v2(db);
    return support::err(std::move(e));
  }
  // From here on calls return extended codes, which is why sqlite_error masks them.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

GraphResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Zero or less turns waiting off.
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return support::err(db_error(db_, rc));
  return support::Ok{};
}

// Runs each statement in the batch and stops at the first error; outside a transaction, earlier
// statements keep their effect.
GraphResult<void> Connection::exec(Sql batch) {
  // The text is a literal and so ends in NUL.
  const int rc = sqlite3_exec(db_, batch.text().data(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return support::err(db_error(db_, sqlite3_extended_errcode(db_)));
  return support::Ok{};
}

// Compiles only the first statement in the text.
GraphResult<Statement> Connection::prepare_with(Sql statement, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const auto text = statement.text();
  const int rc =
      sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return support::err(db_error(db_, sqlite3_extended_errcode(db_)));
  // Blank or comment-only text compiles without error but yields no statement.
  if (stmt == nullptr)
    return support::err(GraphError::database(SqliteError{SQLITE_MISUSE, "empty statement"}));
  return Statement(db_, stmt);
}

GraphResult<Statement> Connection::prepare(Sql statement) {
  return prepare_with(statement, 0);
}

// The flag tells SQLite that the statement will be kept and reused, as ProjectionStore does with
// its upsert.
GraphResult<Statement> Connection::prepare_persistent(Sql statement) {
  return prepare_with(statement, SQLITE_PREPARE_PERSISTENT);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// Autocommit is off between BEGIN and its COMMIT or ROLLBACK, and SQLite turns it back on when it
// rolls back by itself.
bool Connection::in_transaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

}  // namespace tavro::graph
