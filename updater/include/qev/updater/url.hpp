#pragma once
// Endpoints and package addresses are absolute URLs.
#include "tavro/support/url.hpp"

namespace qev::updater {

using tavro::support::parse_absolute_url;
using tavro::support::Url;

}  // namespace qev::updater
