#pragma once
// The absolute-URL check of endpoints and package addresses: a scheme (kept in
// lower case), and for the special schemes an authority with a host.
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::updater {

struct Url {
  std::string scheme;  // lower case
  std::string text;    // the address with its scheme in lower case
  bool operator==(const Url&) const = default;
};

tavro::support::Result<Url, std::string> parse_absolute_url(std::string_view text);

}  // namespace qev::updater
