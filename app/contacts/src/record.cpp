// The stored contact list and its operations.
#include "qev/app/contacts/record.hpp"

#include <string.h>
#include <array>

#include <mutex>

#include "qev/proto/uuid.hpp"
#include "tavro/support/json_reader.hpp"
#include "tavro/support/json_writer.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"
#include "tavro/support/zeroing_allocator.hpp"

namespace qev::app::contacts {

using tavro::support::err;
using E = SecretStoreError;

namespace {

// Positions matter: decode treats index 0 as the version and the other one as the contact list.
constexpr std::array<std::string_view, 2> kRootKeys{"version", "contacts"};
constexpr std::array<bool, 2> kRootRequired{true, true};
constexpr tavro::support::RecordShape kRootShape{"struct ContactsRecord",
                                                 "struct ContactsRecord with 2 elements",
                                                 kRootKeys,
                                                 kRootRequired,
                                                 {},
                                                 false,
                                                 true};

// The order is tied to the switch in read_entry, which gets an index into this array. The flags
// below follow the same order: seed and identity may be missing; id, name and code may not.
constexpr std::array<std::string_view, 5> kEntryKeys{"ovidra_seed", "identity", "id", "name",
                                                     "code"};
constexpr std::array<bool, 5> kEntryRequired{false, false, true, true, true};
constexpr std::array<bool, 5> kEntryPositional{true, true, true, true, true};
constexpr tavro::support::RecordShape kEntryShape{"struct ContactRecord",
                                                  "struct ContactRecord with 5 elements",
                                                  kEntryKeys,
                                                  kEntryRequired,
                                                  kEntryPositional,
                                                  false,
                                                  true};

// One entry as read, before its forms are checked.
struct RawEntry {
  std::optional<core::OvidraIdentity> seed;
  std::optional<core::PublicKeyHandle> identity;
  std::string id;
  std::string name;
  tavro::support::ZeroingString code;
  // Spelled out because the destructor below suppresses the implicit moves, and the vector would
  // then copy entries as it grows. Declaring the moves also removes the copy operations.
  RawEntry() = default;
  RawEntry(RawEntry&&) = default;
  RawEntry& operator=(RawEntry&&) = default;
  // A short code lives inline, outside the allocator's reach.
  ~RawEntry() { explicit_bzero(code.data(), code.size()); }
};

RawEntry read_entry(tavro::support::PullReader& reader) {
  RawEntry entry;
  reader.read_record(kEntryShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        // An explicit null counts the same as a missing key; the field stays empty.
        if (reader.take_null()) break;
        if (auto seed = core::OvidraIdentity::parse(reader.read_string()))
          entry.seed = std::move(seed).value();
        else
          reader.data(std::string(core::kOvidraIdentityErrorText));
        break;
      case 1:
        if (reader.take_null()) break;
        if (auto handle = core::PublicKeyHandle::parse(reader.read_string()))
          entry.identity = std::move(handle).value();
        else
          reader.data(std::string(core::text(core::IdError::InvalidPublicKeyHandle)));
        break;
      case 2:
        entry.id = reader.read_string();
        break;
      case 3:
        entry.name = reader.read_string();
        break;
      default:
        // Read through the secret variant, which suits the zeroing string it lands in.
        entry.code = reader.read_secret_string();
    }
  });
  return entry;
}

// Ties the optional fields to the format version. Version 1 has neither identity nor seed, version
// 2 adds the identity, and later ones allow a seed only next to an identity. An entry with a seed
// but no identity therefore fails in all of them. Versions out of range are refused by decode
// before this is called.
bool fits_version(std::uint64_t version, const RawEntry& e) {
  switch (version) {
    case 1:
      return !e.identity && !e.seed;
    case 2:
      return !e.seed;
    default:
      return !e.seed || e.identity;
  }
}

std::string with_default_name(std::string_view name) {
  // Trimming only decides whether anything visible is left: "  " becomes the default name, while
  // other names go to the normalizer untrimmed.
  if (tavro::support::trim_white_space(name).empty()) return std::string(kDefaultContactName);
  return core::normalize_display_name(name);
}

}  // namespace

// Returns the canonical spelling of the id, or nothing if the text is no UUID. decode compares the
// result with its input to insist on that spelling.
std::optional<std::string> normalize_contact_id(std::string_view text) {
  auto id = proto::Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

std::string new_contact_id() {
  proto::Uuid id;
  tavro::support::random_fill(id.bytes);
  // Sets the version and variant bits of a random (version 4) UUID and keeps the rest random. A
  // byte 6 of 0xB7 becomes 0x47, and a byte 8 of 0xFF becomes 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id.to_string();
}

// Reads the stored text in two passes: first the JSON shape into raw entries, then the rules for
// each entry. One bad entry refuses the whole list, so a later save can't quietly drop contacts.
// The size limit comes first, which also bounds how many raw entries can be built before they are
// counted.
Result<ContactList, SecretStoreError> ContactsRecord::decode(std::string_view text) {
  if (text.size() > kMaxContactsText) return err(E::ContactsInvalid);
  std::uint64_t version = 0;
  std::vector<RawEntry> raw;
  tavro::support::PullReader reader(text);
  // Has to be set before the first read, as the text contains invite codes and seeds.
  reader.keep_strings_secret();
  try {
    reader.read_record(kRootShape, [&](std::size_t i) {
      if (i == 0) {
        version = reader.read_unsigned(UINT32_MAX, "u32");
        return;
      }
      reader.read_sequence([&] { raw.push_back(read_entry(reader)); });
    });
    // Anything left after the closing brace makes the text invalid.
    reader.expect_end();
  } catch (const tavro::support::ReadFailure&) {
    return err(E::ContactsInvalid);
  }
  if (version < 1 || version > kContactsVersion || raw.size() > kMaxContacts)
    return err(E::ContactsInvalid);
  ContactList list;
  list.reserve(raw.size());
  for (auto& e : raw) {
    const auto id = normalize_contact_id(e.id);
    // A valid id in another spelling is refused too. get and remove compare ids as plain text, so
    // one contact must have just one spelling.
    if (!id || *id != e.id) return err(E::ContactsInvalid);
    auto code = core::InviteCode::parse(std::string_view(e.code));
    if (!code) return err(E::ContactsInvalid);
    // A stored name must already be in normalized form; it is not repaired here.
    if (e.name.empty() || core::normalize_display_name(e.name) != e.name)
      return err(E::ContactsInvalid);
    if (!fits_version(version, e)) return err(E::ContactsInvalid);
    // Compares with the entries accepted so far: id, code and identity must each be unique. The
    // check on e.identity is needed because two empty optionals compare equal, and two contacts
    // without a key would otherwise clash.
    for (const auto& earlier : list) {
      if (earlier.id == e.id || earlier.code == code.value() ||
          (e.identity && earlier.identity == e.identity))
        return err(E::ContactsInvalid);
    }
    list.push_back(Contact{std::move(e.id), std::move(e.name), std::move(code).value(),
                           std::move(e.identity), std::move(e.seed)});
  }
  return list;
}

Result<crypto::SecretString, SecretStoreError> ContactsRecord::encode(const ContactList& list) {
  // Reserved beyond the largest list, so no grown buffer leaves a copy of a code behind.
  tavro::support::JsonWriter w(2 * kMaxContactsText);
  // Writes the current version whatever version the list was read from, so an older record is
  // upgraded by its next save.
  w.begin_object().key("version").u64(kContactsVersion).key("contacts").begin_array();
  for (const auto& c : list) {
    w.begin_object();
    // Optional fields are left out rather than written as null.
    if (c.ovidra_seed) w.key("ovidra_seed").string(c.ovidra_seed->view());
    if (c.identity) w.key("identity").string(c.identity->view());
    w.key("id").string(c.id).key("name").string(c.name).key("code").string(c.code.view());
    w.end_object();
  }
  w.end_array().end_object();
  // Asked before take, which empties the writer. The text goes into a SecretString even when
  // writing failed, so a partial text is held the same way.
  const bool failed = w.failed();
  crypto::SecretString text(w.take());
  if (failed) return err(E::AccessFailed);
  if (text.size() > kMaxContactsText) return err(E::TooManyContacts);
  return text;
}

// The caller must hold the contacts lock. A missing entry is an empty list, not an error, which is
// how the first contact can be added.
Result<ContactList, SecretStoreError> ContactsRecord::read_locked() {
  auto text = secrets_.read_entry(secret_store::kContactsKey);
  if (!text.ok()) return err(text.error());
  if (!text.value()) return ContactList{};
  return decode(text.value()->view());
}

// Needs the contacts lock too. The entry is read back and compared, so success means the stored
// text decodes to the same list. An error doesn't prove that the store is unchanged, since the
// write may already have happened; callers check duplicates and limits beforehand.
Result<void, SecretStoreError> ContactsRecord::save_locked(const ContactList& list) {
  auto text = encode(list);
  if (!text) return err(text.error());
  if (auto written = secrets_.write_entry(secret_store::kContactsKey, text->view()); !written)
    return err(written.error());
  auto back = read_locked();
  if (!back) return err(back.error());
  if (back.value() != list) return err(E::AccessFailed);
  return {};
}

// Keeps the user from becoming their own contact, by personal room code or by public key. A null
// identity skips the key check, and a room or identity that isn't stored can't match. A failed
// read is returned as an error rather than taken as no match.
Result<void, SecretStoreError> ContactsRecord::refuse_own(const core::InviteCode& code,
                                                          const core::PublicKeyHandle* identity) {
  auto room = secret_store::PersonalRoomRecord(secrets_).load();
  if (!room) return err(room.error());
  if (room.value() && *room.value() == code) return err(E::OwnDoor);
  if (!identity) return {};
  auto own = secret_store::ContactIdentityRecord(secrets_).read();
  if (!own) return err(own.error());
  if (!own.value()) return {};
  auto key = secret_store::ContactIdentityRecord::identity(*own.value());
  if (!key) return err(key.error());
  if (key->public_key().view() == identity->view()) return err(E::OwnDoor);
  return {};
}

// The public operations take the lock themselves and then use the _locked helpers, so none of them
// calls another while holding it.
Result<ContactList, SecretStoreError> ContactsRecord::load() {
  std::lock_guard lock(secrets_.contacts_lock());
  return read_locked();
}

Result<Contact, SecretStoreError> ContactsRecord::get(std::string_view id) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto list = read_locked();
  if (!list) return err(list.error());
  for (auto& c : list.value())
    if (c.id == id) return std::move(c);
  return err(E::ContactGone);
}

Result<ContactList, SecretStoreError> ContactsRecord::add(
    std::string_view name, const core::InviteCode& code,
    const std::optional<core::PublicKeyHandle>& identity) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto list = read_locked();
  if (!list) return err(list.error());
  if (auto own = refuse_own(code, identity ? &*identity : nullptr); !own) return err(own.error());
  // A shared code or a shared key is enough to count as known. This comes before the size check,
  // so adding an existing contact to a full list still reports the duplicate.
  for (const auto& c : list.value())
    if (c.code == code || (identity && c.identity == identity)) return err(E::DoorAlreadyContact);
  if (list->size() >= kMaxContacts) return err(E::TooManyContacts);
  // No seed is known here; one can only arrive through remember.
  list->push_back(Contact{new_contact_id(), with_default_name(name), code, identity, std::nullopt});
  if (auto saved = save_locked(list.value()); !saved) return err(saved.error());
  return list;
}

Result<ContactList, SecretStoreError> ContactsRecord::remove(std::string_view id) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto list = read_locked();
  if (!list) return err(list.error());
  const auto before = list->size();
  std::erase_if(list.value(), [&](const Contact& c) { return c.id == id; });
  // An unchanged size means that no contact had this id, and the call ends without writing.
  if (list->size() == before) return err(E::ContactGone);
  if (auto saved = save_locked(list.value()); !saved) return err(saved.error());
  return list;
}

// Merges a partner into the list by key first, then by code, and appends only if neither is known.
// With A stored as code 1 and key K, code 1 with K finds A, while code 2 with K or code 1 with key
// L is refused. If A had no key yet, code 1 with L would give it L.
Result<ContactList, SecretStoreError> ContactsRecord::remember(
    std::string_view name, const core::InviteCode& code, const core::PublicKeyHandle& identity,
    const std::optional<core::OvidraIdentity>& seed) {
  std::lock_guard lock(secrets_.contacts_lock());
  auto list = read_locked();
  if (!list) return err(list.error());
  if (auto own = refuse_own(code, &identity); !own) return err(own.error());
  auto& contacts = list.value();
  // Moves the list out after saving, so contacts must not be used once this has run; each use is
  // therefore a return.
  auto save = [&]() -> Result<ContactList, SecretStoreError> {
    if (auto saved = save_locked(contacts); !saved) return err(saved.error());
    return std::move(list).value();
  };
  for (auto& c : contacts) {
    if (c.identity != identity) continue;
    if (c.code != code) return err(E::DoorAlreadyContact);
    // Nothing new to store, so the list goes back without a write. A missing seed never erases a
    // stored one.
    if (!seed || c.ovidra_seed == seed) return std::move(list).value();
    c.ovidra_seed = seed;
    return save();
  }
  for (auto& c : contacts) {
    if (c.code != code) continue;
    // The first loop found no entry with this key, so an identity present here belongs to someone
    // else and is not overwritten.
    if (c.identity) return err(E::DoorAlreadyContact);
    // Key and seed are set together, as decode refuses a seed without an identity.
    c.identity = identity;
    c.ovidra_seed = seed;
    return save();
  }
  // Checked only for a real addition; completing an existing contact works on a full list as well.
  if (contacts.size() >= kMaxContacts) return err(E::TooManyContacts);
  contacts.push_back(
      Contact{new_contact_id(), core::normalize_display_name(name), code, identity, seed});
  return save();
}

}  // namespace qev::app::contacts
