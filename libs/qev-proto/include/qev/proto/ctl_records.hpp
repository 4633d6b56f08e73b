#pragma once
// Records carried by control-channel messages: hello with capabilities, share
// announcements, contact cards and bindings, decisions, file transfer and
// remote control. Members carry their JSON names.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qev/proto/uuid.hpp"

namespace qev::proto {

inline constexpr std::uint32_t CTL_PROTOCOL_VERSION = 1;
// What this program writes into its hello.
inline constexpr std::string_view HELLO_APP = "qev";
inline constexpr std::string_view HELLO_OS = "linux";

enum class VideoCodec : std::uint8_t { Vp8 = 0, Vp9 = 1, Av1 = 2, H264 = 3 };
// "vp8", "vp9", "av1", "h264".
std::string_view text(VideoCodec c);
std::optional<VideoCodec> parse_video_codec(std::string_view text);
// Keeps, in order, every element that is a string naming a codec exactly; drops the rest.
std::vector<VideoCodec> read_codec_list(const std::vector<nlohmann::json>& elements);

struct Caps {
  std::vector<VideoCodec> dec;
  std::optional<std::vector<VideoCodec>> hwEnc;
  std::uint32_t cores = 0;
  bool files = false;
  std::uint64_t maxFile = 0;
  bool control = false;
  bool controlHeldSyncV1 = false;
  bool ovidraProofV2 = false;
  bool recordingConsentV2 = false;
  bool operator==(const Caps&) const = default;
};

struct Hello {
  std::uint32_t v = CTL_PROTOCOL_VERSION;
  std::string app;
  std::string ver;
  std::string os;
  Caps caps;
  bool operator==(const Hello&) const = default;

  // The form decoding gives for an unreadable hello of another version.
  static Hello version_only(std::uint32_t version);
};

enum class ShareSurface : std::uint8_t { Window = 0, Monitor = 1 };
enum class Marks : std::uint8_t { Vector = 0, Burned = 1 };
enum class RecordingPhase : std::uint8_t { Idle = 0, Requesting = 1, Active = 2, Paused = 3, Stopped = 4 };
enum class RecordingStopReason : std::uint8_t { Declined = 0, Timeout = 1, Ended = 2 };
std::string_view text(ShareSurface v);
std::string_view text(Marks v);
std::string_view text(RecordingPhase v);
std::string_view text(RecordingStopReason v);
std::optional<ShareSurface> parse_share_surface(std::string_view text);
std::optional<Marks> parse_marks(std::string_view text);
std::optional<RecordingPhase> parse_recording_phase(std::string_view text);
std::optional<RecordingStopReason> parse_recording_stop_reason(std::string_view text);

struct ShareStart {
  std::uint32_t id = 0;
  ShareSurface surface = ShareSurface::Window;
  std::uint32_t w = 0;  // 1..32768
  std::uint32_t h = 0;  // 1..32768
  Marks marks = Marks::Vector;
  std::optional<VideoCodec> codec;
  bool operator==(const ShareStart&) const = default;
};

struct ContactBinding {
  std::string pubkey;  // a public-key handle
  std::string sig;     // a signature text
  bool operator==(const ContactBinding&) const = default;
};

struct ContactCard {
  std::string pubkey;
  std::string code;  // a normalized invite code
  std::string sig;
  bool operator==(const ContactCard&) const = default;
};

inline constexpr std::uint64_t DECISION_KEPT_AT_LIMIT_MS = 253402300800000;  // year 10000

struct DecisionUpdate {
  Uuid round;
  Uuid id;
  std::uint32_t revision = 0;
  std::uint64_t keptAtMs = 0;
  std::string text;
  bool operator==(const DecisionUpdate&) const = default;
};

// Reasons a newer peer may send read as Unknown, which is never sent.
enum class DeclineReason : std::uint8_t { Size = 0, Limit = 1, Busy = 2, User = 3, Unknown = 4 };
enum class CancelReason : std::uint8_t { Expired = 0, Stalled = 1, Invalid = 2, User = 3, Unknown = 4 };
enum class CancelBy : std::uint8_t { Sender = 0, Receiver = 1 };
// Names as written; Unknown gives "unknown" for logs only (it has no wire text).
std::string_view text(DeclineReason v);
std::string_view text(CancelReason v);
std::string_view text(CancelBy v);
// A wire name; any other text gives Unknown.
DeclineReason parse_decline_reason(std::string_view text);
CancelReason parse_cancel_reason(std::string_view text);
std::optional<CancelBy> parse_cancel_by(std::string_view text);

struct FileOffer {
  Uuid tid;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileOffer&) const = default;
};
struct FileAccept {
  Uuid tid;
  bool operator==(const FileAccept&) const = default;
};
struct FileDecline {
  Uuid tid;
  DeclineReason reason = DeclineReason::User;
  bool operator==(const FileDecline&) const = default;
};
struct FileDone {
  Uuid tid;
  std::array<std::uint8_t, 32> sha256{};
  bool operator==(const FileDone&) const = default;
};
struct FileCancel {
  Uuid tid;
  CancelBy by = CancelBy::Sender;
  std::optional<CancelReason> reason;
  bool operator==(const FileCancel&) const = default;
};

struct ControlRequest {
  std::uint32_t shareId = 0;
  Uuid requestId;
  bool operator==(const ControlRequest&) const = default;
};
struct ControlCancel {
  std::uint32_t shareId = 0;
  Uuid requestId;
  bool operator==(const ControlCancel&) const = default;
};
struct ControlGranted {
  std::uint32_t shareId = 0;
  Uuid requestId;
  std::uint64_t generation = 0;
  bool operator==(const ControlGranted&) const = default;
};
struct ControlDenied {
  std::uint32_t shareId = 0;
  Uuid requestId;
  bool operator==(const ControlDenied&) const = default;
};
struct ControlRevoked {
  std::uint32_t shareId = 0;
  std::uint64_t generation = 0;
  bool operator==(const ControlRevoked&) const = default;
};

}  // namespace qev::proto
