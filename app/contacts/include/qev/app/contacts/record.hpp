#pragma once
// The stored contact list ("contacts-v1" in the secret store): its JSON form,
// the strict reading of it and the operations that change it. Room codes are
// room secrets: every buffer that held one is zeroed before it is released.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/ids.hpp"
#include "qev/core/invite.hpp"
#include "qev/crypto/secret.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::contacts {

using secret_store::SecretStoreError;
using tavro::support::Result;

struct Contact {
  std::string id;  // lower-case hyphenated UUID
  std::string name;
  core::InviteCode code;  // wipes its text on release
  std::optional<core::PublicKeyHandle> identity;
  std::optional<core::OvidraIdentity> ovidra_seed;  // only with an identity
  bool operator==(const Contact&) const = default;
};
using ContactList = std::vector<Contact>;

inline constexpr std::size_t kMaxContactsText = 65536;
inline constexpr std::size_t kMaxContacts = 64;
inline constexpr std::uint32_t kContactsVersion = 3;
inline constexpr std::string_view kDefaultContactName = "Kontakt";

// The lower-case hyphenated form of a UUID given in any standard text form.
std::optional<std::string> normalize_contact_id(std::string_view text);
// A random version-4 UUID in that form.
std::string new_contact_id();

// Every operation holds the store's contacts lock for its whole run.
class ContactsRecord {
 public:
  explicit ContactsRecord(secret_store::Secrets& secrets) : secrets_(secrets) {}

  // The strict reading of a stored text; any refusal is ContactsInvalid.
  static Result<ContactList, SecretStoreError> decode(std::string_view text);
  // The compact version-3 form; TooManyContacts when it exceeds the size limit.
  static Result<crypto::SecretString, SecretStoreError> encode(const ContactList& list);

  Result<ContactList, SecretStoreError> load();
  // ContactGone unless a contact has exactly this id.
  Result<Contact, SecretStoreError> get(std::string_view id);
  Result<ContactList, SecretStoreError> add(std::string_view name, const core::InviteCode& code,
                                            const std::optional<core::PublicKeyHandle>& identity);
  // The id is compared byte for byte with the stored ones.
  Result<ContactList, SecretStoreError> remove(std::string_view id);
  // A contact agreed through a signed contact card.
  Result<ContactList, SecretStoreError> remember(std::string_view name,
                                                 const core::InviteCode& code,
                                                 const core::PublicKeyHandle& identity,
                                                 const std::optional<core::OvidraIdentity>& seed);

 private:
  // Both under the contacts lock the caller holds.
  Result<ContactList, SecretStoreError> read_locked();
  Result<void, SecretStoreError> save_locked(const ContactList& list);
  // OwnDoor when the code is the personal room's or the identity the user's own.
  Result<void, SecretStoreError> refuse_own(const core::InviteCode& code,
                                            const core::PublicKeyHandle* identity);

  secret_store::Secrets& secrets_;
};

}  // namespace qev::app::contacts
