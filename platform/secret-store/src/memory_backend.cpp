// The in-memory store of test runs (QEV_SECRET_STORE=memory).
#include <map>
#include <mutex>

#include "qev/secret_store/backend.hpp"

namespace qev::secret_store {
namespace {

using tavro::support::err;

// Follows the same contract as the libsecret store, but the records live and die with the object.
// One mutex covers both operations, so threads can share it.
class MemoryBackend final : public Backend {
 public:
  Result<std::optional<SecretString>, SecretStoreError> read_entry(std::string_view key) override {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::optional<SecretString>();
    // Hands out a copy, because the entry may be replaced or erased as soon as the lock is
    // released.
    return std::optional<SecretString>(SecretString(std::string(it->second.view())));
  }

  Result<void, SecretStoreError> write_entry(std::string_view key,
                                             std::string_view value) override {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (value.empty()) {
      if (it != entries_.end()) entries_.erase(it);  // SecretString wipes itself
      return {};
    }
    // An existing entry is assigned to, since emplace would leave the old value in place.
    if (it != entries_.end())
      it->second = SecretString(std::string(value));
    else
      entries_.emplace(std::string(key), SecretString(std::string(value)));
    return {};
  }

 private:
  std::mutex mutex_;
  // The transparent comparison lets find() take a string_view without building a std::string.
  std::map<std::string, SecretString, std::less<>> entries_;
};

}  // namespace

std::unique_ptr<Backend> make_memory_backend() {
  return std::make_unique<MemoryBackend>();
}

// Unset selects the keyring: "app.qev.desktop" becomes the service "app.qev.desktop.secrets". A
// set value must be exactly "memory"; a misspelt one is an error, so a test run does not fall
// through to the real keyring.
Result<std::unique_ptr<Backend>, SecretStoreError> choose_backend(
    std::optional<std::string_view> env_value, std::string_view app_identifier) {
  if (!env_value) return make_libsecret_backend(std::string(app_identifier) + ".secrets");
  if (*env_value == "memory") return make_memory_backend();
  return err(SecretStoreError::Misconfigured);
}

}  // namespace qev::secret_store
