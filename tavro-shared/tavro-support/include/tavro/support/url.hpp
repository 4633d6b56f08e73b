#pragma once
// The absolute-URL check of update endpoints, package addresses and opened
// links: a scheme (kept in lower case), and for the special schemes an
// authority with a host. `text` is the normalized form passed on.
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace tavro::support {

struct Url {
  std::string scheme;  // lower case
  std::string text;    // the address with its scheme in lower case
  bool operator==(const Url&) const = default;
};

Result<Url, std::string> parse_absolute_url(std::string_view text);

}  // namespace tavro::support
