// Settings::apply_patch and Settings::from_json: each member judged on its
// own, bad members keep their value and leave one issue.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "ascii.hpp"
#include "document_rules.hpp"
#include "qev/core/device.hpp"
#include "qev/core/ice_policy.hpp"
#include "qev/core/settings.hpp"
#include "settings_names.hpp"
#include "tavro/support/text.hpp"

namespace qev::core {

namespace {

using impl::equals_ignoring_ascii_case;

using impl::add_issue;
using impl::element_path;
using impl::join_path;
using impl::Json;
using impl::OptionalText;
using K = SettingsIssueKind;

// Counted in bytes. STUN entries and the download folder are measured after trimming, app and
// calendar ids exactly as they arrive.
constexpr std::size_t kMaxSettingText = 2048;
constexpr std::size_t kMaxStunEntries = 8;

// Names in this list are skipped by the unknown-member loop in apply_patch. A name added to the
// list therefore needs its own branch there too, or it would be neither applied nor carried into
// extra.
constexpr auto& kKnownTopLevel = impl::kSettingsMembers;

void apply_signaling(const Json& section, SignalingSettings& s, SettingsIssues& issues) {
  std::string text;
  if (!impl::read_text(section, "url", "signaling.url", issues, text)) return;
  std::string url = normalize_signaling_url(text);
  if (signaling_url_is_acceptable(url))
    s.url = std::move(url);
  else
    add_issue(issues, "signaling.url", K::InvalidValue);
}

// Empty when the entry passes; the STUN entry's tests in their order.
bool stun_entry_is_usable(const Json& element, std::string_view& trimmed) {
  if (!element.is_string()) return false;
  // The view points into the JSON string itself, so it holds only as long as the patch does;
  // apply_stun_list copies it when it takes the entry.
  trimmed = tavro::support::trim_white_space(element.get_ref<const std::string&>());
  // The first colon ends the scheme: "stun:host:3478" gives the scheme "stun" and the rest
  // "host:3478", whose own colon belongs to the port.
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = trimmed.substr(0, colon);
  if (!equals_ignoring_ascii_case(scheme, "stun") && !equals_ignoring_ascii_case(scheme, "stuns"))
    return false;
  if (trimmed.size() > kMaxSettingText) return false;
  const auto rest = trimmed.substr(colon + 1);
  return !tavro::support::contains_white_space(rest) && parse_ice_authority(rest);
}

// Builds the new list aside and swaps it in at the end, so the stored list is never half replaced.
// An absent member changes nothing.
void apply_stun_list(const Json& ice, IceSettings& s, SettingsIssues& issues) {
  const auto it = ice.find("stun");
  if (it == ice.end()) return;
  if (!it->is_array()) {
    add_issue(issues, "ice.stun", K::WrongType);
    return;
  }
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < it->size(); ++i) {
    std::string_view trimmed;
    // The limit counts distinct entries taken so far, not positions. Nine usable entries of which
    // the second repeats the first all pass, leaving eight. Once eight are taken, each further
    // entry is reported as dropped, even a repeat.
    if (!stun_entry_is_usable((*it)[i], trimmed) || taken.size() >= kMaxStunEntries) {
      add_issue(issues, element_path("ice.stun", i), K::EntryDropped);
      continue;
    }
    // A repeat that differs only in ASCII case is skipped without an issue, and the first spelling
    // stays.
    const bool repeat = std::any_of(taken.begin(), taken.end(), [&](const std::string& t) {
      return equals_ignoring_ascii_case(t, trimmed);
    });
    if (!repeat) taken.emplace_back(trimmed);
  }
  // An empty array is a deliberate clearing and is stored. A list whose entries were all dropped
  // is not: the old servers stay, so one mistyped entry can't leave the user with none.
  if (!taken.empty() || it->empty()) s.stun = std::move(taken);
}

// Shared by the TURN URL and user name. Each is judged alone, so a refused URL doesn't stop a good
// user name from being stored.
void apply_turn_text(const Json& turn, std::string_view name, const std::string& path,
                     std::string& field, SettingsIssues& issues) {
  std::string text;
  if (!impl::read_text(turn, name, path, issues, text)) return;
  if (auto checked = impl::checked_setting_text(text))
    field = std::string(*checked);
  else
    add_issue(issues, path, K::InvalidValue);
}

void apply_ice(const Json& section, IceSettings& s, SettingsIssues& issues) {
  apply_stun_list(section, s, issues);
  if (const Json* turn = impl::read_section(section, "turn", "ice.turn", issues)) {
    apply_turn_text(*turn, "url", "ice.turn.url", s.turn.url, issues);
    apply_turn_text(*turn, "username", "ice.turn.username", s.turn.username, issues);
  }
  impl::read_flag(section, "forceRelay", "ice.forceRelay", issues, s.force_relay);
}

// A device id is kept as the device commands accept it, white space included
// (another text would no longer name the device); a blank text is no choice.
enum class DeviceText { Blank, Id, Invalid };
// The blank test comes first, so that text made only of white space counts as "no choice" and not
// as an invalid id. The id itself is tested untrimmed.
DeviceText device_text(std::string_view text) {
  if (tavro::support::trim_white_space(text).empty()) return DeviceText::Blank;
  return is_device_id(text) ? DeviceText::Id : DeviceText::Invalid;
}

// A camera may be unset, so its field is optional and null or blank clears it. The audio fields
// always hold a text, and there blank puts back the system default marker instead. An invalid id
// leaves the earlier device chosen in both cases.
void apply_devices(const Json& section, DeviceSettings& s, SettingsIssues& issues) {
  std::string text;
  switch (impl::read_optional_text(section, "camera", "devices.camera", issues, text)) {
    case OptionalText::Null:
      s.camera.reset();
      break;
    case OptionalText::Text:
      switch (device_text(text)) {
        case DeviceText::Blank:
          s.camera.reset();
          break;
        case DeviceText::Id:
          s.camera = std::move(text);
          break;
        case DeviceText::Invalid:
          add_issue(issues, "devices.camera", K::InvalidValue);
          break;
      }
      break;
    // An absent member means "unchanged", which is why it must not share the branch of null. For a
    // wrong type the old value stays as well.
    case OptionalText::Absent:
    case OptionalText::WrongType:
      break;
  }
  const auto audio = [&](std::string_view name, const std::string& path, std::string_view marker,
                         std::string& field) {
    std::string value;
    if (!impl::read_text(section, name, path, issues, value)) return;
    switch (device_text(value)) {
      case DeviceText::Blank:
        field = std::string(marker);
        break;
      case DeviceText::Id:
        field = std::move(value);
        break;
      case DeviceText::Invalid:
        add_issue(issues, path, K::InvalidValue);
        break;
    }
  };
  audio("audioIn", "devices.audioIn", kSystemDefaultAudioInput, s.audio_in);
  audio("audioOut", "devices.audioOut", kSystemDefaultAudioOutput, s.audio_out);
}

void apply_media(const Json& section, MediaSettings& s, SettingsIssues& issues) {
  impl::read_flag(section, "alwaysSendVideo", "media.alwaysSendVideo", issues, s.always_send_video);
  impl::read_enumeration(section, "cameraBackgroundStyle", "media.cameraBackgroundStyle", issues,
                         impl::kCameraBackgroundStyleNames, s.camera_background_style);
  impl::read_flag(section, "suppressBackgroundVoices", "media.suppressBackgroundVoices", issues,
                  s.suppress_background_voices);
}

// The enabled flag is applied before the list is looked at, so a malformed "custom" member doesn't
// block it.
void apply_curtain(const Json& section, CurtainSettings& s, SettingsIssues& issues) {
  impl::read_flag(section, "enabled", "curtain.enabled", issues, s.enabled);
  const auto it = section.find("custom");
  if (it == section.end()) return;
  if (!it->is_array()) {
    add_issue(issues, "curtain.custom", K::WrongType);
    return;
  }
  // The sets below are indexed by the numeric value of the app's os, so these values must stay
  // within 0 to 2; a further os needs a larger array.
  std::vector<AppIdentity> taken;
  // One key per taken entry and os: a long list costs its length, not its square.
  std::array<std::unordered_set<std::string>, 3> keys;
  // An entry whose key is already in the set for its os is skipped without an issue, and the first
  // one stays. The same id under two different os values counts as two apps.
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto app = app_identity_from_json((*it)[i]);
    // Control characters are refused anywhere in the id, trimmed ends included.
    const bool usable = app && app->id.size() <= kMaxSettingText &&
                        !impl::has_control_character(app->id) &&
                        !tavro::support::trim_white_space(app->id).empty();
    if (!usable) {
      add_issue(issues, element_path("curtain.custom", i), K::EntryDropped);
      continue;
    }
    // Kept unchanged: a trimmed id would no longer be the one the app has.
    if (keys[static_cast<std::size_t>(app->os)].insert(app_identity_key(app->os, app->id)).second)
      taken.push_back(std::move(*app));
  }
  // Replaces the whole list, even when each entry was dropped: unlike the STUN list, a non-empty
  // array without a usable entry leaves this one empty.
  s.custom = CurtainList(std::move(taken));
}

// Absolute on this platform means beginning with "/": drive-letter and UNC forms
// would be relative paths here and files would land in the working folder.
bool is_absolute_folder(std::string_view path) { return path.starts_with('/'); }

// Handles the folder and the two size limits independently, then brings the limits into line with
// each other. A bad folder doesn't keep the sizes from being applied.
void apply_files(const Json& section, FileSettings& s, SettingsIssues& issues) {
  std::string text;
  switch (impl::read_optional_text(section, "dir", "files.dir", issues, text)) {
    case OptionalText::Null:
      s.dir.reset();
      break;
    case OptionalText::Text: {
      // Unlike a device id, the path is stored trimmed. A text that is blank after trimming clears
      // the folder just as null does; "downloads/x" is refused because it doesn't begin with "/",
      // and a zero byte is refused because C file functions would end the path there.
      const auto trimmed = tavro::support::trim_white_space(text);
      if (trimmed.empty())
        s.dir.reset();
      else if (trimmed.size() <= kMaxSettingText &&
               trimmed.find('\0') == std::string_view::npos && is_absolute_folder(trimmed))
        s.dir = std::string(trimmed);
      else
        add_issue(issues, "files.dir", K::InvalidValue);
      break;
    }
    case OptionalText::Absent:
    case OptionalText::WrongType:
      break;
  }
  // Read into a local first, so that zero can be refused before it reaches the stored limit.
  std::uint64_t max_bytes = 0;
  if (impl::read_count(section, "maxBytes", "files.maxBytes", issues, max_bytes)) {
    if (max_bytes == 0)
      add_issue(issues, "files.maxBytes", K::InvalidValue);
    else
      s.max_bytes = max_bytes;
  }
  impl::read_count(section, "autoAcceptBytes", "files.autoAcceptBytes", issues,
                   s.auto_accept_bytes);
  // Keeps auto_accept_bytes <= max_bytes, and runs even when the patch names just one of them or
  // neither. With 100 and 80 stored, a patch setting maxBytes to 50 also lowers autoAcceptBytes to
  // 50, without an issue. Raising maxBytes again later doesn't bring the 80 back. It has to follow
  // both reads, since either may move its side of the limit.
  s.auto_accept_bytes = std::min(s.auto_accept_bytes, s.max_bytes);
}

// Reports each member outside the allowed names and stores none of them. Unknown members at the
// top level are treated differently: apply_patch passes those to carry_unknown_member. A new
// member of such a section must be added to the caller's list, or it is reported even though it
// was applied.
void reject_other_members(const Json& section, std::string_view path,
                          std::initializer_list<std::string_view> allowed,
                          SettingsIssues& issues) {
  for (auto it = section.begin(); it != section.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      add_issue(issues, join_path(path, it.key()), K::InvalidValue);
}

// Applies the identity and its handle one by one, then checks them as a pair. For either one null
// clears the value, and an unreadable value is reported and leaves the old one.
void apply_ovidra(const Json& section, OvidraProfile& s, SettingsIssues& issues) {
  if (const auto it = section.find("identity"); it != section.end()) {
    if (it->is_null()) {
      s.identity.reset();
    } else if (auto id = read_ovidra_identity(*it)) {
      s.identity = std::move(id).value();
    } else {
      add_issue(issues, "profile.ovidra.identity", K::WrongType);
    }
  }
  if (const auto it = section.find("contactIdentityHandle"); it != section.end()) {
    if (it->is_null()) {
      s.contact_identity_handle.reset();
    } else if (auto handle = read_public_key_handle(*it)) {
      s.contact_identity_handle = std::move(handle).value();
    } else {
      add_issue(issues, "profile.ovidra.contactIdentityHandle", K::WrongType);
    }
  }
  impl::read_flag(section, "onboardingDeferred", "profile.ovidra.onboardingDeferred", issues,
                  s.onboarding_deferred);
  reject_other_members(section, "profile.ovidra",
                       {"identity", "contactIdentityHandle", "onboardingDeferred"}, issues);
  // Both must be present or both absent, judged on the merged state and not on the patch alone. A
  // patch with just a new identity passes if a handle is already stored. A patch that sets only
  // the identity to null leaves the handle alone, so both are cleared and an issue is added. The
  // onboarding flag is not touched by this.
  if (s.identity.has_value() != s.contact_identity_handle.has_value()) {
    s.identity.reset();
    s.contact_identity_handle.reset();
    add_issue(issues, "profile.ovidra", K::InvalidValue);
  }
}

void apply_profile(const Json& section, ProfileSettings& s, SettingsIssues& issues) {
  std::string text;
  switch (impl::read_optional_text(section, "displayName", "profile.displayName", issues, text)) {
    case OptionalText::Null:
      s.display_name.reset();
      break;
    case OptionalText::Text:
      s.display_name = normalize_display_name(text);
      break;
    case OptionalText::Absent:
    case OptionalText::WrongType:
      break;
  }
  // "ovidra" is listed although it is handled below; without it a valid nested section would be
  // reported as unknown.
  reject_other_members(section, "profile", {"displayName", "ovidra"}, issues);
  if (const Json* ovidra = impl::read_section(section, "ovidra", "profile.ovidra", issues))
    apply_ovidra(*ovidra, s.ovidra, issues);
}

void apply_calendar(const Json& section, CalendarSettings& s, SettingsIssues& issues) {
  // A present array replaces the stored list completely, and dropped entries are just left out, so
  // an array without a usable entry empties it.
  if (const auto it = section.find("excludedCalendarIds"); it != section.end()) {
    if (!it->is_array()) {
      add_issue(issues, "calendar.excludedCalendarIds", K::WrongType);
    } else {
      std::vector<std::string> taken;
      for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& e = (*it)[i];
        // Ids are kept exactly as given: nothing is trimmed, and an id of spaces passes this test.
        // The string test must come first, because get_ref throws on another type.
        if (!e.is_string() || e.get_ref<const std::string&>().empty() ||
            e.get_ref<const std::string&>().size() > kMaxSettingText ||
            impl::has_control_character(e.get_ref<const std::string&>())) {
          add_issue(issues, element_path("calendar.excludedCalendarIds", i), K::EntryDropped);
          continue;
        }
        const auto& id = e.get_ref<const std::string&>();
        // Compared exactly, case included; "a", "b", "a" becomes "a", "b" with no issue for the
        // repeat.
        if (std::find(taken.begin(), taken.end(), id) == taken.end()) taken.push_back(id);
      }
      s.excluded_calendar_ids = std::move(taken);
    }
  }
  impl::read_flag(section, "onboardingDeferred", "calendar.onboardingDeferred", issues,
                  s.onboarding_deferred);
  reject_other_members(section, "calendar", {"excludedCalendarIds", "onboardingDeferred"}, issues);
}

}  // namespace

// Changes this object in place, section by section, so good members take effect even when others
// are refused. Returns what check_settings_version said about the patch, not whether the patch
// succeeded; failures are found in the issues. A patch that isn't an object changes nothing and
// returns false.
bool Settings::apply_patch(const nlohmann::json& patch, SettingsIssues& issues) {
  if (!patch.is_object()) {
    add_issue(issues, "", K::ExpectedObject);
    return false;
  }
  const bool newer = check_settings_version(patch, issues);

  // Sections run in this fixed order whatever the order in the patch, which also fixes the order
  // of their issues.
  if (const Json* s = impl::read_section(patch, "signaling", "signaling", issues))
    apply_signaling(*s, signaling, issues);
  if (const Json* s = impl::read_section(patch, "ice", "ice", issues)) apply_ice(*s, ice, issues);
  if (const Json* s = impl::read_section(patch, "share", "share", issues))
    impl::read_enumeration(*s, "quality", "share.quality", issues, impl::kShareQualityNames,
                           share.quality);
  if (const Json* s = impl::read_section(patch, "updates", "updates", issues))
    impl::read_flag(*s, "auto", "updates.auto", issues, updates.automatic);
  if (const Json* s = impl::read_section(patch, "devices", "devices", issues))
    apply_devices(*s, devices, issues);
  if (const Json* s = impl::read_section(patch, "media", "media", issues))
    apply_media(*s, media, issues);
  if (const Json* s = impl::read_section(patch, "curtain", "curtain", issues))
    apply_curtain(*s, curtain, issues);
  if (const Json* s = impl::read_section(patch, "pill", "pill", issues))
    impl::read_enumeration(*s, "orientation", "pill.orientation", issues,
                           impl::kPillOrientationNames, pill.orientation);
  if (const Json* s = impl::read_section(patch, "files", "files", issues))
    apply_files(*s, files, issues);
  if (const Json* s = impl::read_section(patch, "profile", "profile", issues))
    apply_profile(*s, profile, issues);
  if (const Json* s = impl::read_section(patch, "calendar", "calendar", issues))
    apply_calendar(*s, calendar, issues);

  // nlohmann::json iterates members in ascending byte order of their names.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // The order of the tests matters. Known names were dealt with above, and secret-looking names
    // must leave before the dotted test, because that one puts the name into an issue.
    const std::string& name = it.key();
    if (std::find(kKnownTopLevel.begin(), kKnownTopLevel.end(), name) != kKnownTopLevel.end())
      continue;
    // Secret-looking names are dropped silently, dotted or not.
    if (is_secret_key_name(name)) continue;
    // A dotted name is a member path meant to be expanded by the caller, not a
    // member to keep: storing it would make the change silently do nothing.
    if (name.find('.') != std::string::npos) {
      add_issue(issues, name, K::InvalidValue);
      continue;
    }
    impl::carry_unknown_member(name, it.value(), issues, extra);
  }
  // Set whatever version the patch named, since the object now holds the settings in this code's
  // own form; the return value is the only place where the result of the version check is passed
  // on.
  version = 1;
  return newer;
}

// The member pointer tells the loader which field of SettingsLoad receives the document.
SettingsLoad Settings::from_json(std::string_view text) {
  return impl::load_document(text, &SettingsLoad::settings);
}

}  // namespace qev::core
