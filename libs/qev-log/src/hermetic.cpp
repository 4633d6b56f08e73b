/*
 * Tells a value that is merely present, even an empty one, from one that is switched on.
 */
#include "qev/log/hermetic.hpp"

#include <string>

#include "tavro/support/text.hpp"

namespace qev::log {

bool hermetic_present(const char* value) {
  return value != nullptr;
}

bool hermetic_switched_on(std::optional<std::string_view> value) {
  return tavro::support::switch_is_on(value);
}

}  // namespace qev::log
