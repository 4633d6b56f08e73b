#include "qev/proto/error.hpp"

#include "tavro/support/enum_names.hpp"

namespace qev::proto {

namespace {
constexpr tavro::support::EnumNames<JsonErrorClass, 4> kClassNames{{"Syntax", "Data", "Eof", "Io"}};
constexpr tavro::support::EnumNames<ProtocolErrorKind, 12> kErrorKindNames{{
    "Empty",       "TooLarge",     "MalformedJson", "TooDeep",      "NotObject",    "NoTag",
    "WrongDirection", "MissingField", "InvalidField", "Unsendable", "PacketLength", "StrokePoints"}};
}  // namespace

std::string_view text(JsonErrorClass c) { return kClassNames.text(c, "Io"); }

std::optional<JsonErrorClass> parse_json_error_class(std::string_view t) { return kClassNames.parse(t); }

std::string_view text(ProtocolErrorKind k) { return kErrorKindNames.text(k, "Empty"); }

bool operator==(const ProtocolError& a, const ProtocolError& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ProtocolErrorKind::Empty:
    case ProtocolErrorKind::NotObject:
    case ProtocolErrorKind::NoTag:
      return true;
    case ProtocolErrorKind::TooLarge:
      return a.size == b.size && a.limit == b.limit;
    case ProtocolErrorKind::MalformedJson:
      return a.json_class == b.json_class;
    case ProtocolErrorKind::TooDeep:
      return a.limit == b.limit;
    case ProtocolErrorKind::WrongDirection:
    case ProtocolErrorKind::MissingField:
    case ProtocolErrorKind::InvalidField:
    case ProtocolErrorKind::Unsendable:
      return a.name == b.name;
    case ProtocolErrorKind::PacketLength:
      return a.size == b.size && a.packet_type == b.packet_type;
    case ProtocolErrorKind::StrokePoints:
      return a.size == b.size;
  }
  return false;
}

std::string text(const ProtocolError& e) {
  switch (e.kind) {
    case ProtocolErrorKind::Empty:
      return "frame is empty";
    case ProtocolErrorKind::TooLarge:
      return fmt::format("frame of {} bytes exceeds the limit of {} bytes", e.size, e.limit);
    case ProtocolErrorKind::MalformedJson:
      return fmt::format("malformed JSON frame ({})", text(e.json_class));
    case ProtocolErrorKind::TooDeep:
      return fmt::format("JSON frame nests deeper than {} levels", e.limit);
    case ProtocolErrorKind::NotObject:
      return "frame is not a JSON object";
    case ProtocolErrorKind::NoTag:
      return "frame has no message tag";
    case ProtocolErrorKind::WrongDirection:
      return fmt::format("message type `{}` is not allowed in this direction", e.name);
    case ProtocolErrorKind::MissingField:
      return fmt::format("field `{}` is missing", e.name);
    case ProtocolErrorKind::InvalidField:
      return fmt::format("field `{}` has an invalid value", e.name);
    case ProtocolErrorKind::Unsendable:
      return fmt::format("value of field `{}` cannot be sent", e.name);
    case ProtocolErrorKind::PacketLength:
      return fmt::format("packet of {} bytes has the wrong length for type 0x{:02x}", e.size,
                         e.packet_type);
    case ProtocolErrorKind::StrokePoints:
      return fmt::format("stroke packet carries {} points, allowed are 1 to 32", e.size);
  }
  return "frame is empty";
}

}  // namespace qev::proto
