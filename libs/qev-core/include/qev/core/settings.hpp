#pragma once
// The settings document (settings.json): the record with its defaults, the
// reader and writer, and patches that judge each member on its own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/core/constants.hpp"
#include "qev/core/curtain_list.hpp"
#include "qev/core/ids.hpp"
#include "qev/core/settings_issue.hpp"
#include "tavro/support/result.hpp"

namespace qev::core {

enum class ShareQuality : std::uint8_t { Detail, Motion };
enum class CameraBackgroundStyle : std::uint8_t {
  None,
  SoftBlur,
  Ovidra,
  Fjord,
  Lyng,
  Paper,
  ArcticNight,
  CabinGlow,
};
enum class PillOrientation : std::uint8_t { Horizontal, Vertical };

// JSON names: "detail", "softBlur", "horizontal", ...
std::string_view text(ShareQuality v);
std::string_view text(CameraBackgroundStyle v);
std::string_view text(PillOrientation v);
std::optional<ShareQuality> parse_share_quality(std::string_view text);
std::optional<CameraBackgroundStyle> parse_camera_background_style(std::string_view text);
std::optional<PillOrientation> parse_pill_orientation(std::string_view text);

inline constexpr std::string_view kSystemDefaultAudioInput = "qev.audioInput.systemDefault";
inline constexpr std::string_view kSystemDefaultAudioOutput = "qev.audio.systemDefault";

struct SignalingSettings {
  std::string url{kDefaultSignalingUrl};
  bool operator==(const SignalingSettings&) const = default;
};

struct TurnSettings {
  std::string url;
  std::string username;  // the credential lives in the secret store, never here
  bool operator==(const TurnSettings&) const = default;
};

struct IceSettings {
  std::vector<std::string> stun{std::string(kDefaultStunServers[0]),
                                std::string(kDefaultStunServers[1])};
  TurnSettings turn;
  bool force_relay = false;
  bool operator==(const IceSettings&) const = default;
};

struct ShareSettings {
  ShareQuality quality = ShareQuality::Detail;
  bool operator==(const ShareSettings&) const = default;
};

struct UpdateSettings {
  bool automatic = true;  // "auto"
  bool operator==(const UpdateSettings&) const = default;
};

struct DeviceSettings {
  std::optional<std::string> camera;
  std::string audio_in{kSystemDefaultAudioInput};
  std::string audio_out{kSystemDefaultAudioOutput};
  bool operator==(const DeviceSettings&) const = default;
};

struct MediaSettings {
  bool always_send_video = false;
  CameraBackgroundStyle camera_background_style = CameraBackgroundStyle::None;
  bool suppress_background_voices = false;
  bool operator==(const MediaSettings&) const = default;
};

struct CurtainSettings {
  bool enabled = true;
  CurtainList custom;
  bool operator==(const CurtainSettings&) const = default;
};

struct PillSettings {
  PillOrientation orientation = PillOrientation::Horizontal;
  bool operator==(const PillSettings&) const = default;
};

struct FileSettings {
  std::optional<std::string> dir;
  std::uint64_t max_bytes = 268435456;
  std::uint64_t auto_accept_bytes = 0;
  bool operator==(const FileSettings&) const = default;
};

struct OvidraProfile {
  std::optional<OvidraIdentity> identity;
  std::optional<PublicKeyHandle> contact_identity_handle;
  bool onboarding_deferred = false;
  bool operator==(const OvidraProfile&) const = default;
};

struct ProfileSettings {
  std::optional<std::string> display_name;
  OvidraProfile ovidra;
  bool operator==(const ProfileSettings&) const = default;
};

struct CalendarSettings {
  std::vector<std::string> excluded_calendar_ids;
  bool onboarding_deferred = false;
  bool operator==(const CalendarSettings&) const = default;
};

struct SettingsLoad;

struct Settings {
  std::uint32_t version = 1;
  SignalingSettings signaling;
  IceSettings ice;
  ShareSettings share;
  UpdateSettings updates;
  DeviceSettings devices;
  MediaSettings media;
  CurtainSettings curtain;
  PillSettings pill;
  FileSettings files;
  ProfileSettings profile;
  CalendarSettings calendar;
  // Unrecognised top-level members, by name in byte order, written after "calendar".
  std::map<std::string, nlohmann::json> extra;

  // The defaults (a value-initialised record holds them too).
  static Settings defaults() { return Settings{}; }

  // Never fails: every problem is an issue and the member keeps its default.
  static SettingsLoad from_json(std::string_view text);

  // Applies a patch shaped like the document; true when it carries a newer version.
  bool apply_patch(const nlohmann::json& patch, SettingsIssues& issues);

  // The document text: two-space indentation, fixed member order. An error
  // (never "{}") when the writer fails, so the caller keeps the old file.
  tavro::support::Result<std::string, SerializeError> serialize() const;

  bool operator==(const Settings&) const = default;
};

struct SettingsLoad {
  Settings settings;
  SettingsIssues issues;
  bool written_by_newer_version = false;
};

// Trimmed; empty gives the default endpoint; "ws://" and "wss://" kept as typed;
// anything else gets "wss://" in front.
std::string normalize_signaling_url(std::string_view text);
// Secure URLs may point anywhere (user information without a password);
// plain ones only reach this machine and carry no user information.
bool signaling_url_is_acceptable(std::string_view url);
// At most 2048 bytes, no white space, no further "://", a usable authority.
bool url_is_well_formed(std::string_view url, std::string_view rest);

}  // namespace qev::core
