// Reactions through the server: each peer gets its own copy signed for it, so
// a copy re-addressed to someone else never verifies; inbound ones are shown
// through the reaction book's sequence guard and rate; the own ones are
// bounded to the same rate before they are sent.
#include <chrono>

#include "qev/core/ids.hpp"
#include "session.hpp"
#include "tavro/support/random.hpp"

namespace qev::engine::impl {

void EngineSession::react(const std::string& emoji) {
  if (!is_allowed_reaction(emoji) || reaction_counter_ == UINT64_MAX) return;
  // A picker clicked in a loop sends no more than every receiver takes.
  if (!own_reactions_.admit(now())) return;
  ++reaction_counter_;
  const std::string id = make_reaction_id(reaction_counter_, proto::Uuid::random_v4());
  const std::string sent_at = format_sent_at(std::chrono::system_clock::now());
  const crypto::RoomKeys& room = *identity_.room_keys;
  auto client = context_->signaling_client();
  for (const auto& [peer, entry] : peers_) {
    if (entry.link_gone) continue;
    auto payload = make_signed_reaction(*identity_.identity_key, room, peer, id, emoji, sent_at);
    if (!payload) continue;
    // A refused send is the relay's loss; the reaction is shown locally anyway.
    if (client)
      static_cast<void>(client->send(proto::Envelope::reaction_to(
          room.room_id.view(), identity_.participant_id, peer, std::move(*payload))));
  }
  if (reactions_.accept(id, identity_.participant_id, emoji, now())) dirty_ = true;
}

void EngineSession::on_reaction(const proto::Envelope& envelope) {
  if (!envelope.from || !core::ParticipantId::parse(*envelope.from) || !envelope.reaction) return;
  const std::string& sender = *envelope.from;
  auto it = peers_.find(sender);
  if (!roster_lists(sender) && (it == peers_.end() || !it->second.healthy())) return;
  auto emoji = open_signed_reaction(sender, *envelope.reaction, *identity_.room_keys,
                                    identity_.participant_id);
  if (!emoji) return;
  if (reactions_.accept(envelope.reaction->id, sender, *emoji, now())) dirty_ = true;
}

}  // namespace qev::engine::impl
