#pragma once
// The one place that ties the manifest readers to a JSON reader: today the
// strict pull reader of the wire formats. Everything else in this library
// uses only the names below, so the reader can be swapped in this file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_pull.hpp"
#include "qev/meeting_package/manifest.hpp"

namespace qev::meeting_package::impl {

using Reader = qev::proto::impl::PullReader;
using RecordShape = qev::proto::impl::RecordShape;

// A JSON integer in the signed 64-bit range; fraction or exponent refused.
std::int64_t read_i64(Reader& r);
// Any JSON number as the nearest float; beyond the float range it is infinite.
float read_f32(Reader& r);
// An RFC 3339 date-time with its offset, as an instant in UTC.
Instant read_iso_date(Reader& r);
// As read_iso_date; null gives no date.
std::optional<Instant> read_optional_iso_date(Reader& r);

// Runs `body` over the whole of `text`: one value, white space around it.
template <class T, class Body>
tavro::support::Result<T, DecodeError> decode_whole(std::string_view text, Body&& body) {
  auto result = qev::proto::impl::run_reader<T>(text, std::forward<Body>(body));
  if (result) return std::move(result).value();
  const auto& e = result.error();
  return tavro::support::err(DecodeError{e.message, e.line, e.column});
}

}  // namespace qev::meeting_package::impl
