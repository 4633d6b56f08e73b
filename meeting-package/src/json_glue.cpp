#include "json_glue.hpp"

#include <limits>

#include "iso_date.hpp"

namespace qev::meeting_package::impl {

std::int64_t read_i64(Reader& r) {
  return r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

float read_f32(Reader& r) { return r.read_f32(); }

Instant read_iso_date(Reader& r) {
  std::string s = r.read_string();
  auto instant = parse_rfc3339(s);
  if (!instant) r.data("invalid ISO-8601 date: " + s);
  return *instant;
}

std::optional<Instant> read_optional_iso_date(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return read_iso_date(r);
}

}  // namespace qev::meeting_package::impl
