#pragma once
// URL pieces through libcurl's own URL parser, so that the client checks the
// very address libcurl will use.
#include <optional>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::http::impl {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals without brackets
  bool host_is_ipv6 = false;
  unsigned port = 0;   // the scheme's default when none is given
  std::optional<std::string> user;
  std::optional<std::string> password;
};

tavro::support::Result<UrlParts, std::string> split_url(std::string_view url);
// `reference` (absolute or relative) against `base`.
tavro::support::Result<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace qev::http::impl
