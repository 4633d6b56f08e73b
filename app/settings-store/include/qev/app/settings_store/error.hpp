#pragma once
// The settings store's error; its text is the reply of every command that saves.
#include <cstdint>
#include <string>
#include <string_view>

namespace qev::app::settings_store {

enum class StoreErrorKind : std::uint8_t {
  FolderNotAbsolute,
  Io,
  NotRegularOrTooLarge,
  Unsupported,
  ChangedOutside,
  NotConfirmed,
  Invalid,
  RoomMemory,
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  std::string detail;  // the system error (Io), the message (Invalid), the room-memory text

  // The German text shown to the user.
  std::string text() const;
  bool operator==(const StoreError&) const = default;
};

inline StoreError store_error(StoreErrorKind kind, std::string detail = {}) {
  return StoreError{kind, std::move(detail)};
}

}  // namespace qev::app::settings_store
