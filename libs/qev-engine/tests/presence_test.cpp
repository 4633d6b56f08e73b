// Presence lists: which participants are read, the links the roster opens and
// closes, departing peers with healthy media, and the payload and sender checks.
#include <functional>
#include <tuple>

#include "fixture.hpp"
#include "qev/core/ids.hpp"
#include "qev/engine/presence.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;

const ParticipantView* find(const SessionView& v, const std::string& id) {
  for (const auto& p : v.participants)
    if (p.id == id) return &p;
  return nullptr;
}

TEST(PresenceReading, CountsUnreadableAndSkipsOtherKindsSilently) {
  const std::string own = pid(0);
  const std::string payload = presence_payload(PresenceMode::Chat, false, "Lin");
  proto::Participant bad_seal = listed(pid(3), "Eve");
  bad_seal.displayName = listed(pid(4), "Eve").displayName;  // sealed for someone else
  proto::Participant seed_only = listed(pid(6), "  Grace ");
  seed_only.ovidraSeed = "grace@example.org";
  const std::vector<proto::Participant> list{
      listed(own, "Me"),           listed("B000", "Upper"),       listed("0123456789", "Legacy"),
      bad_seal,                    listed(pid(5), payload),       seed_only,
  };
  auto call = impl::read_presence_participants(list, own, keys(), false);
  EXPECT_EQ(call.unreadable, 3u);  // the upper-case id, the legacy id, the foreign seal
  ASSERT_EQ(call.entries.size(), 1u);  // the chat presence is no caller
  EXPECT_EQ(call.entries[0].id, pid(6));
  EXPECT_EQ(call.entries[0].displayName, "Grace");
  EXPECT_FALSE(call.entries[0].ovidraSeed);

  auto chat = impl::read_presence_participants(list, own, keys(), true);
  EXPECT_EQ(chat.unreadable, 3u);
  ASSERT_EQ(chat.entries.size(), 1u);  // the plain name is no chat partner
  EXPECT_EQ(chat.entries[0].id, pid(5));
  EXPECT_EQ(chat.entries[0].displayName, "Lin");
}

TEST(PresencePayload, ParsesOnlyTheExactForm) {
  auto ok = parse_presence_payload(presence_payload(PresenceMode::Chat, true, "A|B"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mode, PresenceMode::Chat);
  EXPECT_TRUE(ok->flag);
  EXPECT_EQ(ok->name, "A|B");
  const std::string prefix(kPresencePrefix);
  for (const std::string& bad : std::vector<std::string>{prefix + "Chat|0|Ada", prefix + "chat|2|Ada", prefix + "chat|0Ada", prefix + "chat|0|",
                                prefix + "chat|0| Ada", prefix + "chat|0|" + std::string(300, 'x'), std::string("chat|0|Ada")})
    EXPECT_FALSE(parse_presence_payload(bad)) << bad;
}

TEST(DirectedSender, WantsALowerCaseIdAddressedToUsExactly) {
  const std::string own = pid(0);
  auto env = [&](std::optional<std::string> from, std::optional<std::string> to) {
    proto::Envelope e;
    e.type = proto::EnvelopeType::Offer;
    e.from = std::move(from);
    e.to = std::move(to);
    return e;
  };
  EXPECT_EQ(impl::directed_sender(env(pid(1), own), own), pid(1));
  EXPECT_EQ(impl::directed_sender(env("0123456789", own), own), "0123456789");
  std::string upper = pid(1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(impl::directed_sender(env(upper, own), own));
  std::string own_upper = own;
  for (char& c : own_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(impl::directed_sender(env(pid(1), own_upper), own));
  EXPECT_FALSE(impl::directed_sender(env(std::nullopt, own), own));
  EXPECT_FALSE(impl::directed_sender(env(pid(1), std::nullopt), own));
}

TEST(PresenceRoster, NewcomersGetLinksWithRisingIncarnationsAndLeaversAreClosed) {
  Fixture f;
  ASSERT_TRUE(f.events->view_where([](const SessionView&) { return true; }));
  const std::string a = pid(1), b = pid(2);
  f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
  ASSERT_TRUE(eventually([&] { return f.starter->count() == 2; }));
  auto starts = f.starter->started();
  EXPECT_EQ(starts[0].peer, a);
  EXPECT_EQ(starts[0].incarnation, 1u);
  EXPECT_EQ(starts[1].peer, b);
  EXPECT_EQ(starts[1].incarnation, 2u);

  // An empty list changes nothing.
  f.notice(e::Inbound{presence({})});
  // Missing from two lists in a row: the peer without healthy media goes at once.
  f.notice(e::Inbound{presence({listed(a, "Ada")})});
  f.notice(e::Inbound{presence({listed(a, "Ada")})});
  auto v = f.events->view_where([&](const SessionView& v) { return v.participants.size() == 1; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->participants[0].id, a);
  EXPECT_EQ(starts[1].link->count<peer_cmd::ClosePeerLink>(), 1u);
  EXPECT_EQ(starts[0].link->count<peer_cmd::ClosePeerLink>(), 0u);

  // Listed again: a fresh link with the next incarnation.
  f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
  ASSERT_TRUE(eventually([&] { return f.starter->count() == 3; }));
  EXPECT_EQ(f.starter->started()[2].peer, b);
  EXPECT_EQ(f.starter->started()[2].incarnation, 3u);
}

TEST(PresenceRoster, APeerWithHealthyMediaIsKeptWhileUnlistedAndReturnsOnItsLink) {
  PeerSetup healthy = peer(pid(1));
  healthy.link_state = 1;
  PeerSetup gone = peer(pid(2));
  gone.link_gone = true;
  Fixture f({healthy, gone});
  const std::string a = pid(1), b = pid(2);
  f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
  // The ended link is replaced; the live one is left alone.
  ASSERT_TRUE(eventually([&] { return f.starter->count() == 1; }));
  EXPECT_EQ(f.starter->started()[0].peer, b);
  EXPECT_EQ(f.links[1]->count<peer_cmd::ClosePeerLink>(), 0u);  // dropped with its entry, not closed again

  f.notice(e::Inbound{presence({listed(b, "Bo")})});
  f.notice(e::Inbound{presence({listed(b, "Bo")})});
  auto v = f.events->view_where([&](const SessionView& v) {
    auto* p = find(v, a);
    return p && p->departing;
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 0u);

  f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
  v = f.events->view_where([&](const SessionView& v) {
    auto* p = find(v, a);
    return p && !p->departing;
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(f.starter->count(), 1u);  // the same link, no new incarnation
  EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 0u);
}

PeerSetup healthy_peer(const std::string& id) {
  PeerSetup p = peer(id);
  p.link_state = 1;
  return p;
}

// Lists `a` and `b`, then `b` alone twice: `a`, whose link is up, departs.
bool departs(Fixture& f, const std::string& a, const std::string& b) {
  f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
  f.notice(e::Inbound{presence({listed(b, "Bo")})});
  f.notice(e::Inbound{presence({listed(b, "Bo")})});
  return f.events->view_where([&](const SessionView& v) {
    auto* p = find(v, a);
    return p && p->departing;
  }) != nullptr;
}

// A departing peer is kept for its healthy media only: whatever takes that
// media down removes it, or a leaver whose link merely degrades stays for ever.
TEST(PresenceRoster, ADepartingPeerGoesWhenItsMediaIsNoLongerHealthy) {
  const std::vector<std::pair<const char*, PeerEventKind>> cases = {
      {"degraded", peer_ev::LinkState{0}},
      {"closed", peer_ev::LinkState{2}},
      {"failed", peer_ev::LinkState{3}},
      {"ctl closed", peer_ev::ChannelState{ChannelKind::Ctl, false}},
      {"link ended", peer_ev::Closed{}},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    Fixture f({healthy_peer(pid(1))});
    const std::string a = pid(1), b = pid(2);
    ASSERT_TRUE(departs(f, a, b));
    // A healthy report keeps it.
    f.report(a, peer_ev::LinkState{1});
    f.report(a, kind);
    ASSERT_TRUE(f.events->view_where([&](const SessionView& v) { return !find(v, a) && find(v, b); }));
    EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 1u);
  }
}

// A remote whose process died without closing anything leaves a link that
// still looks healthy: the departure limit ends it, and nothing before it.
TEST(PresenceRoster, ADepartingPeerThatNeverClosesGoesAtTheDepartureLimit) {
  Fixture f({healthy_peer(pid(1))});
  const std::string a = pid(1), b = pid(2);
  ASSERT_TRUE(departs(f, a, b));
  f.advance(std::chrono::nanoseconds(impl::kDepartureLimit - 1));
  f.report(a, peer_ev::Quality{1});  // a turn that sees the peer still there
  ASSERT_TRUE(f.events->view_where([&](const SessionView& v) {
    auto* p = find(v, a);
    return p && p->departing && p->quality == 1;
  }));
  EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 0u);

  f.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(f.events->view_where([&](const SessionView& v) { return !find(v, a) && find(v, b); }));
  EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 1u);
}

// A participant that leaves is unlisted by the server and closes its
// channels: both together remove it at once, on a clock that never moves,
// in either order. Either alone is a gap or a failing link, which is held.
TEST(PresenceRoster, AnUnlistedPeerWhoseCtlChannelClosedLeavesAtOnce) {
  const auto ctl_closed = [](Fixture& f, const std::string& a) {
    f.report(a, peer_ev::ChannelState{ChannelKind::Ctl, false});
  };
  const auto unlisted = [](Fixture& f, const std::string&) {
    f.notice(e::Inbound{presence({listed(pid(2), "Bo")})});
  };
  using Step = std::function<void(Fixture&, const std::string&)>;
  const std::vector<std::tuple<const char*, std::vector<Step>, bool>> cases = {
      {"closed, then unlisted", {ctl_closed, unlisted}, true},
      {"unlisted, then closed", {unlisted, ctl_closed}, true},
      {"unlisted with its channels open", {unlisted}, false},
      {"closed while listed", {ctl_closed}, false},
  };
  for (const auto& [name, steps, leaves] : cases) {
    SCOPED_TRACE(name);
    Fixture f({healthy_peer(pid(1))});
    const std::string a = pid(1), b = pid(2);
    f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
    for (const auto& step : steps) step(f, a);
    if (leaves) {
      ASSERT_TRUE(
          f.events->view_where([&](const SessionView& v) { return !find(v, a) && find(v, b); }));
      EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 1u);
      // Listed again later, it is a newcomer with a fresh link.
      f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
      EXPECT_TRUE(eventually([&] { return f.starter->count() == 2; }));
    } else {
      f.report(a, peer_ev::Quality{1});  // a turn after the steps
      ASSERT_TRUE(f.events->view_where([&](const SessionView& v) {
        auto* p = find(v, a);
        return p && p->quality == 1;
      }));
      EXPECT_EQ(f.links[0]->count<peer_cmd::ClosePeerLink>(), 0u);
    }
  }
}

TEST(PresenceRoster, NamesAndFlagsFollowEachListAndUnreadablesAreCounted) {
  Fixture f;
  const std::string a = pid(1);
  auto p = listed(a, "Ada");
  auto junk = listed("0123456789", "Legacy");
  f.notice(e::Inbound{presence({p, junk})});
  ASSERT_TRUE(f.events->view_where([&](const SessionView& v) { return find(v, a) && v.counters[0] == 1; }));
  p = listed(a, "Ada L");
  p.isMuted = true;
  f.notice(e::Inbound{presence({p})});
  auto v = f.events->view_where([&](const SessionView& v) {
    auto* q = find(v, a);
    return q && q->name == "Ada L" && q->muted;
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->counters[0], 1u);
  EXPECT_EQ(f.starter->count(), 1u);
}

TEST(PresenceRoster, ALeaverEndsItsPendingDoorChallengeAndRequestWithEvents) {
  PeerSetup s = peer(pid(1));
  s.challenge = PendingDoorChallenge{};
  s.challenge->number = 9;
  s.challenge->deadline = session::kNever;  // only the leaving ends them
  s.request = PendingDoorRequest{};
  s.request->id = 4;
  s.request->deadline = session::kNever;
  Fixture f({s});
  const std::string a = pid(1), b = pid(2);
  f.notice(e::Inbound{presence({listed(a, "Ada"), listed(b, "Bo")})});
  f.notice(e::Inbound{presence({listed(b, "Bo")})});
  f.notice(e::Inbound{presence({listed(b, "Bo")})});
  auto closed = f.events->next_of<ev::DoorChallengeClosed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->peer, a);
  EXPECT_EQ(closed->challenge, 9u);
  bool failed = false;
  for (const auto& ev : f.events->seen_)
    if (auto* x = std::get_if<ev::DoorOfferFailed>(&ev)) failed = x->peer == a && x->request == 4;
  EXPECT_TRUE(failed);  // the request ends first, in the same turn
  ASSERT_TRUE(eventually([&] { return f.links[0]->count<peer_cmd::ClosePeerLink>() == 1; }));
}

}  // namespace
}  // namespace qev::engine::testing
