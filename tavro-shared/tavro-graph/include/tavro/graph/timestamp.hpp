#pragma once
// Reading stored times back. Other applications of the suite write times in
// several forms (our own text form, RFC 3339, seconds as numbers), so a time is
// always parsed into an instant before it is compared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavro/graph/container.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

// One stored value as SQLite typed it; NULL and blobs are monostate.
using StoredValue = std::variant<std::monostate, std::int64_t, double, std::string>;

StoredValue stored_value(const Statement& row, int column);

// Integer: seconds since 1970 UTC. Real: the same with a fraction. Text (valid
// UTF-8, trimmed): "YYYY-MM-DD HH:MM:SS[.f]", the same with "T", RFC 3339 with
// an offset, "YYYY-MM-DD HH:MM", "YYYY-MM-DDTHH:MM", "YYYY-MM-DD"; forms
// without an offset are UTC. None for anything else or outside Instant's range.
std::optional<Instant> parse_timestamp(const StoredValue& value);
std::optional<Instant> parse_timestamp_text(std::string_view text);

// The column's value as an instant; a missing column or a value that is not a
// time fails with "column <name> is not a date" (Database).
GraphResult<Instant> read_timestamp_column(const Statement& row, std::string_view name);

// The conversion failure of a column ("column <name> is not a date" and the
// like), as the readers of stored rows report it.
GraphError column_error(std::string text);

}  // namespace tavro::graph
