#pragma once
// Where secret records live: the desktop's Secret Service (through libsecret)
// or, for tests, a map in memory. A record is a key and a non-empty text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qev/crypto/secret.hpp"
#include "qev/secret_store/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::secret_store {

using qev::crypto::SecretString;
using tavro::support::Result;

class Backend {
 public:
  virtual ~Backend() = default;
  // The record's text, nothing when there is none, or AccessFailed.
  virtual Result<std::optional<SecretString>, SecretStoreError> read_entry(
      std::string_view key) = 0;
  // Stores a non-empty value; an empty value deletes the record (a missing one
  // counts as deleted). A failure leaves an existing record as it was.
  virtual Result<void, SecretStoreError> write_entry(std::string_view key,
                                                     std::string_view value) = 0;
};

// Empty at start, lost at exit; every replaced or removed text is wiped.
std::unique_ptr<Backend> make_memory_backend();
// One item of the default collection per record, told apart by the attributes
// "service" and "account" (the record key).
std::unique_ptr<Backend> make_libsecret_backend(std::string service);

// The choice made from QEV_SECRET_STORE: unset is the Secret Service with the
// service "<identifier>.secrets"; exactly "memory" the memory store; any other
// value (the empty one too) is Misconfigured.
Result<std::unique_ptr<Backend>, SecretStoreError> choose_backend(
    std::optional<std::string_view> env_value, std::string_view app_identifier);

}  // namespace qev::secret_store
