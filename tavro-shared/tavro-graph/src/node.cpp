/*
 * Builds Node values and decodes them from result rows. make takes type and app from the urn so
 * they agree with it, and each with_ method returns a changed copy. from_row looks columns up by
 * name and chains these builders, keeping two kinds of failure apart: an error for a bad column
 * and an empty optional for a urn that does not parse.
 */
#include "tavro/graph/node.hpp"

#include "tavro/graph/timestamp.hpp"
#include "tavro/support/text.hpp"

namespace tavro::graph {
using support::err;

namespace {
// An empty optional means NULL; a number or blob is an error and is not converted. The type is
// read before the text because fetching text can convert the value and make a later type query
// unreliable.
GraphResult<std::optional<std::string>> text_column(const Statement& row, std::string_view name) {
  const auto column = row.column_index(name);
  if (!column) return err(column_error("no column named " + std::string(name)));
  const auto type = row.column_type(*column);
  if (type == ColumnType::Null) return std::optional<std::string>();
  auto value = row.column_text(*column).value_or(std::string());
  if (type != ColumnType::Text || !support::is_valid_utf8(value))
    return err(column_error("column " + std::string(name) + " is not text"));
  return std::optional<std::string>(std::move(value));
}
}  // namespace

Node Node::make(Urn urn, std::string title, Instant updated_at) {
  Node n{.urn = std::move(urn),
         .type = {},
         .app = SuiteApp::Qev,
         .title = std::move(title),
         .subtitle = std::nullopt,
         .timestamp = std::nullopt,
         .propsJSON = "{}",
         .searchText = {},
         .updatedAt = updated_at};
  // Read from n.urn, because the urn argument has already been moved from.
  n.type = n.urn.type;
  n.app = n.urn.app;
  n.searchText = n.title;
  return n;
}

Node Node::with_subtitle(std::optional<std::string> subtitle) const& {
  Node n = *this;
  n.subtitle = std::move(subtitle);
  return n;
}

Node Node::with_timestamp(std::optional<Instant> timestamp) const& {
  Node n = *this;
  n.timestamp = timestamp;
  return n;
}

Node Node::with_props(std::string props_json) const& {
  Node n = *this;
  n.propsJSON = std::move(props_json);
  return n;
}

Node Node::with_search_text(std::string search_text) const& {
  Node n = *this;
  // An empty search text falls back to the title, as in make.
  n.searchText = search_text.empty() ? n.title : std::move(search_text);
  return n;
}

GraphResult<std::optional<Node>> Node::from_row(const Statement& row) {
  auto urn_text = text_column(row, "urn");
  if (!urn_text) return err(std::move(urn_text).error());
  if (!*urn_text) return err(column_error("column urn is not text"));
  auto urn = Urn::parse(**urn_text);
  // No error here, so a caller reading many rows can skip this one and go on.
  if (!urn) return std::optional<Node>();

  auto title = text_column(row, "title");
  if (!title) return err(std::move(title).error());
  if (!*title) return err(column_error("column title is not text"));
  auto updated = read_timestamp_column(row, "updatedAt");
  if (!updated) return err(std::move(updated).error());
  Node node = make(std::move(*urn), std::move(**title), *updated);

  auto subtitle = text_column(row, "subtitle");
  if (!subtitle) return err(std::move(subtitle).error());
  // The column must exist, but a NULL or unreadable value only leaves the node without a
  // timestamp, whereas updatedAt above has to parse.
  const auto ts_column = row.column_index("timestamp");
  if (!ts_column) return err(column_error("no column named timestamp"));
  auto props = text_column(row, "propsJSON");
  if (!props) return err(std::move(props).error());
  auto search = text_column(row, "searchText");
  if (!search) return err(std::move(search).error());
  // NULL props become an empty object, and NULL search text becomes the title by way of
  // with_search_text.
  return std::optional<Node>(node.with_subtitle(std::move(*subtitle))
                                 .with_timestamp(parse_timestamp(stored_value(row, *ts_column)))
                                 .with_props(std::move(*props).value_or("{}"))
                                 .with_search_text(std::move(*search).value_or("")));
}

}  // namespace tavro::graph
