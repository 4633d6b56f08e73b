#pragma once
// The snapshot's `contacts` section: items built from the stored contacts and
// the small updates through which the contacts service changes it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/contacts/record.hpp"
#include "qev/forms/snapshot_sections.hpp"

namespace qev::app::contacts {

using UnreadCounts = std::map<std::string, std::uint32_t>;

inline constexpr std::string_view kListUnreadable =
    "Die Kontakte konnten nicht gelesen werden. Der gespeicherte Eintrag bleibt unverändert.";

// 0 to 3: from the seed's first byte when there is a seed, else the id's byte sum.
std::uint8_t contact_colour(const Contact& contact);
// One item per contact in stored order; unread counts looked up by exact id.
std::vector<forms::ContactItem> contact_items(const ContactList& list,
                                              const UnreadCounts& unread = {});

// After a change of the list: items replaced, error cleared, loaded.
void update_contacts_snapshot(forms::ContactsSnapshot& s, std::vector<forms::ContactItem> items);
void clear_contacts_loading(forms::ContactsSnapshot& s);
void refresh_started(forms::ContactsSnapshot& s);
void list_loaded(forms::ContactsSnapshot& s, const ContactList& list, const UnreadCounts& unread);
void refresh_finished(forms::ContactsSnapshot& s);
void list_failed(forms::ContactsSnapshot& s);
// The first item with the id gets the status; no match changes nothing.
void status_probed(forms::ContactsSnapshot& s, std::string_view id, forms::ContactStatus status);

}  // namespace qev::app::contacts
