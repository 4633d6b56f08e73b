/*
 * Carries one answer back to a page and reads the arguments that came with its call. A Reply holds
 * its sink until the first answer takes it; when a Reply still holding one is destroyed or
 * assigned over, it sends an error instead. The argument readers look up a key, convert the value
 * strictly by its JSON kind, and wrap a refusal in a text naming the key and the command.
 */
#include "qev/app/commands/call.hpp"

#include <limits>

namespace qev::app::commands {

using tavro::support::err;

Reply::Reply(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::make_unique<Sink>(std::move(sink))) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call this object still owes is answered before its sink is replaced; without this, that
    // page would get no answer. The check above keeps a self-assignment from ending a live call.
    release();
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() { release(); }

void Reply::release() {
  // A Reply that was answered or moved from has a null sink and stays silent here.
  if (sink_) answer(err(no_answer(command_)));
}

void Reply::answer(Answer answer) {
  if (!sink_) return;
  // The member is emptied before the sink runs, so a second answer, even one made from inside the
  // sink, returns at the check above.
  auto sink = std::move(sink_);
  (*sink)(std::move(answer));
}

void Reply::ok(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into the replacement character, where the default dump
  // would throw and the value would be lost.
  ok_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
// The text goes out as given, so the caller must pass finished JSON.
void Reply::ok_text(std::string json_text) { answer(Answer(JsonText{std::move(json_text)})); }
void Reply::ok_bytes(std::string bytes) { answer(Answer(JsonText{std::move(bytes), true})); }
void Reply::fail(std::string text) { answer(err(std::move(text))); }

std::string no_answer(std::string_view name) {
  return "Command " + std::string(name) + " ended without an answer";
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  // For key "input" of "join": "invalid args `input` for command `join`: command join missing
  // required key input".
  return arg_error(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

namespace {

// Only numbers and booleans show their value; strings, arrays and objects are named by kind, which
// keeps their contents out of the error text.
std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

// Declared without a general body, so a type lacking its own specialization below does not build.
template <class T>
tavro::support::Result<T, std::string> convert(const nlohmann::json& v);

template <>
tavro::support::Result<std::string, std::string> convert(const nlohmann::json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}
template <>
tavro::support::Result<bool, std::string> convert(const nlohmann::json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
template <>
tavro::support::Result<std::uint64_t, std::string> convert(const nlohmann::json& v) {
  // The stored kind decides: JSON text without a minus sign parses as unsigned, so 7 passes here,
  // -1 is an invalid value, and 5.0 is an invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return err("invalid value: integer `" + v.dump() + "`, expected u64");
  return err(invalid_type(v, "u64"));
}
template <>
tavro::support::Result<std::uint32_t, std::string> convert(const nlohmann::json& v) {
  if (!v.is_number_integer()) return err(invalid_type(v, "u32"));
  // The sign is tested first, so a negative number is never read as a huge unsigned one.
  // 4294967295 passes, 5000000000 does not.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return err("invalid value: integer `" + v.dump() + "`, expected u32");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}
template <>
tavro::support::Result<std::int64_t, std::string> convert(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    // The limit is compared as unsigned, before the cast: 9223372036854775807 passes and one more
    // is refused.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return err("invalid value: integer `" + v.dump() + "`, expected i64");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return err(invalid_type(v, "i64"));
}
template <>
tavro::support::Result<nlohmann::json, std::string> convert(const nlohmann::json& v) {
  return v;
}

}  // namespace

template <class T>
tavro::support::Result<T, std::string> arg(const Call& call, std::string_view key) {
  // Arguments that are not an object, such as an array, give the end iterator, so any key reads as
  // missing.
  const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (it == call.args.end()) return err(missing_key_error(call.name, key));
  // A null under the key counts as present: a string argument then fails with "invalid type: null,
  // expected a string".
  auto value = convert<T>(*it);
  if (!value) return err(arg_error(call.name, key, value.error()));
  return std::move(value).value();
}

template <class T>
tavro::support::Result<std::optional<T>, std::string> opt_arg(const Call& call,
                                                               std::string_view key) {
  const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  // The end test must come first, as the end iterator may not be dereferenced. Only absence and
  // null give none; a value of the wrong type is still an error.
  if (it == call.args.end() || it->is_null()) return std::optional<T>{};
  auto value = convert<T>(*it);
  if (!value) return err(arg_error(call.name, key, value.error()));
  return std::optional<T>(std::move(value).value());
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A new argument type needs a convert specialization and a line in this list.
#define QEV_ARG_TYPE(T)                                                                     \
  template tavro::support::Result<T, std::string> arg<T>(const Call&, std::string_view); \
  template tavro::support::Result<std::optional<T>, std::string> opt_arg<T>(const Call&,  \
                                                                            std::string_view);
QEV_ARG_TYPE(std::string)
QEV_ARG_TYPE(bool)
QEV_ARG_TYPE(std::uint32_t)
QEV_ARG_TYPE(std::uint64_t)
QEV_ARG_TYPE(std::int64_t)
QEV_ARG_TYPE(nlohmann::json)
#undef QEV_ARG_TYPE

}  // namespace qev::app::commands
