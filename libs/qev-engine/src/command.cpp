/*
 * Renders engine commands as debug text by visiting the variant with one call operator per
 * alternative. Flags, peers and consent rounds are printed, while names, contacts, reactions,
 * answers and payloads give way to fixed placeholders. An alternative without a matching operator
 * stops std::visit from compiling, so whoever adds a command must decide here what its text may
 * show.
 */
#include "qev/engine/command.hpp"

#include "qev/core/redact.hpp"

namespace qev::engine {

namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

struct Form {
  std::string operator()(const cmd::SetMuted& c) const { return fmt::format("SetMuted({})", flag(c.muted)); }
  std::string operator()(const cmd::SetCustomizing& c) const {
    return fmt::format("SetCustomizing({})", flag(c.customizing));
  }
  std::string operator()(const cmd::SetCamera& c) const { return fmt::format("SetCamera({})", flag(c.on)); }
  std::string operator()(const cmd::CameraChanged&) const { return "CameraChanged(..)"; }
  std::string operator()(const cmd::SetDisplayName&) const {
    // The placeholder is looked up by redaction kind; the name in the command is not read at all,
    // which the unnamed parameter makes plain.
    return fmt::format("SetDisplayName({})", core::text(core::RedactionKind::DisplayName));
  }
  std::string operator()(const cmd::SetOvidraIdentity&) const { return "SetOvidraIdentity([redacted])"; }
  std::string operator()(const cmd::React&) const { return "React([redacted])"; }
  std::string operator()(const cmd::ShareContact&) const { return "ShareContact([redacted])"; }
  std::string operator()(const cmd::RequestDoorOffer& c) const { return fmt::format("RequestDoorOffer({})", c.peer); }
  // The peer stays readable so that the text can be matched to a door exchange, but the response
  // itself is withheld.
  std::string operator()(const cmd::RespondDoorChallenge& c) const {
    return fmt::format("RespondDoorChallenge({}, [redacted])", c.peer);
  }
  std::string operator()(const cmd::StartRecordingConsent&) const { return "StartRecordingConsent"; }
  // The round is shown because it tells consent exchanges apart; the participant's answer is
  // replaced.
  std::string operator()(const cmd::RespondRecordingConsent& c) const {
    return fmt::format("RespondRecordingConsent({}, <redacted>)", c.round.to_string());
  }
  std::string operator()(const cmd::StopRecordingConsent& c) const {
    return fmt::format("StopRecordingConsent({})", c.round.to_string());
  }
  std::string operator()(const cmd::RememberContact&) const { return "RememberContact([redacted])"; }
  std::string operator()(const cmd::LocalSpeaking& c) const {
    return fmt::format("LocalSpeaking({})", flag(c.speaking));
  }
  std::string operator()(const cmd::RetrySignaling&) const { return "RetrySignaling"; }
  std::string operator()(const cmd::NetworkChanged&) const { return "NetworkChanged"; }
  std::string operator()(const cmd::Leave&) const { return "Leave"; }
  std::string operator()(const cmd::Share&) const { return "Share(..)"; }
  std::string operator()(const cmd::Chat&) const { return "Chat(..)"; }
  std::string operator()(const cmd::Files&) const { return "Files(..)"; }
  std::string operator()(const cmd::Annotation&) const { return "Annotation(..)"; }
};

}  // namespace

std::string debug_text(const EngineCommand& command) { return std::visit(Form{}, command); }

// Every value other than Share reads as Annotation, so a further area would need its own case
// here.
std::string_view text(CommandArea a) { return a == CommandArea::Share ? "Share" : "Annotation"; }

}  // namespace qev::engine
