#include "qev/log/hermetic.hpp"

#include <string>

#include "tavro/support/text.hpp"

namespace qev::log {

bool hermetic_present(const char* value) {
  return value != nullptr;
}

bool hermetic_switched_on(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v(tavro::support::trim_white_space(*value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !v.empty() && v != "0" && v != "no" && v != "off" && v != "false";
}

}  // namespace qev::log
