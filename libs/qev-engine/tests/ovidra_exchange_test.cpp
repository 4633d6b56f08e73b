// The Ovidra proof exchange between two sessions: challenges, proofs,
// refreshes, and the presence proof of a peer without challenges.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "qev/crypto/statements.hpp"
#include "qev/engine/ovidra_exchange.hpp"

namespace qev::engine {
namespace {

// Drives the proof exchange without a network. Pair joins two exchanges and two Side fakes by one
// shared queue: whatever an exchange posts lands there, and deliver_all carries it to the other
// exchange until nothing is left. A test then reads `shown` to learn which identity a side holds
// as verified, and the queue to learn what was sent. Keys, identities and nonces come from small
// fixed numbers, so a test can rebuild an expected value by calling the same helper again.
std::shared_ptr<const crypto::IdentityKey> key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return std::make_shared<const crypto::IdentityKey>(crypto::IdentityKey::from_seed(seed));
}

std::string identity_of(std::uint8_t n) {
  std::array<std::uint8_t, 5> sig{n, 1, 2, 3, 4};
  std::array<std::uint8_t, 8> seed{n};
  return core::OvidraIdentity::derive(sig, seed).str();
}

// Routing uses `to`, while `from` becomes the peer id that the receiving handler is given.
struct Message {
  std::string from, to;
  proto::CtlBody body;
};

// One side's view of its single peer.
struct Side final : OvidraPeers {
  std::string own, peer;
  // False stands for a hello without challenge proofs, which leads to the presence proof instead.
  std::optional<bool> hello = true;  // v2
  std::optional<core::PublicKeyHandle> pin;
  // The identity the peer advertises and its presence signature; the signature stays empty for
  // peers that prove themselves by challenge.
  std::optional<std::pair<std::string, std::string>> ad;
  std::optional<std::string> shown;
  // Not owned. It must point to a queue before anything is posted, which Pair's constructor sees
  // to.
  std::deque<Message>* wire = nullptr;

  std::optional<bool> linked_hello(std::string_view id) const override {
    return id == peer ? hello : std::nullopt;
  }
  std::optional<core::PublicKeyHandle> pinned_key(std::string_view id) const override {
    return id == peer ? pin : std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> advertised(
      std::string_view id) const override {
    return id == peer ? ad : std::nullopt;
  }
  bool set_verified(std::string_view, std::optional<std::string> identity) override {
    // Compared before the move, since afterwards the old value is gone and the result could not
    // tell a change from a repeat.
    const bool changed = shown != identity;
    shown = std::move(identity);
    return changed;
  }
  void post(std::string_view id, proto::CtlBody m) override {
    wire->push_back({own, std::string(id), std::move(m)});
  }
};

// Each call fills a whole nonce with one byte value and then steps it, so a start of 10 yields a
// nonce of 10s, then one of 11s. The count lives in the returned closure, which is why the lambda
// is mutable.
NonceSource counting_nonces(std::uint8_t start) {
  return [n = start]() mutable {
    OvidraNonce x{};
    x.fill(n++);
    return std::optional(x);
  };
}

// The keys and the room are declared before the exchanges because the initializers of `xa` and
// `xb` read them. Both sides point into `wire`, so a copied Pair would still post to the queue of
// the first one.
struct Pair {
  std::shared_ptr<const crypto::IdentityKey> ka = key_of(1), kb = key_of(2);
  std::shared_ptr<const crypto::RoomKeys> room =
      std::make_shared<const crypto::RoomKeys>(crypto::RoomKeys::derive("ABCDE-FGHJK-LMNPQ-RSTUV"));
  std::deque<Message> wire;
  Side a, b;
  OvidraExchange xa{ka, room, true, identity_of(1), counting_nonces(10)};
  OvidraExchange xb{kb, room, true, identity_of(2), counting_nonces(50)};
  std::size_t delivered = 0;

  Pair() {
    a.own = ka->participant_id().str();
    b.own = kb->participant_id().str();
    a.peer = b.own;
    b.peer = a.own;
    // Each side pins the other's key and expects the other's identity; crossing these wrongly
    // would make each proof fail.
    a.pin = kb->public_key();
    b.pin = ka->public_key();
    a.ad = std::pair{identity_of(2), std::string()};
    b.ad = std::pair{identity_of(1), std::string()};
    a.wire = b.wire = &wire;
    xa.add_request(a.peer);
    xb.add_request(b.peer);
  }
  // Also delivers the replies that handlers post meanwhile, so it returns only once both sides
  // have gone quiet.
  void deliver_all() {
    while (!wire.empty()) {
      // Taken off the queue before the handler runs, because the handler may append to the same
      // queue.
      auto m = std::move(wire.front());
      wire.pop_front();
      ++delivered;
      auto& x = m.to == b.own ? xb : xa;
      auto& side = m.to == b.own ? b : a;
      std::visit(
          [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            // A body of another kind matches no branch: it is counted as delivered and otherwise
            // dropped.
            if constexpr (std::is_same_v<T, proto::OvidraChallenge>)
              x.on_challenge(m.from, body, side);
            else if constexpr (std::is_same_v<T, proto::OvidraRefresh>)
              x.on_refresh(m.from, body, side);
            else if constexpr (std::is_same_v<T, proto::OvidraProof>)
              x.on_proof(m.from, body, side);
          },
          m.body);
    }
  }
};

TEST(OvidraExchange, TwoChallengePeersProveThemselvesToEachOtherOnce) {
  Pair p;
  // Both checks come before any delivery, so the two challenges cross on the wire.
  p.xa.check(p.a.peer, p.a);
  p.xb.check(p.b.peer, p.b);
  p.xa.check(p.a.peer, p.a);  // no second challenge
  p.deliver_all();
  EXPECT_EQ(p.delivered, 4u);  // a challenge and a proof each way
  EXPECT_EQ(p.a.shown, identity_of(2));
  EXPECT_EQ(p.b.shown, identity_of(1));
  EXPECT_TRUE(p.xa.take_dirty());
  // A second challenge from the same peer is ignored.
  p.xa.on_challenge(p.a.peer, {OvidraNonce{}, std::nullopt}, p.a);
  // The nonce of that challenge is all zeros while b's first was filled with 50, so it is no mere
  // repeat; an answer would have left a proof on the wire.
  EXPECT_TRUE(p.wire.empty());
}

TEST(OvidraExchange, OnlyTheOutstandingNonceCountsAndOnlyOnce) {
  Pair p;
  p.xa.check(p.a.peer, p.a);
  auto challenge = std::get<proto::OvidraChallenge>(p.wire.front().body);
  // The challenge never reaches b, so the test can forge the answers itself.
  p.wire.clear();
  // Signs with b's real key and identity, leaving the nonce as the one thing that differs between
  // the proofs.
  auto proof_for = [&](OvidraNonce c) {
    auto sig = crypto::sign_ovidra_proof_v2(*p.kb, p.room->room_id.view(), p.b.own, p.a.own, c,
                                            identity_of(2));
    return proto::OvidraProof{c, identity_of(2), sig->str()};
  };
  auto wrong = challenge.challenge;
  // a's first nonce is filled with 10, so the last byte becomes 11 and a single bit is off.
  wrong[31] ^= 1;
  p.xa.on_proof(p.a.peer, proof_for(wrong), p.a);
  EXPECT_FALSE(p.a.shown);
  // A wrong proof must not use up the challenge, or the right one below would come too late.
  EXPECT_TRUE(p.xa.state(p.a.peer)->sent_challenge);
  p.xa.on_proof(p.a.peer, proof_for(challenge.challenge), p.a);
  EXPECT_EQ(p.a.shown, identity_of(2));
  // Emptied by hand, so that a replay which still counted would become visible.
  p.a.shown.reset();
  p.xa.on_proof(p.a.peer, proof_for(challenge.challenge), p.a);  // replayed
  EXPECT_FALSE(p.a.shown);
  // A proof for another seed than the advertised one does not verify anything.
  Pair q;
  q.xa.check(q.a.peer, q.a);
  auto c2 = std::get<proto::OvidraChallenge>(q.wire.front().body).challenge;
  q.a.ad = std::pair{identity_of(3), std::string()};
  // The failed proof has to withdraw an identity already shown, not just leave it alone.
  q.a.shown = "stale";
  auto sig = crypto::sign_ovidra_proof_v2(*q.kb, q.room->room_id.view(), q.b.own, q.a.own, c2,
                                          identity_of(2));
  q.xa.on_proof(q.a.peer, {c2, identity_of(2), sig->str()}, q.a);
  EXPECT_FALSE(q.a.shown);
}

TEST(OvidraExchange, RefreshesRiseStrictlyAndFollowTheNewIdentity) {
  Pair p;
  p.xa.check(p.a.peer, p.a);
  p.xb.check(p.b.peer, p.b);
  p.deliver_all();
  // B changes its identity: A forgets the old one, challenges with the refresh id, B answers.
  p.b.wire = &p.wire;
  // The new advertisement must be in place first, since a proof is held against the advertised
  // identity.
  p.a.ad = std::pair{identity_of(7), std::string()};
  p.xb.set_identity(identity_of(7), {p.b.peer}, p.b);
  ASSERT_EQ(std::get<proto::OvidraRefresh>(p.wire.front().body).requestId, 1u);
  p.deliver_all();
  EXPECT_EQ(p.a.shown, identity_of(7));
  // b's pending refresh ends once the challenge carrying its id has been answered.
  EXPECT_FALSE(p.xb.state(p.b.peer)->own_refresh);
  // Refresh ids that are 0 or not above the last one are ignored.
  for (std::uint32_t n : {0u, 1u}) {
    p.xa.on_refresh(p.a.peer, {n}, p.a);
    EXPECT_TRUE(p.wire.empty()) << n;
  }
  // Ids may skip values: 5 after 1 is accepted. The old identity goes at once, before any new
  // proof, and the new challenge carries the 5.
  p.xa.on_refresh(p.a.peer, {5}, p.a);
  EXPECT_FALSE(p.a.shown);
  ASSERT_EQ(p.wire.size(), 1u);
  EXPECT_EQ(std::get<proto::OvidraChallenge>(p.wire.front().body).refreshId, 5u);
}

TEST(OvidraExchange, WithoutAnOwnIdentityAChallengeWaitsForOne) {
  Pair p;
  OvidraExchange bare{p.kb, p.room, true, std::nullopt, counting_nonces(90)};
  bare.add_request(p.b.peer);
  bare.on_challenge(p.b.peer, {OvidraNonce{1}, std::nullopt}, p.b);
  EXPECT_TRUE(p.wire.empty());
  // The waiting challenge is answered as soon as an identity exists, and that proof is the only
  // message: no refresh goes out beside it.
  bare.set_identity(identity_of(2), {p.b.peer}, p.b);
  ASSERT_EQ(p.wire.size(), 1u);
  EXPECT_EQ(std::get<proto::OvidraProof>(p.wire.front().body).challenge, OvidraNonce{1});
}

TEST(OvidraExchange, PresenceProofForPeersWithoutChallenges) {
  Pair p;
  OvidraExchange plain{p.ka, p.room, true, identity_of(1), counting_nonces(1)};
  p.a.hello = false;  // the peer's hello lacks challenge proofs
  // This older signature covers the room, the signer's id and the identity, but no nonce and no
  // recipient, so it can travel with the advertisement.
  auto sig = crypto::sign_ovidra_proof_v1(*p.kb, p.room->room_id.view(), p.b.own, identity_of(2));
  p.a.ad = std::pair{identity_of(2), sig->str()};
  auto pin = p.a.pin;
  p.a.pin.reset();  // no verified description yet
  plain.check(p.a.peer, p.a);
  EXPECT_FALSE(p.a.shown);
  p.a.pin = pin;
  plain.check(p.a.peer, p.a);
  EXPECT_EQ(p.a.shown, identity_of(2));
  // A signature by another key (for its own id) does not prove the peer.
  p.a.ad->second =
      crypto::sign_ovidra_proof_v1(*p.ka, p.room->room_id.view(), p.a.own, identity_of(2))->str();
  // The identity verified a moment ago has to disappear again when the advertised signature no
  // longer fits the pinned key.
  plain.check(p.a.peer, p.a);
  EXPECT_FALSE(p.a.shown);
  EXPECT_TRUE(p.wire.empty());
}

TEST(OvidraExchange, ARandomSourceFailureLeavesThePeerUnchallenged) {
  Pair p;
  OvidraExchange x{p.ka, p.room, true, identity_of(1), [] { return std::optional<OvidraNonce>(); }};
  x.add_request(p.a.peer);
  x.check(p.a.peer, p.a);
  // The second check shows that a failed attempt is not retried: `challenge_sent` is set although
  // nothing went out.
  x.check(p.a.peer, p.a);
  EXPECT_TRUE(p.wire.empty());
  EXPECT_TRUE(x.state(p.a.peer)->challenge_sent);
  x.clear(p.a.peer);  // the channel closed: a new one may challenge again
  EXPECT_FALSE(x.state(p.a.peer));
}

}  // namespace
}  // namespace qev::engine
