#pragma once
// Small helpers of the section writers (private to the library).
#include <optional>
#include <span>
#include <string>

#include "qev/forms/snapshot_write.hpp"

namespace qev::forms::impl {

// An enumeration or a record by its writer, or null when absent.
template <class T>
JsonWriter& value_or_null(JsonWriter& w, const std::optional<T>& value) {
  return value ? write_json(w, *value) : w.null();
}

inline JsonWriter& i64_or_null(JsonWriter& w, const std::optional<std::int64_t>& value) {
  return value ? w.i64(*value) : w.null();
}

inline JsonWriter& text_list(JsonWriter& w, std::span<const std::string> texts) {
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  return w.end_array();
}

// An array of `items`, each by `write_item(w, item)`.
template <class T, class F>
JsonWriter& list(JsonWriter& w, std::span<const T> items, F&& write_item) {
  w.begin_array();
  for (const T& item : items) write_item(w, item);
  return w.end_array();
}

}  // namespace qev::forms::impl
