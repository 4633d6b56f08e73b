// The argument object of a command call and the shell's texts for refused arguments.
#include <fmt/format.h>

#include "qev/forms/arg_read.hpp"
#include "tavro/support/json_reader.hpp"

namespace qev::forms {

// Reads the object once and keeps each member as raw JSON text, to be parsed later by type. A
// failure is not returned but stored, and it surfaces when a member is asked for.
CommandArgs CommandArgs::parse(std::string_view command, std::string_view json) {
  CommandArgs args;
  args.command_ = command;
  auto read = tavro::support::run_reader<bool>(json, [&](tavro::support::PullReader& r) {
    if (r.peek() != '{') {
      r.skip_value();  // not an object: no members
      return true;
    }
    r.read_map([&](std::string key) {
      std::string value(r.raw_value());
      // emplace keeps the first value and reports a repeat. The key is copied in, so it can still
      // be moved afterwards.
      if (!args.members_.emplace(key, std::move(value)).second)
        args.repeated_.insert(std::move(key));
    });
    return true;
  });
  if (!read) {
    // Members read before the error are dropped, so no half-read call is served.
    args.members_.clear();
    args.repeated_.clear();
    args.malformed_ = std::move(read).error().message;
  }
  return args;
}

CommandArgs CommandArgs::raw_payload(std::string_view command) {
  CommandArgs args;
  args.command_ = command;
  args.raw_ = true;
  return args;
}

// Whole-call refusals come before those of a single key. A duplicate refuses its own key alone,
// and an absent key is a success with an empty optional, leaving it to the caller whether
// missing() applies.
ReadResult<std::optional<std::string>> CommandArgs::member(std::string_view key) const {
  if (raw_)
    return tavro::support::err(invalid(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  if (malformed_) return tavro::support::err(invalid(key, *malformed_));
  if (repeated_.contains(key))
    return tavro::support::err(invalid(key, fmt::format("duplicate field `{}`", key)));
  auto it = members_.find(key);
  if (it == members_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::string CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string CommandArgs::invalid(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

}  // namespace qev::forms
