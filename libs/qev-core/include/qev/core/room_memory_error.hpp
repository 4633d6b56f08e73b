#pragma once
// Errors of the room memory (the store of visits to rooms); only the kinds and
// their texts are shared here.
#include <cstdint>
#include <string_view>

namespace qev::core {

enum class RoomMemoryError : std::uint8_t {
  InvalidServer,
  InvalidDocument,
  UnsupportedVersion,
  LimitExceeded,
  InvalidVisit,
  StaleVisit,
  UnknownPeerFields,
};

// The English sentence, without a final full stop.
constexpr std::string_view text(RoomMemoryError e) {
  switch (e) {
    case RoomMemoryError::InvalidServer: return "invalid room-memory server scope";
    case RoomMemoryError::InvalidDocument: return "invalid room-memory document";
    case RoomMemoryError::UnsupportedVersion: return "unsupported room-memory version";
    case RoomMemoryError::LimitExceeded: return "room-memory limit exceeded";
    case RoomMemoryError::InvalidVisit: return "invalid room-memory visit";
    case RoomMemoryError::StaleVisit: return "room-memory visit predates the stored visit";
    case RoomMemoryError::UnknownPeerFields:
      return "room-memory participant fields cannot be safely replaced";
  }
  return "room-memory error";
}

// The kind's name for diagnostic output, e.g. "StaleVisit".
constexpr std::string_view name(RoomMemoryError e) {
  switch (e) {
    case RoomMemoryError::InvalidServer: return "InvalidServer";
    case RoomMemoryError::InvalidDocument: return "InvalidDocument";
    case RoomMemoryError::UnsupportedVersion: return "UnsupportedVersion";
    case RoomMemoryError::LimitExceeded: return "LimitExceeded";
    case RoomMemoryError::InvalidVisit: return "InvalidVisit";
    case RoomMemoryError::StaleVisit: return "StaleVisit";
    case RoomMemoryError::UnknownPeerFields: return "UnknownPeerFields";
  }
  return "RoomMemoryError";
}

}  // namespace qev::core
