// The checks every control message passes before it is written and after it is read.
#include "qev/core/ids.hpp"
#include "qev/core/invite.hpp"
#include "overloaded.hpp"
#include "qev/proto/ctl.hpp"
#include "tavro/support/text.hpp"

namespace qev::proto {

namespace {

using impl::Overloaded;
using tavro::support::err;
using tavro::support::Ok;
using Check = tavro::support::Result<void, ProtocolError>;

Check invalid(std::string_view field) { return err(ProtocolError::invalid_field(field)); }

bool consenters_ok(const std::vector<core::ParticipantId>& ids) {
  if (ids.size() > CONSENTER_LIMIT) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].view().size() != 32) return false;
    if (i > 0 && !(ids[i - 1].view() < ids[i].view())) return false;
  }
  return true;
}

bool decision_text_ok(std::string_view text) {
  if (tavro::support::trim_white_space(text).empty() || text.size() > 4096) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = tavro::support::next_code_point(text, pos);
    if (!cp) continue;
    const bool control = *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F);
    const bool allowed_space = (*cp >= 0x09 && *cp <= 0x0D) || *cp == 0x85;
    if (control && !allowed_space) return false;
  }
  return true;
}

Check check_decision(const DecisionUpdate& d) {
  if (d.round.is_nil() || d.id.is_nil() || d.revision == 0 || d.keptAtMs >= DECISION_KEPT_AT_LIMIT_MS ||
      !decision_text_ok(d.text))
    return invalid("decision.update");
  return Ok{};
}

Check check_card(const ContactCard& c) {
  if (!core::PublicKeyHandle::parse(c.pubkey) || c.sig.size() != 88) return invalid("contact.card");
  auto code = core::InviteCode::parse(c.code);
  if (!code || code->view() != c.code) return invalid("contact.card");
  return Ok{};
}

}  // namespace

tavro::support::Result<void, ProtocolError> CtlMessage::validate() const {
  return std::visit(
      Overloaded{
          [](const Hello&) -> Check { return Ok{}; },
          [](const RecordingRequest& m) -> Check { return m.round.is_nil() ? invalid("round") : Ok{}; },
          [](const RecordingConsent& m) -> Check { return m.round.is_nil() ? invalid("round") : Ok{}; },
          [](const RecordingState& m) -> Check {
            if (m.round.is_nil()) return invalid("round");
            if (m.stopReason.has_value() != (m.state == RecordingPhase::Stopped)) return invalid("stopReason");
            if (!consenters_ok(m.consenters)) return invalid("consenters");
            return Ok{};
          },
          [](const DecisionUpdate& m) -> Check { return check_decision(m); },
          [](const IdentityBind& m) -> Check {
            if (!core::PublicKeyHandle::parse(m.binding.pubkey) || m.binding.sig.size() != 88)
              return invalid("identity.bind");
            return Ok{};
          },
          [](const ContactCard& m) -> Check { return check_card(m); },
          [](const OvidraChallenge& m) -> Check {
            return m.refreshId && *m.refreshId == 0 ? invalid("refreshId") : Ok{};
          },
          [](const OvidraRefresh& m) -> Check { return m.requestId == 0 ? invalid("requestId") : Ok{}; },
          [](const OvidraProof& m) -> Check {
            if (!core::OvidraIdentity::parse(m.seed) || m.sig.size() != 88) return invalid("ovidra.proof");
            return Ok{};
          },
          [](const Resync&) -> Check { return Ok{}; },
          [](const Reneg&) -> Check { return Ok{}; },
          [](const Speaking&) -> Check { return Ok{}; },
          [](const ShareStart& m) -> Check {
            if (m.w < 1 || m.w > 32768) return invalid("w");
            if (m.h < 1 || m.h > 32768) return invalid("h");
            return Ok{};
          },
          [](const ShareStop&) -> Check { return Ok{}; },
          [](const SharePause&) -> Check { return Ok{}; },
          [](const StrokeEnd&) -> Check { return Ok{}; },
          [](const Chat& m) -> Check {
            if (m.text.empty()) return err(ProtocolError::missing_field("text"));
            if (m.text.size() > CHAT_TEXT_LIMIT) return invalid("text");
            return Ok{};
          },
          [](const FileOffer&) -> Check { return Ok{}; },
          [](const FileAccept&) -> Check { return Ok{}; },
          [](const FileDecline& m) -> Check {
            return m.reason == DeclineReason::Unknown ? Check(err(ProtocolError::unsendable("reason"))) : Ok{};
          },
          [](const FileDone&) -> Check { return Ok{}; },
          [](const FileCancel& m) -> Check {
            return m.reason == CancelReason::Unknown ? Check(err(ProtocolError::unsendable("reason"))) : Ok{};
          },
          [](const ControlRequest& m) -> Check { return m.requestId.is_nil() ? invalid("requestId") : Ok{}; },
          [](const ControlCancel& m) -> Check { return m.requestId.is_nil() ? invalid("requestId") : Ok{}; },
          [](const ControlGranted& m) -> Check {
            return m.requestId.is_nil() || m.generation == 0 ? invalid("control.granted") : Ok{};
          },
          [](const ControlDenied& m) -> Check { return m.requestId.is_nil() ? invalid("requestId") : Ok{}; },
          [](const ControlRevoked& m) -> Check { return m.generation == 0 ? invalid("generation") : Ok{}; },
      },
      body);
}

}  // namespace qev::proto
