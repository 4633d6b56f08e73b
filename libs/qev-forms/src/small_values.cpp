#include "qev/forms/small_values.hpp"

#include "tavro/support/text.hpp"

namespace qev::forms {

nlohmann::json to_value(const AppIdentity& app) {
  return nlohmann::json{{"os", to_value(app.os)}, {"id", tavro::support::to_valid_utf8(app.id)}};
}

nlohmann::json to_value(Os os) {
  return std::string(name_of(os));
}

nlohmann::json to_value(const core::CurtainSettings& curtain) {
  nlohmann::json custom = nlohmann::json::array();
  for (const AppIdentity& app : curtain.custom.entries()) custom.push_back(to_value(app));
  return nlohmann::json{{"enabled", curtain.enabled}, {"custom", std::move(custom)}};
}

nlohmann::json curtain_patch(const core::CurtainSettings& curtain) {
  return nlohmann::json{{"curtain", to_value(curtain)}};
}

nlohmann::json to_value(const PillDiagnostics& diagnostics) {
  return nlohmann::json{{"policy", std::string(name_of(diagnostics.policy))},
                        {"stage", tavro::support::to_valid_utf8(diagnostics.stage)},
                        {"frontend", tavro::support::to_valid_utf8(diagnostics.frontend)}};
}

void serialize(const ContactRecord& contact, JsonWriter& w) {
  w.begin_object();
  if (contact.ovidra_seed) w.key("ovidra_seed").string(*contact.ovidra_seed);
  if (contact.identity) w.key("identity").string(*contact.identity);
  w.key("id").string(contact.id);
  w.key("name").string(contact.name);
  w.key("code").string(contact.code);
  w.end_object();
}

WriteResult<std::string> to_json(const ContactRecord& contact) {
  JsonWriter w(128);
  serialize(contact, w);
  return finish(w);
}

nlohmann::json to_value(const Size& size) {
  return nlohmann::json{{"width", size.width}, {"height", size.height}};
}

nlohmann::json to_value(const DevicePermissions& permissions) {
  return nlohmann::json{{"microphone", to_value(permissions.microphone)},
                        {"camera", to_value(permissions.camera)},
                        {"screen", to_value(permissions.screen)}};
}

}  // namespace qev::forms
