#pragma once
// The candidate checks of the ICE policy as the negotiation rules use them.
#include <string_view>

#include "qev/core/ice_policy.hpp"

namespace qev::session::impl {

inline bool candidate_has_ufrag(std::string_view line) {
  return qev::core::candidate_ufrag(line).has_value();
}

inline bool candidate_matches(std::string_view line, std::string_view description) {
  return qev::core::candidate_matches_description(line, description);
}

}  // namespace qev::session::impl
