#pragma once
// The errors of the secret store, with the texts the windows are shown.
#include <cstdint>
#include <string_view>

namespace qev::secret_store {

enum class SecretStoreError : std::uint8_t {
  Misconfigured = 0,
  AccessFailed = 1,
  TurnCredentialTooLong = 2,
  PersonalRoomInvalid = 3,
  ContactsInvalid = 4,
  ContactIdentityInvalid = 5,
  ContactsBusy = 6,
  ContactGone = 7,
  DoorAlreadyContact = 8,
  OwnDoor = 9,
  TooManyContacts = 10,
};
std::string_view text(SecretStoreError e);

}  // namespace qev::secret_store
