#pragma once
// URL pieces through libcurl's own URL parser, so that the client checks the
// very address libcurl will use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::http::impl {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals without brackets; numeric IPv4 forms as a.b.c.d
  bool host_is_ipv6 = false;
  unsigned port = 0;  // the scheme's default when none is given
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// The numeric IPv4 forms the system resolver and libcurl accept as an address
// ("0x7f.1", "0177.0.0.1", "2130706433"): one to four parts, each decimal,
// octal (leading 0) or hexadecimal (0x), the last filling the remaining bytes.
std::optional<std::uint32_t> numeric_ipv4(std::string_view host);

tavro::support::Result<UrlParts, std::string> split_url(std::string_view url);
// `reference` (absolute or relative) against `base`.
tavro::support::Result<std::string, std::string> resolve_reference(std::string_view base,
                                                                   std::string_view reference);

}  // namespace qev::http::impl
