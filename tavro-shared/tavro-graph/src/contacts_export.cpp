/*
 * Turns a map of contact statuses into one JSON document and swaps it into the container's runtime
 * folder. The folder is made first because the temporary file for the swap is created beside the
 * target. A failure at either step comes back as an I/O error.
 */
#include "tavro/graph/contacts_export.hpp"

#include "fs.hpp"
#include "tavro/graph/json_text.hpp"

namespace tavro::graph {
using support::err;
using support::Ok;

std::string_view text(ContactStatus status) {
  switch (status) {
    case ContactStatus::Available:
      return "available";
    case ContactStatus::DoNotDisturb:
      return "dnd";
    case ContactStatus::Busy:
      return "busy";
    case ContactStatus::Away:
      return "away";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "available";
}

std::filesystem::path contacts_export_path(const Container& container) {
  return runtime_dir(container) / "qev-contacts.json";
}

GraphResult<void> write_contacts_export(const Container& container,
                                        const ContactStatusMap& contacts) {
  if (auto made = impl::create_private_dirs(runtime_dir(container)); !made) {
    return err(GraphError::io_error(std::move(made).error()));
  }
  // Starting from an explicit object makes an empty map come out as {}; a default-constructed
  // value would be written as null.
  nlohmann::json members = nlohmann::json::object();
  for (const auto& [id, entry] : contacts) {
    members[id] = {{"status", text(entry.status)}, {"observedAt", entry.observed_at}};
  }
  const nlohmann::json document = {{"contacts", std::move(members)}, {"version", 1}};
  std::string out;
  write_json_text(out, document, JsonTextOptions{.pretty = true, .escape_slash = false});
  if (auto written = impl::replace_private_file(contacts_export_path(container), out); !written) {
    return err(GraphError::io_error(std::move(written).error()));
  }
  return Ok{};
}

}  // namespace tavro::graph
