#pragma once
// Readers of the command argument forms. Each reads one argument value, a
// JSON value the page sent, and refuses it with the JSON reader's message:
// enumerations as a name or {"name": null}; records as an object (members in
// any order, unknown ones skipped, a repeated one refused) or as an array of
// their values in declaration order; unsigned integers only as whole numbers
// in range. CommandArgs wraps the reader's message into the shell's texts.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qev/forms/arg_enums.hpp"
#include "qev/forms/arg_records.hpp"
#include "tavro/support/result.hpp"

namespace qev::forms {

template <class T>
using ReadResult = tavro::support::Result<T, std::string>;

// One whole argument value of type T: a FormEnum, Size, PillRect, NormPoint,
// FrameRole, AppIdentity, ControlInput, or a list of PillRect or NormPoint
// (refused at the first element that is).
template <class T>
ReadResult<T> read_form(std::string_view json);

// The argument object of one command call, as the page sent it.
class CommandArgs {
 public:
  // The members of `json`; a text that is not a JSON object holds no member
  // (every required argument is then missing), malformed text refuses every
  // argument with the reader's message.
  static CommandArgs parse(std::string_view command, std::string_view json);
  // A call that carried raw bytes instead of an argument object.
  static CommandArgs raw_payload(std::string_view command);

  // A missing key is refused with the shell's missing-key text.
  template <class T>
  ReadResult<T> required(std::string_view key) const {
    auto value = member(key);
    if (!value) return tavro::support::err(std::move(value).error());
    if (!value->has_value()) return tavro::support::err(missing(key));
    return wrap(key, read_form<T>(**value));
  }

  // A missing key and null read as none.
  template <class T>
  ReadResult<std::optional<T>> optional(std::string_view key) const {
    auto value = member(key);
    if (!value) return tavro::support::err(std::move(value).error());
    if (!value->has_value() || **value == "null") return std::optional<T>{};
    auto read = read_form<T>(**value);
    if (!read) return tavro::support::err(invalid(key, read.error()));
    return std::optional<T>(std::move(read).value());
  }

  const std::string& command() const { return command_; }

 private:
  // The member's value text, none when missing, or the refusal of the call.
  ReadResult<std::optional<std::string>> member(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view message) const;
  template <class T>
  ReadResult<T> wrap(std::string_view key, ReadResult<T> read) const {
    if (!read) return tavro::support::err(invalid(key, read.error()));
    return read;
  }

  std::string command_;
  bool raw_ = false;
  std::optional<std::string> malformed_;  // the reader's message for the whole text
  std::map<std::string, std::string, std::less<>> members_;  // key -> value text (compact)
  std::set<std::string, std::less<>> repeated_;
};

}  // namespace qev::forms
