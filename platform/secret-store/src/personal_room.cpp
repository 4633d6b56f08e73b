// The room code of the user's own door.
#include "qev/secret_store/secrets.hpp"

namespace qev::secret_store {

using tavro::support::err;

// A missing record is an empty optional, but one that does not parse is an error. That difference
// keeps get_or_create() from replacing an unreadable record.
Result<std::optional<core::InviteCode>, SecretStoreError> PersonalRoomRecord::load() {
  auto stored = secrets_.read_entry(kPersonalRoomKey);
  if (!stored.ok()) return err(stored.error());
  if (!stored.value()) return std::optional<core::InviteCode>();
  auto code = core::InviteCode::parse(stored.value()->view());
  if (!code.ok()) return err(SecretStoreError::PersonalRoomInvalid);
  return std::optional<core::InviteCode>(std::move(code).value());
}

// Returns the stored code, or makes one if there is none. load() does not take the room lock
// itself, so it can be called while the lock is held here.
Result<core::InviteCode, SecretStoreError> PersonalRoomRecord::get_or_create() {
  std::lock_guard lock(secrets_.room_lock());  // two first uses must not make two codes
  auto existing = load();
  if (!existing.ok()) return err(existing.error());
  if (existing.value()) return std::move(*existing.value());
  auto fresh = core::InviteCode::generate();
  if (!fresh.ok()) return err(SecretStoreError::AccessFailed);
  if (auto written = secrets_.write_entry(kPersonalRoomKey, fresh.value().view()); !written.ok())
    return err(written.error());
  // The new code is handed out only once the store gives the same one back.
  auto back = load();
  if (!back.ok() || !back.value() || *back.value() != fresh.value())
    return err(SecretStoreError::AccessFailed);
  return std::move(fresh).value();
}

}  // namespace qev::secret_store
