#pragma once
// The contacts export: the presence status of this application's contacts for
// the other applications of the suite, the file "qev-contacts.json" in the
// container's runtime folder, replaced whole on every change.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tavro/graph/container.hpp"
#include "tavro/graph/error.hpp"

namespace tavro::graph {

enum class ContactStatus : std::uint8_t { Available, DoNotDisturb, Busy, Away };

// "available", "dnd", "busy", "away".
std::string_view text(ContactStatus status);

struct ContactStatusEntry {
  ContactStatus status = ContactStatus::Available;
  std::string observed_at;  // RFC 3339 UTC, whole seconds, "Z"; written unchanged
  bool operator==(const ContactStatusEntry&) const = default;
};

// Contact id -> entry, in the ids' byte order.
using ContactStatusMap = std::map<std::string, ContactStatusEntry>;

std::filesystem::path contacts_export_path(const Container& container);

// {"contacts": {id: {"observedAt", "status"}}, "version": 1}, pretty, written
// atomically with mode 0600.
GraphResult<void> write_contacts_export(const Container& container,
                                        const ContactStatusMap& contacts);

}  // namespace tavro::graph
