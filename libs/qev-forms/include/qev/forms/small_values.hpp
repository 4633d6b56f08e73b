#pragma once
// Small forms that go into documents owned elsewhere: the curtain section as
// a settings patch, the operating-system name and the call window's state in
// the diagnostics export (JSON values, members unordered), and one contact's
// entry of the stored contact list (JSON text, keys in order).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qev/core/settings.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/forms/write.hpp"

namespace qev::forms {

// {"os": name, "id": id}
nlohmann::json to_value(const AppIdentity& app);
// The name as a JSON string.
nlohmann::json to_value(Os os);
// {"enabled": bool, "custom": [identity, ...]} in the list's order.
nlohmann::json to_value(const core::CurtainSettings& curtain);
// {"curtain": the whole section}: never a single field of it.
nlohmann::json curtain_patch(const core::CurtainSettings& curtain);

// The call window's state in the diagnostics export, under "pill".
struct PillDiagnostics {
  PillSurface policy = PillSurface::Full;
  std::string stage;     // the window module's stage name
  std::string frontend;  // the stage of the window's page
};
nlohmann::json to_value(const PillDiagnostics& diagnostics);

// The snapshot's values in the diagnostics summary: an enumeration as its
// name, a size as {"width", "height"}, the permissions as their three names.
template <FormEnum E>
nlohmann::json to_value(E value) {
  return std::string(name_of(value));
}
nlohmann::json to_value(const Size& size);
nlohmann::json to_value(const DevicePermissions& permissions);

// One entry of the stored contact list; the seed and the identity are left
// out when absent, never written as null.
struct ContactRecord {
  std::optional<std::string> ovidra_seed;
  std::optional<std::string> identity;  // public-key handle text
  std::string id;
  std::string name;
  std::string code;
};
// Writes the entry into the contact list writer's buffer (inside its array).
void serialize(const ContactRecord& contact, JsonWriter& w);
WriteResult<std::string> to_json(const ContactRecord& contact);

}  // namespace qev::forms
