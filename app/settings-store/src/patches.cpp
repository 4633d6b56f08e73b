// The two ways the settings change: a patch from the settings window, and the
// Ovidra profile, which only its own command may replace.
#include <algorithm>

#include "qev/app/settings_store/json_value.hpp"
#include "qev/app/settings_store/store.hpp"
#include "qev/core/voice_gate.hpp"

namespace qev::app::settings_store {

using nlohmann::json;
using tavro::support::err;

namespace {

bool touches_ovidra(const json& patch) {
  const auto profile = patch.find("profile");
  return profile != patch.end() && profile->is_object() && profile->contains("ovidra");
}

// The fewest bytes an entry of the curtain list takes in the document:
// {"os":"linux","id":"x"} and a separator, at the shortest os and id.
constexpr std::size_t kShortestCurtainEntry = 24;

// A curtain list with more entries than the document could hold even at
// their shortest would be refused on writing; refused before it is read or
// copied, in either form a patch may give it.
bool curtain_list_cannot_fit(const json& patch) {
  const auto too_long = [](const json& list) {
    return list.is_array() && list.size() > kMaxDocumentBytes / kShortestCurtainEntry;
  };
  if (const auto dotted = patch.find("curtain.custom"); dotted != patch.end() && too_long(*dotted))
    return true;
  const auto curtain = patch.find("curtain");
  if (curtain == patch.end() || !curtain->is_object()) return false;
  const auto custom = curtain->find("custom");
  return custom != curtain->end() && too_long(*custom);
}

std::string list_issues(const core::SettingsIssues& issues) {
  std::string out;
  for (const auto& issue : issues) {
    if (!out.empty()) out += ", ";
    out += issue.display();
  }
  return out;
}

}  // namespace

Result<json, StoreError> expand_patch(const json& patch) {
  std::optional<ExpandError> bad_key;
  json nested = expand_dotted_keys(patch, bad_key);
  if (bad_key) return err(store_error(StoreErrorKind::Invalid, bad_key->key + ": invalid value"));
  return nested;
}

Result<core::Settings, StoreError> check_settings_patch(Store& store, const json& patch) {
  const auto& issues = store.settings_slot().issues;
  if (std::any_of(issues.begin(), issues.end(), [](const core::SettingsIssue& i) {
        return i.path == "profile" || i.path.starts_with("profile.");
      }))
    return err(store_error(StoreErrorKind::Unsupported));
  if (patch.is_object() && curtain_list_cannot_fit(patch))
    return err(store_error(StoreErrorKind::NotRegularOrTooLarge));
  auto expanded = expand_patch(patch);
  if (!expanded) return err(std::move(expanded).error());
  const json& nested = expanded.value();
  if (nested.is_object() && touches_ovidra(nested))
    return err(store_error(StoreErrorKind::Invalid,
                           "profile.ovidra: use the explicit Ovidra profile command"));
  core::Settings next = store.settings();
  core::SettingsIssues errors;
  next.apply_patch(nested, errors);
  if (!errors.empty()) return err(store_error(StoreErrorKind::Invalid, list_issues(errors)));
  auto text = next.serialize();
  if (!text.ok()) return err(store_error(StoreErrorKind::Unsupported));
  if (auto written = store.write_settings(next, text.value()); !written.ok())
    return err(std::move(written).error());
  core::VoiceGate::set_enabled(next.media.suppress_background_voices);
  return next;
}

Result<core::Settings, StoreError> check_identity_patch(Store& store,
                                                        const core::OvidraProfile& profile) {
  if (!store.settings_slot().issues.empty()) return err(store_error(StoreErrorKind::Unsupported));
  if (profile.identity.has_value() != profile.contact_identity_handle.has_value())
    return err(store_error(StoreErrorKind::Invalid,
                           "profile.ovidra: seed and contact identity must be saved together"));
  core::Settings next = store.settings();
  next.profile.ovidra = profile;
  auto text = next.serialize();
  if (!text.ok()) return err(store_error(StoreErrorKind::Unsupported));
  if (auto written = store.write_settings(next, text.value()); !written.ok())
    return err(std::move(written).error());
  return next;
}

}  // namespace qev::app::settings_store
