// Settings::serialize: the document in its fixed member order.
#include "document_rules.hpp"
#include "qev/core/settings.hpp"
#include "settings_names.hpp"

namespace qev::core {

namespace {

using impl::OrderedJson;
using impl::valid_text;

// An unset value is written as null and not left out. On reading, null clears the field while an
// absent member leaves it unchanged.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(valid_text(*value)) : OrderedJson(nullptr);
}

// Starts as an explicit array so that an empty list is written as [] and not as null.
// apply_stun_list takes [] as a cleared list but reports null as a wrong type.
OrderedJson text_list(const std::vector<std::string>& values) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : values) out.push_back(valid_text(v));
  return out;
}

}  // namespace

// The names come from the same tables that apply_patch reads with, so writing and parsing agree.
// The tables are in value order and must change together with the enumerations.
std::string_view text(ShareQuality v) { return impl::kShareQualityNames.text(v, "detail"); }
std::string_view text(CameraBackgroundStyle v) { return impl::kCameraBackgroundStyleNames.text(v, "none"); }
std::string_view text(PillOrientation v) { return impl::kPillOrientationNames.text(v, "horizontal"); }
std::optional<ShareQuality> parse_share_quality(std::string_view text) {
  return impl::kShareQualityNames.parse(text);
}
std::optional<CameraBackgroundStyle> parse_camera_background_style(std::string_view text) {
  return impl::kCameraBackgroundStyleNames.parse(text);
}
std::optional<PillOrientation> parse_pill_orientation(std::string_view text) {
  return impl::kPillOrientationNames.parse(text);
}

// Members appear in the order in which they are first assigned here, so moving a line changes the
// written document. Indexing a missing section creates it as an object.
tavro::support::Result<std::string, SerializeError> Settings::serialize() const {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = version;
  doc["signaling"]["url"] = valid_text(signaling.url);
  doc["ice"]["stun"] = text_list(ice.stun);
  doc["ice"]["turn"]["url"] = valid_text(ice.turn.url);
  doc["ice"]["turn"]["username"] = valid_text(ice.turn.username);
  doc["ice"]["forceRelay"] = ice.force_relay;
  doc["share"]["quality"] = text(share.quality);
  doc["updates"]["auto"] = updates.automatic;
  doc["devices"]["camera"] = optional_text(devices.camera);
  doc["devices"]["audioIn"] = valid_text(devices.audio_in);
  doc["devices"]["audioOut"] = valid_text(devices.audio_out);
  doc["media"]["alwaysSendVideo"] = media.always_send_video;
  doc["media"]["cameraBackgroundStyle"] = text(media.camera_background_style);
  doc["media"]["suppressBackgroundVoices"] = media.suppress_background_voices;
  doc["curtain"]["enabled"] = curtain.enabled;
  OrderedJson custom = OrderedJson::array();
  for (const auto& app : curtain.custom.entries()) {
    OrderedJson entry = to_json(app);
    // Assigned after to_json, so the id in the document is the one that went through valid_text.
    entry["id"] = valid_text(app.id);
    custom.push_back(std::move(entry));
  }
  doc["curtain"]["custom"] = std::move(custom);
  doc["pill"]["orientation"] = text(pill.orientation);
  doc["files"]["dir"] = optional_text(files.dir);
  doc["files"]["maxBytes"] = files.max_bytes;
  doc["files"]["autoAcceptBytes"] = files.auto_accept_bytes;
  doc["profile"]["displayName"] = optional_text(profile.display_name);
  const auto& ovidra = profile.ovidra;
  doc["profile"]["ovidra"]["identity"] =
      ovidra.identity ? OrderedJson(ovidra.identity->str()) : OrderedJson(nullptr);
  doc["profile"]["ovidra"]["contactIdentityHandle"] =
      ovidra.contact_identity_handle ? OrderedJson(ovidra.contact_identity_handle->str())
                                     : OrderedJson(nullptr);
  doc["profile"]["ovidra"]["onboardingDeferred"] = ovidra.onboarding_deferred;
  doc["calendar"]["excludedCalendarIds"] = text_list(calendar.excluded_calendar_ids);
  doc["calendar"]["onboardingDeferred"] = calendar.onboarding_deferred;
  // Comes last, once the known members are in place. apply_patch never hands a name from
  // kSettingsMembers to extra, so the two groups don't compete for a name.
  impl::write_extra(extra, impl::kSettingsMembers, doc);
  return impl::dump_document(doc);
}

}  // namespace qev::core
