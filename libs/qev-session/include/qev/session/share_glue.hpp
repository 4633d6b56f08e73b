#pragma once
// What the share module does with the results of the share and remote-control
// rules: carrying out share actions, keeping remote control in step with the
// current share, ending control when held input went stale, publishing the
// control snapshot, and sending control messages and input frames.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/proto/input.hpp"
#include "qev/session/control_rules.hpp"
#include "qev/session/module_context.hpp"
#include "qev/session/screen_media.hpp"
#include "qev/session/share_rules.hpp"

namespace qev::session {

struct ShareGlueEvent {
  struct ShareState {
    std::optional<ShareRecord> current;
    LocalShareState local_state = LocalShareState::Idle;
    std::uint32_t local_share_id = 0;
    bool paused = false;
    ShareQuality quality = ShareQuality::Detail;
  };
  struct Snapshot {
    ControlSnapshot snapshot;
  };
  std::variant<ShareState, Snapshot> value;
};

// The share remote control follows: the current share, unless it is paused.
CurrentShare control_share(const ShareRules& rules);

// A copy to every peer of the broadcast list.
void send_ctl_to_all(ModuleContext& ctx, const proto::CtlMessage& message);
// Queues one encoded input frame on the sharer's link; false when it was not.
bool send_input_frame(ModuleContext& ctx, std::string_view sharer, const proto::ControlInputFrame& frame);
// Remote control is available, the peer's Control channel is open and it
// announced both control capabilities.
bool peer_can_control(const ModuleContext& ctx, std::string_view peer);

struct ShareControl {
  ControlRules control;
  ScreenMedia media;
  bool watchdog_armed = false;
  SessionTime watchdog_at = 0;
  proto::HeldInputState held;
  bool input_active = false;
  std::vector<ShareGlueEvent> events;

  void apply_share_actions(ModuleContext& ctx, const ShareRules& rules, const ShareActions& actions);
  void apply_share_state(ModuleContext& ctx, const ShareRules& rules);
  void release_stale_control(ModuleContext& ctx, const ShareRules& rules);
  void publish_state();

 private:
  void reset_input();
};

}  // namespace qev::session
