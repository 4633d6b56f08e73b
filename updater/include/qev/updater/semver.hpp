#pragma once
// Semantic versions (SemVer 2.0.0): parsing, text form and precedence, with
// build metadata as the last tie-break so that two different versions never
// compare equal.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // dot-separated identifiers, empty when none

  bool operator==(const Version&) const = default;
};

// Strict: no white space, no "v" prefix; the message names what is wrong.
tavro::support::Result<Version, std::string> parse_version(std::string_view text);
// Removes every leading lower-case "v" first.
tavro::support::Result<Version, std::string> parse_version_lenient(std::string_view text);
std::string to_text(const Version& v);
std::string_view strip_leading_v(std::string_view text);
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace qev::updater
