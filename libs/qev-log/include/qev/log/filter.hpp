#pragma once
// The level filter of QEV_LOG: a comma list of directives, each a level name
// ("trace", "debug", "info", "warn", "error", "off") or "target=level". The
// directive with the longest target that is a prefix of the event's target
// decides; where none matches, the bare level does (default "info"). Any bad
// directive makes the whole text unusable, and the filter is then "info".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/log/log.hpp"

namespace qev::log {

class Filter {
 public:
  // Passes info, warn and error.
  static Filter info();
  // Passes everything.
  static Filter everything();
  // nullopt when any directive is bad.
  static std::optional<Filter> parse(std::string_view text);
  // From QEV_LOG: absent, empty, not UTF-8 or unusable give info().
  static Filter from_env();

  bool allows(std::string_view target, Level level) const noexcept;
  // Bit n set when some directive passes Level n.
  std::uint8_t level_mask() const noexcept;

 private:
  struct Directive {
    std::string target;
    std::uint8_t min_level;  // 5 = off
  };
  std::vector<Directive> directives_;  // longest target first
  std::uint8_t default_min_ = static_cast<std::uint8_t>(Level::Info);
};

}  // namespace qev::log
