// The snapshot's contacts section.
#include "qev/app/contacts/section.hpp"

namespace qev::app::contacts {

namespace {

// Takes a lower-case hex digit and does not check it: '7' gives 7, 'f' gives 102 - 97 + 10 = 15.
int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

// Yields 0 to 3. A seed needs at least five characters, as positions 3 and 4 are read: "a1_7f"
// gives 7 * 16 + 15 = 127, and 127 % 4 = 3. Without a seed the id's bytes are summed as unsigned
// char, so a byte above 127 adds its positive value.
std::uint8_t contact_colour(const Contact& contact) {
  if (contact.ovidra_seed) {
    // "a1_" and lower-case hex: the first byte after the prefix, mod 4.
    const auto seed = contact.ovidra_seed->view();
    return static_cast<std::uint8_t>((hex_value(seed[3]) * 16 + hex_value(seed[4])) % 4);
  }
  unsigned sum = 0;
  for (unsigned char c : contact.id) sum += c;
  return static_cast<std::uint8_t>(sum % 4);
}

std::vector<forms::ContactItem> contact_items(const ContactList& list, const UnreadCounts& unread) {
  std::vector<forms::ContactItem> items;
  items.reserve(list.size());
  for (const auto& c : list) {
    forms::ContactItem item;
    item.id = c.id;
    item.name = c.name;
    if (c.ovidra_seed) item.ovidra_seed = c.ovidra_seed->str();
    item.colour = contact_colour(c);
    if (auto it = unread.find(c.id); it != unread.end()) item.unread = it->second;
    items.push_back(std::move(item));
  }
  return items;
}

void update_contacts_snapshot(forms::ContactsSnapshot& s, std::vector<forms::ContactItem> items) {
  s.items = std::move(items);
  s.error.reset();
  s.loaded = true;
}

void clear_contacts_loading(forms::ContactsSnapshot& s) {
  s.loading = false;
}

// The old items stay, without their statuses, until list_loaded replaces them.
void refresh_started(forms::ContactsSnapshot& s) {
  s.loading = true;
  s.error.reset();
  for (auto& item : s.items) item.status.reset();
}

// Leaves loading set, because the status probes still follow; refresh_finished ends it.
void list_loaded(forms::ContactsSnapshot& s, const ContactList& list, const UnreadCounts& unread) {
  s.items = contact_items(list, unread);
  s.loaded = true;
}

void refresh_finished(forms::ContactsSnapshot& s) {
  s.loading = false;
}

void list_failed(forms::ContactsSnapshot& s) {
  s.loaded = false;
  s.loading = false;
  s.items.clear();
  s.error = std::string(kListUnreadable);
}

// An id that is not in the list changes nothing.
void status_probed(forms::ContactsSnapshot& s, std::string_view id, forms::ContactStatus status) {
  for (auto& item : s.items) {
    if (item.id != id) continue;
    item.status = status;
    return;
  }
}

}  // namespace qev::app::contacts
