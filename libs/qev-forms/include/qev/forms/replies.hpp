#pragma once
// The structured replies of commands: the Ovidra capture and preview, the
// quick-invoke status, the updater's check, and the small replies of the
// share, update and remote-control commands.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/forms/write.hpp"

namespace qev::forms {

struct CapturePermissions {
  PermissionState microphone = PermissionState::Unknown;
  PermissionState camera = PermissionState::Unknown;
};

struct OvidraCaptureSession {
  std::uint64_t sessionId = 0;
  std::optional<std::string> callId;
  CapturePermissions permissions;
};

enum class OvidraPhase : std::uint8_t { Preparing, Listening, Ready, Retry, Failed };
QEV_FORMS_ENUM(OvidraPhase, 5, "preparing", "listening", "ready", "retry", "failed");

struct OvidraCapturePhase {
  std::uint64_t sessionId = 0;
  OvidraPhase phase = OvidraPhase::Preparing;
  CapturePermissions permissions;
  double progress = 0;
  std::optional<std::string> identity;
};

// The reply to a request for the next preview frame: tagged by "status",
// keys in lower case with underscores.
struct PreviewPending {
  std::uint64_t session_id = 0;
  std::optional<std::uint64_t> retry_after_ms;
};
struct PreviewIdle {
  std::uint64_t session_id = 0;
};
struct PreviewFrame {
  std::uint64_t session_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};
using OvidraPreviewStatus = std::variant<PreviewPending, PreviewIdle, PreviewFrame>;

enum class QuickInvokeState : std::uint8_t { Pending, Active, Rejected, Unavailable };
QEV_FORMS_ENUM(QuickInvokeState, 4, "pending", "active", "rejected", "unavailable");

struct QuickInvokeStatus {
  std::string accelerator;
  QuickInvokeState state = QuickInvokeState::Pending;
};

struct UpdateInfo {
  std::uint32_t rid = 0;
  std::string currentVersion;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json rawJson;  // the release manifest as received
};

// One entry of list_share_sources.
struct ShareSource {
  std::string id;
  std::string title;
  std::optional<std::string> appName;
  SurfaceKind surface = SurfaceKind::Window;
  std::optional<Size> size;
};

// The reply of check_for_updates_command.
struct UpdateAvailability {
  std::optional<std::string> available;
  std::optional<std::string> notes;
};

// The reply of grant_control and deny_control.
enum class ControlReply : std::uint8_t { Sent, AccessibilityRequired, Ignored };
QEV_FORMS_ENUM(ControlReply, 3, "sent", "accessibilityRequired", "ignored");

WriteResult<std::string> to_json(const OvidraCaptureSession& reply);
// The two capture-phase commands and the updater's check reply null when
// there is nothing to report.
WriteResult<std::string> to_json(const std::optional<OvidraCapturePhase>& reply);
WriteResult<std::string> to_json(const OvidraPreviewStatus& reply);
WriteResult<std::string> to_json(const QuickInvokeStatus& reply);
WriteResult<std::string> to_json(const std::optional<UpdateInfo>& reply);
WriteResult<std::string> to_json(std::span<const ShareSource> sources);
WriteResult<std::string> to_json(const UpdateAvailability& reply);
std::string to_json(ControlReply reply);

}  // namespace qev::forms
