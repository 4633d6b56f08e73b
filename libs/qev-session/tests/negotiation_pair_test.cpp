// Two participants' negotiation rules driven against each other on virtual
// time: each side carries out its actions on a simulated connection, and
// descriptions, candidates and "reneg" travel with a delay. The outcome must be
// the same on both ends: one offerer, no glare loop, every candidate applied.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qev/session/negotiation.hpp"
#include "time_units.hpp"

namespace qev::session {
namespace {

using test::ms;
constexpr Nanos kOpDelay = 5 * ms;           // creating a description
constexpr Nanos kDescriptionDelay = 80 * ms;  // signed, relayed, verified
constexpr Nanos kCandidateDelay = 20 * ms;    // candidates overtake descriptions

struct Side {
  Side(std::string own, const std::string& remote)
      : id(std::move(own)), rules(Negotiation::create(0, id, remote)) {}

  std::string id;
  Negotiation rules;
  int connection = 0;  // generation of the simulated peer connection
  int ice = 0;         // ICE credentials generation (restarts, rebuilds)
  std::string remote_sdp;
  std::vector<std::string> applied;  // candidate lines added
  std::map<std::string, int> counts;

  std::string ufrag() const { return id + "-" + std::to_string(connection) + "-" + std::to_string(ice); }
  std::string sdp() const { return "v=0\r\na=ice-ufrag:" + ufrag() + "\r\n"; }
};

class Pair {
 public:
  Pair(std::string a, std::string b)
      : sides_{Side(a, b), Side(b, a)} {}

  Side& side(int i) { return sides_[i]; }

  // Schedules `fn` at now + delay; events at one instant run in order.
  void at(Nanos delay, std::function<void()> fn) { queue_.emplace(now_ + delay, std::move(fn)); }

  void run(int who, PeerActions actions) {
    for (PeerAction& a : actions) carry_out(who, std::move(a));
  }

  // Runs every event in time order until nothing is left.
  void drive(SessionTime limit = 60 * kSecond) {
    while (!queue_.empty() && queue_.begin()->first <= limit) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key();
      node.mapped()();
    }
  }

  SessionTime now() const { return now_; }

  // Both ends hold the other's current credentials and applied a candidate of them.
  bool settled() {
    for (int i = 0; i < 2; ++i) {
      Side& me = sides_[i];
      Side& other = sides_[1 - i];
      if (me.rules.offer_state != OfferState::None || me.rules.making_offer) return false;
      if (me.rules.remote_ufrags != "a=ice-ufrag:" + other.ufrag() + "\n") return false;
      bool has = false;
      for (const auto& line : me.applied) has |= line.ends_with("ufrag " + other.ufrag());
      if (!has) return false;
    }
    return true;
  }

 private:
  void carry_out(int who, PeerAction action) {
    Side& me = sides_[who];
    const int peer = 1 - who;
    ++me.counts[std::string(kind_name(action))];
    std::visit(
        [&](auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, PeerAction::CreateConnection>) {
            if (me.connection == 0) me.connection = 1;
          } else if constexpr (std::is_same_v<T, PeerAction::MakeOffer>) {
            if (a.ice_restart) ++me.ice;
            at(kOpDelay, [this, who] { run(who, sides_[who].rules.on_local_offer(now_)); });
          } else if constexpr (std::is_same_v<T, PeerAction::SendDescription>) {
            const std::string sdp = me.sdp();
            const bool offer = a.kind == proto::DescriptionKind::Offer;
            at(kDescriptionDelay, [this, peer, sdp, offer] {
              Side& p = sides_[peer];
              p.remote_sdp = sdp;
              run(peer, offer ? p.rules.on_remote_offer() : p.rules.on_remote_answer());
            });
            send_candidate(who);
          } else if constexpr (std::is_same_v<T, PeerAction::ApplyRemoteOffer> ||
                               std::is_same_v<T, PeerAction::ApplyRemoteAnswer>) {
            constexpr bool answer = std::is_same_v<T, PeerAction::ApplyRemoteAnswer>;
            run(who, me.rules.on_remote_applied(now_, answer, ufrag_lines(me.remote_sdp)));
          } else if constexpr (std::is_same_v<T, PeerAction::MakeAnswer>) {
            at(kOpDelay, [this, who] { run(who, sides_[who].rules.on_local_answer(now_)); });
          } else if constexpr (std::is_same_v<T, PeerAction::AddRemoteCandidates>) {
            for (const auto& c : a.candidates) me.applied.push_back(c.sdp);
          } else if constexpr (std::is_same_v<T, PeerAction::ReplayRemoteOffer>) {
            run(who, me.rules.on_remote_offer());
          } else if constexpr (std::is_same_v<T, PeerAction::RequestRenegotiation>) {
            at(kDescriptionDelay, [this, peer] { run(peer, sides_[peer].rules.on_renegotiation_request()); });
          } else if constexpr (std::is_same_v<T, PeerAction::Rebuild>) {
            ++me.connection;
            me.ice = 0;
          }
        },
        action.value);
  }

  void send_candidate(int who) {
    const std::string line = "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host ufrag " +
                             sides_[who].ufrag();
    const int peer = 1 - who;
    at(kCandidateDelay, [this, peer, line] {
      run(peer, sides_[peer].rules.queue_remote_candidate(proto::IceCandidate{line, "0", 0}));
    });
  }

  Side sides_[2];
  SessionTime now_ = 0;
  std::multimap<SessionTime, std::function<void()>> queue_;
};

void start_both(Pair& p) {
  p.run(0, p.side(0).rules.first_offer());
  p.run(1, p.side(1).rules.first_offer());
}

TEST(NegotiationPair, FirstExchangeHasExactlyOneOfferer) {
  for (const bool smaller_first : {true, false}) {
    Pair p(smaller_first ? "aaaa" : "zzzz", smaller_first ? "zzzz" : "aaaa");
    start_both(p);
    p.drive();
    ASSERT_TRUE(p.settled());
    const int offerer = smaller_first ? 0 : 1;
    EXPECT_EQ(p.side(offerer).counts["MakeOffer"], 1);
    EXPECT_EQ(p.side(1 - offerer).counts["MakeOffer"], 0);
    EXPECT_EQ(p.side(1 - offerer).counts["MakeAnswer"], 1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(p.side(i).counts["DropRemoteOffer"], 0);
      EXPECT_EQ(p.side(i).counts["DropRemoteCandidate"], 0);
    }
    // The answerer's candidate overtook the offer and waited in the queue.
    EXPECT_TRUE(p.side(0).rules.queued_candidates.empty());
    EXPECT_TRUE(p.side(1).rules.queued_candidates.empty());
  }
}

TEST(NegotiationPair, BothSidesWantingRenegotiationAtOnceConverge) {
  Pair p("aaaa", "zzzz");
  start_both(p);
  p.drive();
  ASSERT_TRUE(p.settled());
  // Both connections report that negotiation is needed at the same instant.
  p.run(0, p.side(0).rules.on_negotiation_needed());
  p.run(1, p.side(1).rules.on_negotiation_needed());
  p.drive();
  EXPECT_TRUE(p.settled());
  EXPECT_EQ(p.side(1).counts["RequestRenegotiation"], 1);
  EXPECT_EQ(p.side(1).counts["MakeOffer"], 0);
  // The first renegotiation offer answers both wishes, the "reneg" that
  // arrived while it was out adds one more round at most.
  EXPECT_LE(p.side(0).counts["MakeOffer"], 3);
  EXPECT_EQ(p.side(0).counts["DropRemoteOffer"] + p.side(1).counts["DropRemoteOffer"], 0);
}

TEST(NegotiationPair, RestartWhileAnOfferIsOutRunsAfterTheAnswer) {
  Pair p("aaaa", "zzzz");
  start_both(p);
  // The ladder of the offerer asks for a restart while its first offer travels.
  p.at(10 * ms, [&] { p.run(0, p.side(0).rules.apply_inputs({{RecoveryStep::Restart{}}})); });
  p.drive();
  EXPECT_TRUE(p.settled());
  EXPECT_EQ(p.side(0).counts["MakeOffer"], 2);
  EXPECT_EQ(p.side(0).ice, 1);
}

TEST(NegotiationPair, RebuildsOnEitherSideOrBothReachANewConnection) {
  for (const int rebuilding : {0, 1, 2}) {  // offerer, polite side, both
    Pair p("aaaa", "zzzz");
    start_both(p);
    p.drive();
    ASSERT_TRUE(p.settled());
    for (int i = 0; i < 2; ++i)
      if (rebuilding == 2 || rebuilding == i)
        p.run(i, p.side(i).rules.apply_inputs({{RecoveryStep::Rebuild{}}}));
    p.drive();
    EXPECT_TRUE(p.settled()) << "rebuilding " << rebuilding;
    EXPECT_EQ(p.side(1).counts["MakeOffer"], 0) << "the polite side never offers";
  }
}

}  // namespace
}  // namespace qev::session
