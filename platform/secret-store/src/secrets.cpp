// The store's entry points, the backend choice and the contact-data scheme.
#include "qev/secret_store/secrets.hpp"

#include <cstdlib>

namespace qev::secret_store {

using tavro::support::err;

// A variable that is set but empty is passed on as "" and refused as Misconfigured; only an unset
// one becomes nullopt.
Result<std::shared_ptr<Secrets>, SecretStoreError> Secrets::open(std::string_view app_identifier) {
  const char* raw = std::getenv("QEV_SECRET_STORE");
  return open(app_identifier, raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

Result<std::shared_ptr<Secrets>, SecretStoreError> Secrets::open(std::string_view app_identifier,
                                                                std::optional<std::string_view> env_value) {
  auto backend = choose_backend(env_value, app_identifier);
  if (!backend.ok()) return err(backend.error());
  return std::make_shared<Secrets>(std::move(backend).value());
}

Secrets::Secrets(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

Result<std::optional<SecretString>, SecretStoreError> Secrets::read_entry(std::string_view key) {
  return backend_->read_entry(key);
}

Result<void, SecretStoreError> Secrets::write_entry(std::string_view key, std::string_view value) {
  return backend_->write_entry(key, value);
}

// Collects the records without blocking an exclusive operation for the whole time. The generation
// is noted first and compared at the end: if it was 4 and begin_exclusive() has made it 5
// meanwhile, the result may mix old and new data and is dropped as ContactsBusy.
Result<ContactDataSnapshot, SecretStoreError> Secrets::snapshot() {
  if (busy_.load()) return err(SecretStoreError::ContactsBusy);
  ContactDataSnapshot out;
  out.generation = generation_.load();
  {
    std::lock_guard lock(contacts_lock_);
    // load_locked() is used because the contacts lock is already held here. Identity and contacts
    // are read under one lock so that they belong together.
    auto identity = ContactIdentityRecord(*this).load_locked();
    if (!identity.ok()) return err(identity.error());
    out.identity = std::move(identity).value();
    auto contacts = read_entry(kContactsKey);
    if (!contacts.ok()) return err(contacts.error());
    out.contacts = std::move(contacts).value();
  }
  auto turn = read_entry(kTurnCredentialKey);
  if (!turn.ok()) return err(turn.error());
  out.turn_credential = std::move(turn).value();
  if (busy_.load() || generation_.load() != out.generation)
    return err(SecretStoreError::ContactsBusy);
  return out;
}

// Waits for the contacts lock, then checks that the snapshot's generation is still current. The
// caller gets the lock itself, and as long as it is held no exclusive operation can begin.
Result<std::unique_lock<std::mutex>, SecretStoreError> Secrets::lock_for_update(
    std::uint64_t generation) {
  std::unique_lock lock(contacts_lock_);
  if (busy_.load() || generation_.load() != generation) return err(SecretStoreError::ContactsBusy);
  return lock;
}

// Does not wait: a contacts lock held elsewhere is reported as ContactsBusy. The mutex is released
// on return, so from then on the busy flag keeps others out. Raising the generation makes earlier
// snapshots useless for lock_for_update(), even after the operation has ended. A refused call
// leaves the generation as it was.
Result<ExclusiveGuard, SecretStoreError> Secrets::begin_exclusive() {
  std::unique_lock lock(contacts_lock_, std::try_to_lock);
  if (!lock.owns_lock() || busy_.load()) return err(SecretStoreError::ContactsBusy);
  busy_.store(true);
  generation_.fetch_add(1);
  return ExclusiveGuard(this);
}

}  // namespace qev::secret_store
