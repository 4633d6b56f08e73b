#pragma once
// The application's secret records (the personal room, the TURN credential,
// the contact identity, the contact list) over one backend, with the locks
// that serialise room creation and the optimistic scheme of the contact data:
// a snapshot is good for an update only while no exclusive operation started
// after it.
//
// The backend is the Secret Service through libsecret, or memory with `QEV_SECRET_STORE=memory`;
// the contact identity is read into zeroing buffers. The tests run gnome-keyring on a private
// session bus.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "qev/core/invite.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/secret_store/backend.hpp"

namespace qev::secret_store {

inline constexpr std::string_view kPersonalRoomKey = "personal-room-v1";
inline constexpr std::string_view kTurnCredentialKey = "turn-credential";
inline constexpr std::string_view kContactIdentityKey = "contact-identity-v1";
inline constexpr std::string_view kContactsKey = "contacts-v1";

using SharedIdentity = std::shared_ptr<const crypto::IdentityKey>;

// What one snapshot of the contact data read. The contact list is handed on
// as its stored text; the contacts module parses it.
struct ContactDataSnapshot {
  std::optional<SharedIdentity> identity;
  std::optional<SecretString> contacts;
  std::optional<SecretString> turn_credential;
  std::uint64_t generation = 0;
};

class ExclusiveGuard;

class Secrets {
 public:
  // The backend from QEV_SECRET_STORE (see choose_backend).
  static Result<std::shared_ptr<Secrets>, SecretStoreError> open(std::string_view app_identifier);
  // The same with the variable's value given (an app with its own environment).
  static Result<std::shared_ptr<Secrets>, SecretStoreError> open(std::string_view app_identifier,
                                                                std::optional<std::string_view> env_value);
  explicit Secrets(std::unique_ptr<Backend> backend);

  Result<std::optional<SecretString>, SecretStoreError> read_entry(std::string_view key);
  Result<void, SecretStoreError> write_entry(std::string_view key, std::string_view value);

  // Fails with ContactsBusy while an exclusive operation runs or when one
  // started while it read.
  Result<ContactDataSnapshot, SecretStoreError> snapshot();
  // The contacts lock, only while no exclusive operation started since `generation`.
  Result<std::unique_lock<std::mutex>, SecretStoreError> lock_for_update(std::uint64_t generation);
  // Marks the store busy until the guard ends; ContactsBusy when the contacts
  // lock is held or another exclusive operation runs.
  Result<ExclusiveGuard, SecretStoreError> begin_exclusive();

  std::mutex& room_lock() { return room_lock_; }
  std::mutex& contacts_lock() { return contacts_lock_; }
  std::uint64_t generation() const { return generation_.load(); }
  bool busy() const { return busy_.load(); }

 private:
  friend class ExclusiveGuard;
  std::unique_ptr<Backend> backend_;
  std::mutex room_lock_;
  std::mutex contacts_lock_;
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> generation_{0};
};

class ExclusiveGuard {
 public:
  ExclusiveGuard(ExclusiveGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() {
    if (owner_) owner_->busy_.store(false);
  }

 private:
  friend class Secrets;
  explicit ExclusiveGuard(Secrets* owner) : owner_(owner) {}
  Secrets* owner_;
};

// The room code of the user's own door ("personal-room-v1").
class PersonalRoomRecord {
 public:
  explicit PersonalRoomRecord(Secrets& secrets) : secrets_(secrets) {}
  // PersonalRoomInvalid for a stored text that is no invite code (kept as it is).
  Result<std::optional<core::InviteCode>, SecretStoreError> load();
  // Creates, stores and reads back a new code on first use, under the room lock.
  Result<core::InviteCode, SecretStoreError> get_or_create();

 private:
  Secrets& secrets_;
};

// The stored contact identity: version 1, the switch and the 32-byte seed as
// 44 characters of padded standard base64.
struct StoredIdentity {
  std::uint32_t version = 1;
  bool enabled = false;
  SecretString seed;
};

class ContactIdentityRecord {
 public:
  static constexpr std::size_t kMaxText = 1024;

  explicit ContactIdentityRecord(Secrets& secrets) : secrets_(secrets) {}
  // Nothing when there is no record; ContactIdentityInvalid for one that does
  // not read as a version-1 record with a seed that decodes.
  Result<std::optional<StoredIdentity>, SecretStoreError> read();
  static Result<crypto::IdentityKey, SecretStoreError> identity(const StoredIdentity& stored);
  // The key when the record exists and is switched on (under the contacts lock).
  Result<std::optional<SharedIdentity>, SecretStoreError> load();
  // The same without taking the contacts lock, for callers that hold it.
  Result<std::optional<SharedIdentity>, SecretStoreError> load_locked();
  // Switches the identity on or off; the first switch-on creates the seed.
  Result<void, SecretStoreError> set_enabled(bool enabled);
  // True only when the stored identity's public text is `identity_text`.
  bool matches(std::string_view identity_text);

  // The stored form: {"version":1,"enabled":...,"seed":"..."}; the reader also
  // takes the three values as an array in that order.
  static SecretString serialize(const StoredIdentity& stored);
  static Result<StoredIdentity, SecretStoreError> parse(std::string_view text);

 private:
  Secrets& secrets_;
};

}  // namespace qev::secret_store
