#pragma once
// The one error of the wire formats: frame decoders, envelope validation,
// control-message and remote-input codecs, annotation packets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavro/support/encoding.hpp"
#include "tavro/support/json_error.hpp"
#include "tavro/support/result.hpp"

namespace qev::proto {

using tavro::support::Bytes;
using tavro::support::Result;

using tavro::support::JsonErrorClass;
using tavro::support::JsonReadError;

// "Syntax", "Data", "Eof", "Io".
std::string_view text(JsonErrorClass c);
std::optional<JsonErrorClass> parse_json_error_class(std::string_view text);

enum class ProtocolErrorKind : std::uint8_t {
  Empty = 0,
  TooLarge = 1,
  MalformedJson = 2,
  TooDeep = 3,
  NotObject = 4,
  NoTag = 5,
  WrongDirection = 6,
  MissingField = 7,
  InvalidField = 8,
  Unsendable = 9,
  PacketLength = 10,
  StrokePoints = 11,
};

// The variant's name, e.g. "TooLarge".
std::string_view text(ProtocolErrorKind k);

struct ProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::Empty;
  // TooLarge: size and limit; TooDeep: limit; PacketLength: size (length);
  // StrokePoints: size (point count).
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  JsonErrorClass json_class = JsonErrorClass::Syntax;
  // WrongDirection: message type; the field kinds: field name. Always static text.
  std::string_view name{};
  std::uint8_t packet_type = 0;

  static ProtocolError empty() { return {}; }
  static ProtocolError too_large(std::uint64_t size, std::uint64_t limit) {
    return {ProtocolErrorKind::TooLarge, size, limit, {}, {}, 0};
  }
  static ProtocolError malformed_json(JsonErrorClass c) {
    return {ProtocolErrorKind::MalformedJson, 0, 0, c, {}, 0};
  }
  static ProtocolError too_deep(std::uint64_t limit) {
    return {ProtocolErrorKind::TooDeep, 0, limit, {}, {}, 0};
  }
  static ProtocolError not_object() { return {ProtocolErrorKind::NotObject, 0, 0, {}, {}, 0}; }
  static ProtocolError no_tag() { return {ProtocolErrorKind::NoTag, 0, 0, {}, {}, 0}; }
  static ProtocolError wrong_direction(std::string_view type) {
    return {ProtocolErrorKind::WrongDirection, 0, 0, {}, type, 0};
  }
  static ProtocolError missing_field(std::string_view field) {
    return {ProtocolErrorKind::MissingField, 0, 0, {}, field, 0};
  }
  static ProtocolError invalid_field(std::string_view field) {
    return {ProtocolErrorKind::InvalidField, 0, 0, {}, field, 0};
  }
  static ProtocolError unsendable(std::string_view field) {
    return {ProtocolErrorKind::Unsendable, 0, 0, {}, field, 0};
  }
  static ProtocolError packet_length(std::uint64_t length, std::uint8_t type) {
    return {ProtocolErrorKind::PacketLength, length, 0, {}, {}, type};
  }
  static ProtocolError stroke_points(std::uint64_t count) {
    return {ProtocolErrorKind::StrokePoints, count, 0, {}, {}, 0};
  }

  friend bool operator==(const ProtocolError& a, const ProtocolError& b);
};

// The English line of the error, e.g. "frame of 262145 bytes exceeds the limit of 262144 bytes".
std::string text(const ProtocolError& e);

}  // namespace qev::proto

template <>
struct fmt::formatter<qev::proto::ProtocolError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::proto::ProtocolError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::proto::text(e), ctx);
  }
};

template <>
struct fmt::formatter<qev::proto::JsonErrorClass> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qev::proto::JsonErrorClass c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::proto::text(c), ctx);
  }
};
