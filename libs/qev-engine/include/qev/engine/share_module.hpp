#pragma once
// Screen sharing and remote control inside a session: the local share's
// announcements and screen media, the viewed share, and both ends of remote
// control (requests, grants, input frames, held keys and buttons), decided by
// the session library's share and control rules. Runs on the session task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qev/engine/chat_module.hpp"
#include "qev/engine/modules.hpp"
#include "qev/proto/input.hpp"
#include "qev/session/share_glue.hpp"

namespace qev::engine {

// Input that leaves a key or button held must be followed within this time.
inline constexpr std::uint64_t kHeldInputLimit = 4'000'000'000;

namespace share_cmd {
struct Start {
  std::shared_ptr<rtc::LocalTrack> track;
  std::uint32_t width = 0, height = 0;
  proto::ShareSurface surface = proto::ShareSurface::Window;
  std::optional<proto::VideoCodec> codec;
  proto::Marks marks = proto::Marks::Vector;
};
struct ReplaceTrack {
  std::shared_ptr<rtc::LocalTrack> track;
};
struct CaptureSize {
  std::uint32_t width = 0, height = 0;
};
// Reasons above 1 are failures the application reports.
struct Abort {
  std::uint8_t reason = 0;
};
struct Pause {
  bool paused = false;
};
struct ViewerAck {
  std::string sharer;
  std::uint32_t share = 0;
};
struct Quality {
  std::uint8_t quality = 0;  // 0 detail, 1 motion
};
struct RequestControl {
  std::string sharer;
  std::uint32_t share = 0;
};
struct DenyControl {
  std::string requester;
};
struct EndControl {
  std::uint64_t generation = 0;  // the share generation of Begin
};
}  // namespace share_cmd

// The share commands that `ShareCommand` carries as `share::Other`.
struct ShareRequest final : ModuleRecord {
  using Value =
      std::variant<share_cmd::Start, share_cmd::ReplaceTrack, share_cmd::CaptureSize,
                   share_cmd::Abort, share_cmd::Pause, share_cmd::ViewerAck, share_cmd::Quality,
                   share_cmd::RequestControl, share_cmd::DenyControl, share_cmd::EndControl>;
  explicit ShareRequest(Value v) : value(std::move(v)) {}
  Value value;
};
ShareCommand share_command(ShareRequest::Value value);

// What the share module reports, carried by `ev::Share`.
struct ShareEvent final : ModuleRecord {
  struct LocalShareFailed {
    std::uint64_t generation = 0;
  };
  struct ShareStateChanged {
    session::ControlSnapshot snapshot;
  };
  // Without a snapshot after a request that cannot be made.
  struct ControlUnavailable {
    std::optional<session::ControlSnapshot> snapshot;
  };
  struct ControlEnded {
    std::uint64_t generation = 0;
  };
  // Accepted input of the controller, to be injected.
  struct RemoteInput {
    std::string sender;
    proto::ControlInputFrame frame;
  };
  // The current share and the local share's state after a change.
  struct Shares {
    session::ShareGlueEvent::ShareState state;
  };
  // The frame rate the local share's viewers are sent, after each apply.
  struct FrameRate {
    std::uint32_t fps = 0;
  };
  using Value = std::variant<LocalShareFailed, ShareStateChanged, ControlUnavailable, ControlEnded,
                             RemoteInput, Shares, FrameRate>;
  explicit ShareEvent(Value v) : value(std::move(v)) {}
  Value value;
};

class ShareModule final : public ShareModuleSlot {
 public:
  explicit ShareModule(ChatIdSource request_ids = system_chat_ids())
      : ids_(std::move(request_ids)) {}

  void on_peer_notice(Step& step, const PeerNotice& notice) override;
  void on_command(Step& step, const ShareCommand& command) override;
  void on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) override;
  void on_tick(Step& step) override;
  // A Control-channel frame that the session's intake decoded once already.
  void on_channel_data(Step& step, const std::string& sender, ModuleBytes frame) override;
  std::optional<session::SessionTime> next_deadline() const override;

  const session::ShareControl& control() const { return control_; }
  const session::ShareRules* rules() const { return rules_ ? &*rules_ : nullptr; }

 private:
  session::ShareRules& rules(const ModuleHost& host);
  void request(Step& step, const ShareRequest::Value& value);
  void remote_input(Step& step, const share::RemoteInput& input);
  // Carries out the rules' actions, keeps control in step, reports.
  void apply(Step& step, const session::ShareActions& actions);
  void take_control(Step& step);
  void state_changed(Step& step);
  void drain(Step& step);
  void arm_held(const ModuleHost& host);

  ChatIdSource ids_;
  std::optional<session::ShareRules> rules_;
  session::ShareControl control_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint32_t> reported_fps_;
};

}  // namespace qev::engine
