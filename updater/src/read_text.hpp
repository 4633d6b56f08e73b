#pragma once
// A JSON string field of the configuration or a manifest; anything else is a
// type error of the strict reader.
#include <string>

#include "tavro/support/json_reader.hpp"

namespace qev::updater::impl {

inline std::string read_text(tavro::support::PullReader& r) {
  if (r.peek() != '"') r.invalid_type("a string");
  return r.read_string();
}

}  // namespace qev::updater::impl
