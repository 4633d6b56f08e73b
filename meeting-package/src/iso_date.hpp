#pragma once
#include <optional>
#include <string_view>

#include "qev/meeting_package/records.hpp"

namespace qev::meeting_package::impl {

// An RFC 3339 date-time whose offset is required ("Z", "z" or +hh:mm / -hh:mm);
// White_Space around it is ignored. Fractions finer than a microsecond are cut.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace qev::meeting_package::impl
