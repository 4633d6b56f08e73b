#pragma once
// What the application asks of a running session. The variant order is the
// command's index; its debug form (`debug_text`) is the only way a command
// reaches the log and never shows names, identities, emoji, codes or answers.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "qev/proto/input.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::engine {

// The payload of a feature module's command or event. The modules define
// their records as subclasses; the session carries them unchanged.
class ModuleRecord {
 public:
  virtual ~ModuleRecord() = default;
};
using ModulePayload = std::shared_ptr<const ModuleRecord>;

// The share module's commands, as far as the handle treats them apart.
namespace share {
struct Begin {  // a new share from a source pick
  std::uint64_t value = 0;
};
struct Stop {};
struct Abort {};
struct GrantControl {
  std::string peer;
};
// Revokes remote control of one share.
struct RevokeControl {
  std::string sharer;
  std::uint32_t generation = 0;
  std::uint64_t token = 0;
};
// One remote-control input for a remote sharer; goes through the InputQueue.
struct RemoteInput {
  proto::ControlInput input;
  std::string share_id;
  std::string sharer;
  std::uint32_t generation = 0;
  std::uint64_t token = 0;
};
// Every other command of the share module.
struct Other {
  ModulePayload body;
};
// The event that hands a refused Begin's value back (a contact chat shares nothing).
struct BeginRefused final : ModuleRecord {
  explicit BeginRefused(std::uint64_t v) : value(v) {}
  std::uint64_t value = 0;
};
}  // namespace share
using ShareCommand = std::variant<share::Begin, share::Stop, share::Abort, share::GrantControl,
                                  share::RevokeControl, share::RemoteInput, share::Other>;

struct ChatCommand { ModulePayload body; };
struct FilesCommand { ModulePayload body; };
struct AnnotationCommand { ModulePayload body; };

namespace cmd {
struct SetMuted { bool muted = false; };
struct SetCustomizing { bool customizing = false; };
struct SetCamera { bool on = false; };
// The local video changed (`generation`: the gate's count), or a hold of it
// ended: then every peer's camera sender follows the gate again.
struct CameraChanged {
  std::uint64_t generation = 0;
  bool hold_released = false;
};
struct SetDisplayName { std::string name; };
struct SetOvidraIdentity { std::string identity; };
struct React { std::string emoji; };
struct ShareContact { std::string peer; std::string code; };
struct RequestDoorOffer { std::string peer; std::uint64_t request = 0; };
struct RespondDoorChallenge { std::string peer; std::string answer; std::uint64_t challenge = 0; };
struct StartRecordingConsent {};
struct RespondRecordingConsent { bool accept = false; proto::Uuid round; };
struct StopRecordingConsent { proto::Uuid round; };
struct RememberContact { std::string id; std::string name; };
struct LocalSpeaking { bool speaking = false; };
struct RetrySignaling {};
struct NetworkChanged {};
struct Leave {};
struct Share { ShareCommand command; };
struct Chat { ChatCommand command; };
struct Files { FilesCommand command; };
struct Annotation { AnnotationCommand command; };
}  // namespace cmd

using EngineCommand =
    std::variant<cmd::SetMuted, cmd::SetCustomizing, cmd::SetCamera, cmd::CameraChanged, cmd::SetDisplayName,
                 cmd::SetOvidraIdentity, cmd::React, cmd::ShareContact, cmd::RequestDoorOffer,
                 cmd::RespondDoorChallenge, cmd::StartRecordingConsent, cmd::RespondRecordingConsent,
                 cmd::StopRecordingConsent, cmd::RememberContact, cmd::LocalSpeaking, cmd::RetrySignaling,
                 cmd::NetworkChanged, cmd::Leave, cmd::Share, cmd::Chat, cmd::Files, cmd::Annotation>;

// "SetMuted(true)", "SetDisplayName(<redacted:display-name>)", "Share(..)", ...
std::string debug_text(const EngineCommand& command);

// The area of a command that a contact chat refuses.
enum class CommandArea : std::uint8_t { Share = 0, Annotation = 1 };
std::string_view text(CommandArea a);  // "Share", "Annotation"

}  // namespace qev::engine

template <>
struct fmt::formatter<qev::engine::EngineCommand> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::engine::EngineCommand& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::engine::debug_text(c), ctx);
  }
};
