// The contact identity record: the seed of the user's long-term contact key.
#include <nlohmann/json.hpp>

#include "qev/crypto/secret.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::secret_store {

using tavro::support::err;

namespace {

constexpr std::size_t kSeedChars = 44;

// Overwrites every text inside a parsed value before it is released.
void wipe_json(nlohmann::json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    crypto::impl::wipe(s.data(), s.size());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_json(child);
  }
}

struct JsonWiper {
  nlohmann::json& value;
  ~JsonWiper() { wipe_json(value); }
};

}  // namespace

SecretString ContactIdentityRecord::serialize(const StoredIdentity& stored) {
  std::string out;
  out.reserve(64 + stored.seed.size());
  out += "{\"version\":";
  out += std::to_string(stored.version);
  out += stored.enabled ? ",\"enabled\":true,\"seed\":\"" : ",\"enabled\":false,\"seed\":\"";
  out += stored.seed.view();  // base64: nothing to escape
  out += "\"}";
  return SecretString(std::move(out));
}

Result<StoredIdentity, SecretStoreError> ContactIdentityRecord::parse(std::string_view text) {
  if (text.size() > kMaxText) return err(SecretStoreError::ContactIdentityInvalid);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  JsonWiper wiper{doc};
  const nlohmann::json* version = nullptr;
  const nlohmann::json* enabled = nullptr;
  const nlohmann::json* seed = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("version"); it != doc.end()) version = &*it;
    if (auto it = doc.find("enabled"); it != doc.end()) enabled = &*it;
    if (auto it = doc.find("seed"); it != doc.end()) seed = &*it;
  } else if (doc.is_array() && doc.size() == 3) {
    version = &doc[0];
    enabled = &doc[1];
    seed = &doc[2];
  }
  if (!version || !enabled || !seed || !version->is_number_integer() || !enabled->is_boolean() ||
      !seed->is_string())
    return err(SecretStoreError::ContactIdentityInvalid);
  if (version->get<std::int64_t>() != 1) return err(SecretStoreError::ContactIdentityInvalid);
  const auto& seed_text = seed->get_ref<const std::string&>();
  if (seed_text.size() != kSeedChars || !crypto::IdentityKey::from_seed_text(seed_text).ok())
    return err(SecretStoreError::ContactIdentityInvalid);
  return StoredIdentity{1, enabled->get<bool>(), SecretString(std::string(seed_text))};
}

Result<std::optional<StoredIdentity>, SecretStoreError> ContactIdentityRecord::read() {
  auto text = secrets_.read_entry(kContactIdentityKey);
  if (!text.ok()) return err(text.error());
  if (!text.value()) return std::optional<StoredIdentity>();
  auto stored = parse(text.value()->view());
  if (!stored.ok()) return err(stored.error());
  return std::optional<StoredIdentity>(std::move(stored).value());
}

Result<crypto::IdentityKey, SecretStoreError> ContactIdentityRecord::identity(
    const StoredIdentity& stored) {
  auto key = crypto::IdentityKey::from_seed_text(stored.seed.view());
  if (!key.ok()) return err(SecretStoreError::ContactIdentityInvalid);
  return std::move(key).value();
}

Result<std::optional<SharedIdentity>, SecretStoreError> ContactIdentityRecord::load_locked() {
  auto stored = read();
  if (!stored.ok()) return err(stored.error());
  if (!stored.value() || !stored.value()->enabled) return std::optional<SharedIdentity>();
  auto key = identity(*stored.value());
  if (!key.ok()) return err(key.error());
  return std::optional<SharedIdentity>(
      std::make_shared<const crypto::IdentityKey>(std::move(key).value()));
}

Result<std::optional<SharedIdentity>, SecretStoreError> ContactIdentityRecord::load() {
  std::lock_guard lock(secrets_.contacts_lock());
  return load_locked();
}

Result<void, SecretStoreError> ContactIdentityRecord::set_enabled(bool enabled) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto current = read();
  if (!current.ok()) return err(current.error());
  StoredIdentity next;
  if (!current.value()) {
    if (!enabled) return {};
    next.seed = crypto::IdentityKey::generate().seed_text();
  } else {
    next = std::move(*current.value());
  }
  next.enabled = enabled;
  auto expected = identity(next);
  if (!expected.ok()) return err(expected.error());
  const SecretString text = serialize(next);
  if (auto written = secrets_.write_entry(kContactIdentityKey, text.view()); !written.ok())
    return err(written.error());
  auto back = read();
  if (!back.ok() || !back.value() || back.value()->enabled != enabled)
    return err(SecretStoreError::AccessFailed);
  auto derived = identity(*back.value());
  if (!derived.ok() || derived.value().public_key() != expected.value().public_key())
    return err(SecretStoreError::AccessFailed);
  return {};
}

bool ContactIdentityRecord::matches(std::string_view identity_text) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto stored = read();
  if (!stored.ok() || !stored.value()) return false;
  auto key = identity(*stored.value());
  return key.ok() && key.value().public_key().view() == identity_text;
}

}  // namespace qev::secret_store
