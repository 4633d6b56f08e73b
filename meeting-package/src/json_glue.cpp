#include "json_glue.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "iso_date.hpp"

namespace qev::meeting_package::impl {

std::int64_t read_i64(Reader& r) {
  int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) r.invalid_type("i64");
  nlohmann::json v = r.read_value();
  if (v.is_number_float())
    r.data(fmt::format("invalid type: floating point `{}`, expected i64", v.get<double>()));
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      r.data(fmt::format("invalid value: integer `{}`, expected i64", u));
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

float read_f32(Reader& r) {
  double d = r.read_f64();
  // Out of the float range a plain conversion is undefined; the value is infinite.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
  return static_cast<float>(d);
}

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
