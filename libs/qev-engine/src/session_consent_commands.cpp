// The application's commands of the exchanges with other participants: the
// reaction, contact-card and door commands, the three consent commands and a
// new own Ovidra identity. The consent round and the Ovidra exchange keep the
// rules; what they report becomes session events.
#include "session.hpp"
#include "tavro/support/random.hpp"

namespace qev::engine::impl {

namespace {

// A fresh round id; the round refuses an all-zero one.
proto::Uuid random_round_id() {
  proto::Uuid u;
  tavro::support::random_fill(u.bytes);
  return u;
}

}  // namespace

std::vector<std::string> EngineSession::other_roster_ids() const {
  std::vector<std::string> out;
  for (const auto& e : roster_.entries())
    if (e.id != identity_.participant_id) out.push_back(e.id);
  return out;
}

void EngineSession::set_ovidra_identity(std::string identity) {
  if (identity_.ovidra_identity == identity) return;
  identity_.ovidra_identity = identity;
  queue_presence();
  ovidra_.set_identity(std::move(identity), other_roster_ids(), ovidra_peers_);
  dirty_ = true;
}

bool EngineSession::handle_exchange_command(EngineCommand& command) {
  if (auto* c = std::get_if<cmd::React>(&command)) {
    react(c->emoji);
  } else if (auto* c = std::get_if<cmd::ShareContact>(&command)) {
    share_contact(c->peer, c->code);
  } else if (auto* c = std::get_if<cmd::RequestDoorOffer>(&command)) {
    request_door_offer(c->peer, c->request);
  } else if (auto* c = std::get_if<cmd::RespondDoorChallenge>(&command)) {
    respond_door_challenge(c->peer, c->answer, c->challenge);
  } else if (std::holds_alternative<cmd::StartRecordingConsent>(command)) {
    // A peer being torn down is no candidate: it would refuse the round.
    recording_.start(now(), consent_candidates(), random_round_id(), consent_peers_);
  } else if (auto* c = std::get_if<cmd::RespondRecordingConsent>(&command)) {
    recording_.respond(now(), c->round, c->accept, consent_peers_);
  } else if (auto* c = std::get_if<cmd::StopRecordingConsent>(&command)) {
    recording_.stop(c->round, consent_peers_);
  } else if (auto* c = std::get_if<cmd::SetOvidraIdentity>(&command)) {
    set_ovidra_identity(std::move(c->identity));
  } else {
    return false;
  }
  take_round_outputs();
  return true;
}

}  // namespace qev::engine::impl
