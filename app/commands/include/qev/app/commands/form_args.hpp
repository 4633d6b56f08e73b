#pragma once
// The one reader of the typed arguments of the pages' commands: enumerations
// as a name or {"name": null}, records as an object or as the array of their
// values, with the shell's "invalid args" texts.
#include <optional>
#include <string_view>

#include "qev/app/commands/call.hpp"
#include "qev/forms/arg_read.hpp"

namespace qev::app::commands {

template <class T>
tavro::support::Result<T, std::string> form_arg(const Call& call, std::string_view key) {
  return forms::CommandArgs::parse(call.name, call.args.dump()).required<T>(key);
}

// Absent or null reads as none.
template <class T>
tavro::support::Result<std::optional<T>, std::string> opt_form_arg(const Call& call,
                                                                   std::string_view key) {
  return forms::CommandArgs::parse(call.name, call.args.dump()).optional<T>(key);
}

}  // namespace qev::app::commands
