// The contact identity record: the seed of the user's long-term contact key.
#include <array>
#include <cstdint>

#include "qev/crypto/secret.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/support/json_reader.hpp"

namespace qev::secret_store {

using tavro::support::err;

namespace {

// 32 bytes make 11 base64 groups of three, the last one padded, and 11 * 4 = 44 characters.
constexpr std::size_t kSeedChars = 44;

// The position of a key here is the index that the switch in parse receives, so the two must
// change together.
constexpr std::array<std::string_view, 3> kKeys{"version", "enabled", "seed"};
constexpr std::array<bool, 3> kRequired{true, true, true};
constexpr tavro::support::RecordShape kShape{
    "struct StoredIdentity", "struct StoredIdentity with 3 elements", kKeys, kRequired};

struct ParsedRecord {
  std::int64_t version = 0;
  bool enabled = false;
  // Every buffer of the seed text, the reader's growing ones too, is zeroed
  // when released.
  tavro::support::ZeroingString seed;
  // A short text lives inline, outside the allocator's reach.
  ~ParsedRecord() { crypto::impl::wipe(seed.data(), seed.size()); }
};

}  // namespace

SecretString ContactIdentityRecord::serialize(const StoredIdentity& stored) {
  std::string out;
  // The fixed text with a ten-digit version needs at most 48 characters, so the buffer never grows
  // and leaves no partial copy of the seed in freed memory. Version 1 with a 44-character seed
  // takes at most 83 of the 108 reserved.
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
  ParsedRecord record;
  tavro::support::PullReader reader(text);
  reader.keep_strings_secret();
  try {
    reader.read_record(kShape, [&](std::size_t i) {
      switch (i) {
        case 0:
          record.version = reader.read_signed(INT64_MIN, INT64_MAX, "i64");
          break;
        case 1:
          record.enabled = reader.read_bool();
          break;
        default:
          record.seed = reader.read_secret_string();
      }
    });
    reader.expect_end();
  } catch (const tavro::support::ReadFailure&) {
    return err(SecretStoreError::ContactIdentityInvalid);
  }
  if (record.version != 1) return err(SecretStoreError::ContactIdentityInvalid);
  // The trial decoding means that a record returned from here has a seed that yields a key; the
  // key itself is dropped.
  const std::string_view seed_text(record.seed);
  if (seed_text.size() != kSeedChars || !crypto::IdentityKey::from_seed_text(seed_text).ok())
    return err(SecretStoreError::ContactIdentityInvalid);
  return StoredIdentity{1, record.enabled, SecretString(std::string(seed_text))};
}

// Takes no lock, so set_enabled and matches can call it while holding the contacts lock. A missing
// record is a success with an empty optional, apart from a backend error or an invalid text.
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
  // A switched-off identity looks the same to the caller as a missing one.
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

// Holds the contacts lock from the first read to the final check, so two switches through the same
// Secrets cannot interleave. It must call read and not load, which would lock the same
// non-recursive mutex again.
Result<void, SecretStoreError> ContactIdentityRecord::set_enabled(bool enabled) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto current = read();
  if (!current.ok()) return err(current.error());
  StoredIdentity next;
  if (!current.value()) {
    // Switching off what was never created succeeds and writes nothing.
    if (!enabled) return {};
    next.seed = crypto::IdentityKey::generate().seed_text();
  } else {
    // The stored seed is kept, so switching off and on again gives the same public key.
    next = std::move(*current.value());
  }
  next.enabled = enabled;
  // Derived before the write, so a seed that yields no key is never stored, and kept for the
  // comparison below.
  auto expected = identity(next);
  if (!expected.ok()) return err(expected.error());
  const SecretString text = serialize(next);
  if (auto written = secrets_.write_entry(kContactIdentityKey, text.view()); !written.ok())
    return err(written.error());
  // A reported success is not enough: the record must read back with the requested switch and the
  // same public key. Any mismatch or read error becomes AccessFailed, and what was written is not
  // rolled back.
  auto back = read();
  if (!back.ok() || !back.value() || back.value()->enabled != enabled)
    return err(SecretStoreError::AccessFailed);
  auto derived = identity(*back.value());
  if (!derived.ok() || derived.value().public_key() != expected.value().public_key())
    return err(SecretStoreError::AccessFailed);
  return {};
}

// Ignores the switch, so a disabled identity still matches. False can also mean that the record is
// missing or could not be read.
bool ContactIdentityRecord::matches(std::string_view identity_text) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto stored = read();
  if (!stored.ok() || !stored.value()) return false;
  auto key = identity(*stored.value());
  return key.ok() && key.value().public_key().view() == identity_text;
}

}  // namespace qev::secret_store
