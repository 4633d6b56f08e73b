// Records as items of the Secret Service through libsecret. Texts that
// libsecret hands out are released with its own free function, which wipes them.
#include <libsecret/secret.h>

#include "qev/log/log.hpp"
#include "qev/secret_store/backend.hpp"

namespace qev::secret_store {
namespace {

using tavro::support::err;

// An item is found by its schema name together with the service and account attributes; the null
// name ends the list. Renaming the schema or an attribute would leave records that are already
// stored unfound.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.qev.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes over the error and frees it, so a caller must not use it afterwards. Null is accepted and
// logged as "unknown".
void log_failure(std::string_view what, GError* error) {
  // The error's message names the bus or the collection, never a secret.
  QEV_WARN("qev_app::surface::engine_bridge::secrets")
      .text("operation", what)
      .text("error", error ? std::string_view(error->message) : std::string_view("unknown"))
      .msg("secret service call failed");
  if (error) g_error_free(error);
}

// Keeps no copy of any record: each call goes to the Secret Service. Two objects with the same
// service name therefore see the same records, while different names keep them apart.
class LibsecretBackend final : public Backend {
 public:
  explicit LibsecretBackend(std::string service) : service_(std::move(service)) {}

  // Tells three outcomes apart: a failed call is AccessFailed, a missing item is an empty
  // optional, and anything else is the stored text.
  Result<std::optional<SecretString>, SecretStoreError> read_entry(std::string_view key) override {
    // A string_view need not end in a null byte, which the C interface relies on.
    const std::string account(key);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                    "account", account.c_str(), nullptr);
    // This check has to come before the one for null. A failed lookup also yields null and would
    // otherwise pass for a missing record, which a caller may then create anew.
    if (error) {
      if (secret) secret_password_free(secret);
      log_failure("lookup", error);
      return err(SecretStoreError::AccessFailed);
    }
    if (!secret) return std::optional<SecretString>();
    std::optional<SecretString> out{SecretString{std::string(secret)}};
    secret_password_free(secret);
    return out;
  }

  // An empty value deletes the record, so an empty text can never be stored as one. Any other
  // value creates the record or replaces it.
  Result<void, SecretStoreError> write_entry(std::string_view key,
                                             std::string_view value) override {
    // Reading first tells an unreachable store from a missing item before anything changes.
    auto current = read_entry(key);
    // Only the outcome of the read matters, so the old secret is dropped right after this check
    // instead of staying in memory during the write.
    if (!current.ok()) return err(current.error());
    current.value().reset();
    const std::string account(key);
    GError* error = nullptr;
    if (value.empty()) {
      // The returned flag is ignored because it is also false when no item matched. Only an error
      // counts, so deleting a missing record succeeds.
      secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                 account.c_str(), nullptr);
      if (error) {
        log_failure("clear", error);
        return err(SecretStoreError::AccessFailed);
      }
      return {};
    }
    SecretString copy{std::string(value)};  // libsecret needs a terminated text
    // The label is only the name shown for the item, such as "app.qev.test0.secrets" followed by
    // the key. Lookups go by the attributes.
    const std::string label = service_ + " " + account;
    // Storing with the same attributes updates the existing item, so a key does not collect
    // duplicates.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), copy.view().data(), nullptr, &error,
        "service", service_.c_str(), "account", account.c_str(), nullptr);
    if (!stored || error) {
      log_failure("store", error);
      return err(SecretStoreError::AccessFailed);
    }
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

// Only stores the name; the Secret Service is first contacted by a read or a write.
std::unique_ptr<Backend> make_libsecret_backend(std::string service) {
  return std::make_unique<LibsecretBackend>(std::move(service));
}

}  // namespace qev::secret_store
