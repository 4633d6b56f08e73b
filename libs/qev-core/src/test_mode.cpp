/*
 * Tells whether the switch in the environment variable kNoRealDevices is on; an unset variable is
 * passed as nullopt.
 */
#include "qev/core/test_mode.hpp"

#include <cstdlib>

#include "tavro/support/text.hpp"

namespace qev::core {

bool no_real_devices(std::optional<std::string_view> value) {
  return tavro::support::switch_is_on(value);
}

bool no_real_devices() {
  const char* v = std::getenv(kNoRealDevices);
  return no_real_devices(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace qev::core
