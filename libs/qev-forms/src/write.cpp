#include "qev/forms/write.hpp"

namespace qev::forms {

std::string_view text(WriteError e) {
  switch (e) {
    case WriteError::InvalidText:
      return "the value holds text that is not valid UTF-8";
  }
  return "the value cannot be written";
}

WriteResult<std::string> finish(JsonWriter& w) {
  if (w.failed()) return tavro::support::err(WriteError::InvalidText);
  return w.take();
}

JsonWriter& text_or_null(JsonWriter& w, const std::optional<std::string>& text) {
  return text ? w.string(*text) : w.null();
}

JsonWriter& u64_or_null(JsonWriter& w, const std::optional<std::uint64_t>& value) {
  return value ? w.u64(*value) : w.null();
}

JsonWriter& write_json(JsonWriter& w, const NormPoint& p) {
  w.begin_object();
  w.key("x").number_or_null(p.x);
  w.key("y").number_or_null(p.y);
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const Size& s) {
  w.begin_object();
  w.key("width").u64(s.width);
  w.key("height").u64(s.height);
  return w.end_object();
}

}  // namespace qev::forms
