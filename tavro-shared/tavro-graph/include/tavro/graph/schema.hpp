/*
 * Holds the table layout of the core store and of a projection store as two compile-time arrays of
 * SQL batches. Either array can be passed as the span that open_database and run_migrations take,
 * and pending_migrations compares such a span with the set of applied identifiers. Array order
 * matters, because a later batch may alter what an earlier one created.
 */
#pragma once
// The schema of the suite stores as named migrations. The identifiers, table,
// column, index and trigger names and the declared types are shared with the
// other applications of the suite: never change an applied migration, add one.
#include <array>
#include <string_view>

#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

struct Migration {
  // Applied migrations are tracked as a set of these strings, so an identifier must be unique
  // within its array and stay the same once a store carries it.
  std::string_view identifier;
  Sql sql;  // one batch
};

// The size is written out and Sql has no default constructor, so adding a batch without raising
// the 3 does not compile, nor does raising it alone. A new store gets organizations from core-v1
// and its color column from core-v2. In edges, the same fromUrn and toUrn may appear twice with
// different types, but a repeated triple is rejected. AUTOINCREMENT keeps event_log from reusing a
// seq after rows are deleted. orgId and contactId declare no REFERENCES, so SQLite accepts ids
// that match no row.
inline constexpr std::array<Migration, 3> CORE_MIGRATIONS = {{
    {"core-v1",
     "CREATE TABLE contacts ("
     " id TEXT PRIMARY KEY,"
     " displayName TEXT NOT NULL,"
     " emails TEXT NOT NULL DEFAULT '[]',"
     " phones TEXT NOT NULL DEFAULT '[]',"
     " orgId TEXT,"
     " notes TEXT,"
     " mergedRefs TEXT NOT NULL DEFAULT '[]',"
     " createdAt DATETIME NOT NULL,"
     " updatedAt DATETIME NOT NULL);"
     "CREATE TABLE organizations ("
     " id TEXT PRIMARY KEY,"
     " name TEXT NOT NULL,"
     " domain TEXT,"
     " vatId TEXT,"
     " address TEXT,"
     " createdAt DATETIME NOT NULL,"
     " updatedAt DATETIME NOT NULL);"
     "CREATE TABLE engagements ("
     " id TEXT PRIMARY KEY,"
     " title TEXT NOT NULL,"
     " orgId TEXT,"
     " contactId TEXT,"
     " status TEXT NOT NULL DEFAULT 'active',"
     " defaultHourlyRate DOUBLE,"
     " currencyCode TEXT,"
     " createdAt DATETIME NOT NULL,"
     " updatedAt DATETIME NOT NULL);"
     "CREATE TABLE edges ("
     " id TEXT PRIMARY KEY,"
     " fromUrn TEXT NOT NULL,"
     " toUrn TEXT NOT NULL,"
     " type TEXT NOT NULL,"
     " propsJSON TEXT,"
     " createdBy TEXT NOT NULL,"
     " createdAt DATETIME NOT NULL,"
     " UNIQUE(fromUrn, toUrn, type));"
     "CREATE INDEX idx_edges_from ON edges(fromUrn);"
     "CREATE INDEX idx_edges_to   ON edges(toUrn);"
     "CREATE TABLE event_log ("
     " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
     " type TEXT NOT NULL,"
     " urn TEXT NOT NULL,"
     " payloadJSON TEXT NOT NULL DEFAULT '{}',"
     " app TEXT NOT NULL,"
     " ts DATETIME NOT NULL);"
     "CREATE TABLE meta ("
     " key TEXT PRIMARY KEY,"
     " value TEXT NOT NULL);"
     "INSERT INTO meta(key, value) VALUES ('minSeq', '0');"
     "CREATE TABLE action_registry ("
     " actionId TEXT PRIMARY KEY,"
     " app TEXT NOT NULL,"
     " title TEXT NOT NULL,"
     " paramSchemaJSON TEXT NOT NULL,"
     " dispatchJSON TEXT NOT NULL,"
     " updatedAt DATETIME NOT NULL);"},
    {"core-v2", "ALTER TABLE organizations ADD COLUMN color TEXT"},
    {"core-v3",
     "CREATE TABLE action_queue ("
     " id TEXT PRIMARY KEY,"
     " actionId TEXT NOT NULL,"
     " paramsJSON TEXT NOT NULL DEFAULT '{}',"
     " state TEXT NOT NULL DEFAULT 'pending',"
     " resultJSON TEXT,"
     " errorText TEXT,"
     " createdAt DATETIME NOT NULL,"
     " updatedAt DATETIME NOT NULL);"
     "CREATE INDEX idx_action_queue_state ON action_queue(state);"},
}};

// nodes_fts is an external-content index: it reads searchText from nodes by rowid, and only the
// triggers keep it in step. FTS5's 'delete' command needs the text that was indexed, so if row 7
// changes from "red" to "blue", nodes_au first removes "red" with the old values, then adds
// "blue". INSERT OR REPLACE fires nodes_ad for the replaced row only with recursive_triggers on;
// otherwise its entry would stay in the index.
inline constexpr std::array<Migration, 1> PROJECTION_MIGRATIONS = {{
    {"proj-v1",
     "CREATE TABLE nodes ("
     " rowid INTEGER PRIMARY KEY,"
     " urn TEXT NOT NULL UNIQUE,"
     " type TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " title TEXT NOT NULL,"
     " subtitle TEXT,"
     " timestamp DATETIME,"
     " propsJSON TEXT NOT NULL DEFAULT '{}',"
     " searchText TEXT NOT NULL DEFAULT '',"
     " updatedAt DATETIME NOT NULL);"
     "CREATE VIRTUAL TABLE nodes_fts USING fts5(searchText, content='nodes', "
     "content_rowid='rowid');"
     "CREATE TRIGGER nodes_ai AFTER INSERT ON nodes BEGIN"
     " INSERT INTO nodes_fts(rowid, searchText) VALUES (new.rowid, new.searchText);"
     " END;"
     "CREATE TRIGGER nodes_ad AFTER DELETE ON nodes BEGIN"
     " INSERT INTO nodes_fts(nodes_fts, rowid, searchText) VALUES ('delete', old.rowid, "
     "old.searchText);"
     " END;"
     "CREATE TRIGGER nodes_au AFTER UPDATE ON nodes BEGIN"
     " INSERT INTO nodes_fts(nodes_fts, rowid, searchText) VALUES ('delete', old.rowid, "
     "old.searchText);"
     " INSERT INTO nodes_fts(rowid, searchText) VALUES (new.rowid, new.searchText);"
     " END;"},
}};

}  // namespace tavro::graph
