// The Ovidra proof exchange. A proof counts only for the challenge this
// session sent and only once, so a recorded proof cannot be replayed.
#include "qev/engine/ovidra_exchange.hpp"

#include <algorithm>

#include "qev/crypto/statements.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/random.hpp"

namespace qev::engine {

namespace {
constexpr std::string_view kTarget = "qev_engine::session";
}

NonceSource system_nonces() {
  return [] {
    std::optional<OvidraNonce> out;
    auto bytes = tavro::support::random_bytes(32);
    if (bytes.size() != 32) return out;
    out.emplace();
    std::copy(bytes.begin(), bytes.end(), out->begin());
    return out;
  };
}

OvidraExchange::OvidraExchange(std::shared_ptr<const crypto::IdentityKey> key,
                               std::shared_ptr<const crypto::RoomKeys> room, bool own_v2,
                               std::optional<std::string> own_identity, NonceSource nonces)
    : key_(std::move(key)),
      room_(std::move(room)),
      own_v2_(own_v2),
      own_identity_(std::move(own_identity)),
      nonces_(std::move(nonces)) {}

bool OvidraExchange::add_request(std::string_view id) {
  return own_v2_ && requests_.emplace(id).second;
}

bool OvidraExchange::is_v2_peer(std::string_view id, const OvidraPeers& peers) const {
  return own_v2_ && requests_.contains(id) && peers.linked_hello(id) == true;
}

const OvidraPeerState* OvidraExchange::state(std::string_view id) const {
  auto it = state_.find(id);
  return it == state_.end() ? nullptr : &it->second;
}

void OvidraExchange::verified(std::string_view id, std::optional<std::string> identity,
                              OvidraPeers& peers) {
  if (peers.set_verified(id, std::move(identity))) dirty_ = true;
}

void OvidraExchange::check(std::string_view id, OvidraPeers& peers) {
  if (requests_.contains(id)) {
    challenge(id, std::nullopt, peers);
    answer(id, peers);
    check_early_proof(id, peers);
    return;
  }
  if (peers.linked_hello(id) != false) return;  // no usable entry, or a challenge peer
  std::optional<std::string> result;
  auto ad = peers.advertised(id);
  auto pin = peers.pinned_key(id);
  if (ad && pin &&
      crypto::verify_ovidra_proof_v1(*pin, room_->room_id.view(), id, ad->first, ad->second))
    result = ad->first;
  verified(id, std::move(result), peers);
}

void OvidraExchange::challenge(std::string_view id, std::optional<std::uint32_t> refresh,
                               OvidraPeers& peers) {
  if (!is_v2_peer(id, peers)) return;
  auto& s = at(id);
  if (s.challenge_sent) return;
  s.challenge_sent = true;
  auto nonce = nonces_ ? nonces_() : std::nullopt;
  if (!nonce) {
    QEV_WARN(kTarget).text("peer", id).msg("Ovidra proof challenge generation failed");
    return;
  }
  s.sent_challenge = *nonce;
  s.sent_refresh = refresh;
  peers.post(id, proto::OvidraChallenge{*nonce, refresh});
}

void OvidraExchange::answer(std::string_view id, OvidraPeers& peers) {
  if (!is_v2_peer(id, peers) || !own_identity_) return;
  auto& s = at(id);
  if (!s.received_challenge || s.answered) return;
  s.answered = true;
  auto sig =
      crypto::sign_ovidra_proof_v2(*key_, room_->room_id.view(), key_->participant_id().view(), id,
                                   *s.received_challenge, *own_identity_);
  if (!sig) return;
  peers.post(id, proto::OvidraProof{*s.received_challenge, *own_identity_, sig->str()});
  if (s.own_refresh && s.received_refresh == s.own_refresh) s.own_refresh.reset();
}

void OvidraExchange::on_challenge(std::string_view id, const proto::OvidraChallenge& m,
                                  OvidraPeers& peers) {
  if (!is_v2_peer(id, peers)) return;
  auto& s = at(id);
  if (s.received_challenge || s.answered) return;
  if (m.refreshId ? (m.refreshId != s.own_refresh && m.refreshId != s.peer_refresh)
                  : (s.own_refresh || s.peer_refresh))
    return;
  s.received_challenge = m.challenge;
  s.received_refresh = m.refreshId;
  answer(id, peers);
}

void OvidraExchange::on_refresh(std::string_view id, const proto::OvidraRefresh& m,
                                OvidraPeers& peers) {
  if (!is_v2_peer(id, peers)) return;
  auto& s = at(id);
  if (m.requestId == 0 || m.requestId <= s.peer_refresh_counter) return;
  s.peer_refresh_counter = m.requestId;
  if (s.peer_refresh) return;
  s.peer_refresh = m.requestId;
  s.challenge_sent = false;
  s.sent_challenge.reset();
  s.sent_refresh.reset();
  s.early_proof.reset();
  verified(id, std::nullopt, peers);
  challenge(id, m.requestId, peers);
}

void OvidraExchange::on_proof(std::string_view id, const proto::OvidraProof& m,
                              OvidraPeers& peers) {
  if (!is_v2_peer(id, peers)) return;
  auto& s = at(id);
  if (!s.sent_challenge || *s.sent_challenge != m.challenge) return;
  s.sent_challenge.reset();
  s.sent_refresh.reset();
  s.peer_refresh.reset();
  s.early_proof.reset();
  auto ad = peers.advertised(id);
  // A well-formed seed that the presence has not brought yet waits for it.
  if (core::OvidraIdentity::parse(m.seed) && (!ad || ad->first != m.seed)) s.early_proof = m;
  verified(id, proof_result(id, m, peers), peers);
}

std::optional<std::string> OvidraExchange::proof_result(std::string_view id,
                                                        const proto::OvidraProof& m,
                                                        OvidraPeers& peers) const {
  auto ad = peers.advertised(id);
  auto pin = peers.pinned_key(id);
  if (core::OvidraIdentity::parse(m.seed) && ad && ad->first == m.seed && pin &&
      crypto::verify_ovidra_proof_v2(*pin, room_->room_id.view(), id, key_->participant_id().view(),
                                     m.challenge, m.seed, m.sig))
    return m.seed;
  return std::nullopt;
}

void OvidraExchange::check_early_proof(std::string_view id, OvidraPeers& peers) {
  auto it = state_.find(id);
  if (it == state_.end() || !it->second.early_proof) return;
  auto ad = peers.advertised(id);
  if (!ad || ad->first != it->second.early_proof->seed) return;
  const proto::OvidraProof proof = *std::exchange(it->second.early_proof, std::nullopt);
  verified(id, proof_result(id, proof, peers), peers);
}

void OvidraExchange::set_identity(std::optional<std::string> identity,
                                  const std::vector<std::string>& roster_ids, OvidraPeers& peers) {
  const bool had_identity = own_identity_.has_value();
  own_identity_ = std::move(identity);
  for (const auto& id : roster_ids) {
    if (!is_v2_peer(id, peers)) {
      check(id, peers);
      continue;
    }
    auto& s = at(id);
    if (!had_identity && s.received_challenge && !s.answered) {
      answer(id, peers);  // a challenge kept until there was something to prove
      continue;
    }
    if (s.own_refresh || s.own_refresh_counter == UINT32_MAX) continue;
    s.own_refresh = ++s.own_refresh_counter;
    s.received_challenge.reset();
    s.received_refresh.reset();
    s.answered = false;
    peers.post(id, proto::OvidraRefresh{*s.own_refresh});
  }
}

void OvidraExchange::entry_made(std::string_view id, OvidraPeers& peers) {
  clear(id);
  if (requests_.contains(id)) verified(id, std::nullopt, peers);
}

}  // namespace qev::engine
