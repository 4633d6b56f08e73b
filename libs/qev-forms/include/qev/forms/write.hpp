#pragma once
// What the page-bound writers have in common: compact JSON in one pass, keys
// in declaration order, every key present (an absent value is null), NaN and
// infinite numbers as null, enumerations as their names.
//
// The forms library holds the JSON forms of the application's records: command argument readers
// (with the shell's texts for refused arguments), stroke quantisation, the snapshot's section
// records with their one-pass writers, the recording and chat records (compact and indented), the
// call audio and transcript manifests and the chat export (each also read from text or a value; the
// audio manifest's own records refuse unknown keys, the others skip them), event payloads and
// replies to the windows, the curtain patch, contact entries, diagnostics values, the feedback
// report body, call node properties, transfer state names and debug forms of the error
// enumerations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qev/forms/arg_enums.hpp"
#include "qev/forms/arg_records.hpp"
#include "tavro/support/json_writer.hpp"
#include "tavro/support/result.hpp"

namespace qev::forms {

using tavro::support::JsonWriter;

// The one way a writer fails: a text that is not UTF-8. No partial text escapes.
enum class WriteError : std::uint8_t { InvalidText };
std::string_view text(WriteError e);

template <class T>
using WriteResult = tavro::support::Result<T, WriteError>;

// The writer's text, or its error.
WriteResult<std::string> finish(JsonWriter& w);

// A text, or null when absent.
JsonWriter& text_or_null(JsonWriter& w, const std::optional<std::string>& text);
// A whole number, or null when absent.
JsonWriter& u64_or_null(JsonWriter& w, const std::optional<std::uint64_t>& value);

template <FormEnum E>
JsonWriter& write_json(JsonWriter& w, E value) {
  return w.string(name_of(value));
}
// The value's name as a JSON string, with nothing around it.
template <FormEnum E>
std::string name_json(E value) {
  JsonWriter w(32);
  write_json(w, value);
  return w.take();
}
// {"x":..,"y":..} as 32-bit numbers.
JsonWriter& write_json(JsonWriter& w, const NormPoint& p);
// {"width":..,"height":..}
JsonWriter& write_json(JsonWriter& w, const Size& s);

}  // namespace qev::forms
