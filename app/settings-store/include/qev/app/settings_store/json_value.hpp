#pragma once
// JSON values the store compares: the local state as a value, the containment
// test, and the expansion of dotted keys in a settings patch.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qev/core/local_state.hpp"

namespace qev::app::settings_store {

// The local state as a value: version, pill.placement (monitor null when none),
// door, then the extra members except secret-looking names. nlohmann::json
// keeps members sorted by name, so member order never matters.
nlohmann::json local_state_value(const core::LocalState& state);

// True when everything in `a` is in `b`: same types, equal scalars (numbers of
// the same kind), arrays of the same length element by element, and every
// member of an object `a` contained in the member of the same name in `b`.
bool json_contained_in(const nlohmann::json& a, const nlohmann::json& b);

// Turns members named with dots ("share.quality": "motion") into nested
// objects, at every level; an empty name part or a name that is both a value
// and a section gives the offending key as the error.
struct ExpandError {
  std::string key;
};
nlohmann::json expand_dotted_keys(const nlohmann::json& patch, std::optional<ExpandError>& error);

}  // namespace qev::app::settings_store
