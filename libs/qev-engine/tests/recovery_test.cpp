// Recovery of whole calls over the loopback signaling server and the real
// media stack: a participant whose signaling socket is cut comes back, and a
// five-person call outlives a restart of the server.
#include <cmath>
#include <cstdio>

#include "qev/log/capture.hpp"
#include "room_fixture.hpp"
#include "tcp_relay.hpp"

namespace qev::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> others_of(std::vector<Member*> all, Member* self) {
  std::vector<std::string> out;
  for (Member* m : all)
    if (m != self) out.push_back(m->id());
  return out;
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// How long after the server is back a client may take to be in the room
// again, by the signaling client's reconnect rules: the timer armed when the
// server returns is the delay of the last attempt that could begin before
// (the base 0.5 s doubling up to 15 s, jittered by 0.8 to 1.2), and the dial
// it starts has the 10 s handshake limit. Peers already connected stay so,
// and a full presence list makes them listed again at once.
constexpr int kMaxAttempts = 8;
double base_delay(int attempt) {
  return std::min(0.5 * std::pow(2.0, attempt), 15.0);
}
std::chrono::milliseconds reconnect_bound(Clock::duration downtime) {
  const double down = std::chrono::duration<double>(downtime).count();
  double earliest = 0, armed = base_delay(0);
  for (int n = 0; n < kMaxAttempts && earliest < down; ++n) {
    armed = base_delay(n);
    earliest += 0.8 * armed;
  }
  return std::chrono::milliseconds(static_cast<long long>((1.2 * armed + 10.0) * 1000.0));
}
// The client gives up once its attempts are used: the outage must end sooner.
Clock::duration give_up_after() {
  double earliest = 0;
  for (int n = 0; n < kMaxAttempts; ++n) earliest += 0.8 * base_delay(n);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(earliest));
}

// Room for a loaded machine and the sanitizers on top of the rules' bound.
constexpr auto kSlack = 45s;

// What `m` saw last, for a failure message.
std::string last_seen(const Member& m) {
  std::string ended;
  for (const auto& e : m.events->seen_)
    if (const auto* end = std::get_if<ev::Ended>(&e)) ended = " (session ended: " + debug_text(end->ended) + ")";
  if (!m.last) return "no view" + ended;
  const SessionView& v = *m.last;
  std::string out = ended + "signaling " + std::to_string(v.signaling_view) + " attempt " +
                    std::to_string(v.signaling_attempt);
  for (const auto& p : v.participants)
    out += "; " + p.id.substr(0, 8) + " link " + std::to_string(p.link_state) + " verified " +
           std::to_string(p.verified) + " ctl " + std::to_string(p.control_open) + " departing " +
           std::to_string(p.departing) + " fault " + std::to_string(p.fault);
  return out;
}

bool reconnecting(const SessionView& v) {
  return v.signaling_attempt > 0;
}
bool signaling_up(const SessionView& v) {
  return v.signaling_view == 3 && v.signaling_attempt == 0;
}

TEST(Recovery, ACutSignalingSocketComesBackWhileTheCallGoesOn) {
  Room room;
  Member a = room.join("Ada"), b = room.join("Bo"), c = room.join("Cy");
  const std::vector<Member*> all{&a, &b, &c};
  for (Member* m : all)
    ASSERT_TRUE(settles(*m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }))
        << last_seen(*m);
  for (Member* m : all) ASSERT_TRUE(media_flows(room, *m, others_of(all, m)));

  const std::size_t upgrades = room.server->upgrades();
  const auto cut_at = Clock::now();
  ASSERT_TRUE(room.cut(c));
  // Cy's client notices, schedules a reconnect and dials in again.
  ASSERT_TRUE(settles(c, reconnecting, 60s));
  ASSERT_TRUE(settles(c, signaling_up, 60s));
  const auto back_after = Clock::now() - cut_at;
  EXPECT_GT(room.server->upgrades(), upgrades);
  EXPECT_TRUE(eventually(
      [&] {
        auto members = room.server->members(c.links->room());
        return std::find(members.begin(), members.end(), c.id()) != members.end();
      },
      30s));

  // Nobody lost anybody: the links stayed, media flows all ways.
  for (Member* m : all)
    EXPECT_TRUE(settles(*m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }))
        << last_seen(*m);
  for (Member* m : all) EXPECT_TRUE(media_flows(room, *m, others_of(all, m)));
  std::printf("[ recovery ] cut socket: signaling back after %lld ms, meshed after %lld ms\n",
              ms(back_after), ms(Clock::now() - cut_at));

  // The call still works over signaling: a chat line reaches both others.
  say(c, "wieder da");
  EXPECT_TRUE(chat_holds(a, {{c.id(), "wieder da"}}));
  EXPECT_TRUE(chat_holds(b, {{c.id(), "wieder da"}}));

  for (Member* m : all) room.leave(*m);
}

// The network under one client goes: the server still holds its connection,
// so the client's redial with its resume token takes that connection's place.
TEST(Recovery, AClientWhoseNetworkWasCutResumesItsPlace) {
  Room room;
  TcpRelay relay(room.rt.executor(), room.server->port());
  Member a = room.join("Ada"), b = room.join("Bo"), c = room.join_via("Cy", relay.url());
  const std::vector<Member*> all{&a, &b, &c};
  for (Member* m : all)
    ASSERT_TRUE(settles(*m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }))
        << last_seen(*m);
  const std::size_t upgrades = room.server->upgrades();
  std::vector<std::size_t> links_before;
  for (Member* m : all) links_before.push_back(m->links->started());

  const auto cut_at = Clock::now();
  relay.cut();
  ASSERT_TRUE(settles(c, reconnecting, 60s));
  ASSERT_TRUE(settles(c, signaling_up, 60s));
  const auto back_after = Clock::now() - cut_at;
  EXPECT_GT(room.server->upgrades(), upgrades);
  EXPECT_EQ(room.server->members(c.links->room()).size(), 3u);

  for (Member* m : all)
    EXPECT_TRUE(settles(*m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }))
        << last_seen(*m);
  for (Member* m : all) EXPECT_TRUE(media_flows(room, *m, others_of(all, m)));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->links->started(), links_before[i]);
  std::printf("[ recovery ] cut network: signaling back after %lld ms\n", ms(back_after));
  // Signaling works for the resumed client: a mute change reaches the others.
  c.started->handle.send(cmd::SetMuted{true});
  const std::string cy = c.id();
  for (Member* m : {&a, &b})
    EXPECT_TRUE(settles(*m, [&](const SessionView& v) {
      const auto* p = find(v, cy);
      return p && p->muted;
    }));

  for (Member* m : all) room.leave(*m);
}

TEST(Recovery, AFivePersonCallOutlivesARestartOfTheServer) {
  const auto began = Clock::now();
  Room room;
  // One after another, as people arrive: each newcomer meets everybody before the next one comes.
  std::vector<Member> members;
  members.reserve(5);
  std::vector<Member*> all;
  for (const char* name : {"Ada", "Bo", "Cy", "Dee", "Eli"}) {
    members.push_back(room.join(name));
    all.push_back(&members.back());
    for (Member* m : all) {
      if (settles(
              *m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }, 120s))
        continue;
      for (Member* o : all) {
        settles(
            *o, [](const SessionView&) { return true; }, 1s);  // the latest view of each
        ADD_FAILURE() << o->id() << " sees " << last_seen(*o);
      }
      FAIL() << m->id() << " is not connected to everybody";
    }
  }
  for (Member* m : all) ASSERT_TRUE(media_flows(room, *m, others_of(all, m)));
  std::printf("[ recovery ] five meshed after %lld ms\n", ms(Clock::now() - began));

  std::vector<std::size_t> links_before;
  for (Member* m : all) links_before.push_back(m->links->started());
  log::Capture capture(*log::Filter::parse("warn,qev_engine=debug,qev_session=info"));

  const auto down_at = Clock::now();
  room.stop_server();
  // Media keeps flowing while nobody can reach the server.
  for (Member* m : all) EXPECT_TRUE(media_flows(room, *m, others_of(all, m)));
  // A change made while the server is away reaches the others once it is back.
  all[0]->started->handle.send(cmd::SetMuted{true});
  // Down until every client failed a redial or two, so that they come back
  // one after another and the first presence lists miss the others.
  for (Member* m : all)
    ASSERT_TRUE(settles(
        *m, [](const SessionView& v) { return v.signaling_attempt >= 3; }, 60s));
  const auto downtime = Clock::now() - down_at;
  ASSERT_LT(downtime, give_up_after()) << "the outage outlasted the reconnect attempts";

  room.start_server();
  const auto up_at = Clock::now();
  const auto bound = reconnect_bound(downtime);
  std::printf("[ recovery ] server down for %lld ms; the reconnect rules allow %lld ms\n",
              ms(downtime), static_cast<long long>(bound.count()));
  for (Member* m : all) {
    const auto others = others_of(all, m);
    ASSERT_TRUE(settles(*m, signaling_up, bound + kSlack)) << m->id() << " did not reconnect";
    const auto signaled = Clock::now() - up_at;
    ASSERT_TRUE(settles(
        *m, [&](const SessionView& v) { return signaling_up(v) && meshed(v, others); },
        bound + kSlack))
        << m->id() << " is not connected to everybody again: " << last_seen(*m);
    std::printf("[ recovery ] %.8s: signaling back after %lld ms, meshed after %lld ms\n",
                m->id().c_str(), ms(signaled), ms(Clock::now() - up_at));
  }
  EXPECT_LE(Clock::now() - up_at, bound + kSlack);
  EXPECT_TRUE(
      eventually([&] { return room.server->members(all[0]->links->room()).size() == 5; }, 30s));
  for (Member* m : all) EXPECT_TRUE(media_flows(room, *m, others_of(all, m)));
  const std::string ada = all[0]->id();
  for (Member* m : all) {
    if (m == all[0]) continue;
    EXPECT_TRUE(settles(*m,
                        [&](const SessionView& v) {
                          const auto* p = find(v, ada);
                          return p && p->muted;
                        }))
        << m->id() << " does not see the mute made during the outage";
  }
  // The peers were kept through the gaps in presence, on the links they had.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->links->started(), links_before[i]);
  EXPECT_FALSE(capture.contains_message("lost its healthy media"));
  EXPECT_FALSE(capture.contains_message("rebuilding the peer connection"));
  std::size_t kept = 0, back = 0;
  for (const auto& e : capture.events()) {
    kept += e.message.find("keeping it") != std::string::npos;
    back += e.message == "a departing peer is listed again";
  }
  std::printf("[ recovery ] peers kept while unlisted: %zu, listed again: %zu\n", kept, back);
  EXPECT_EQ(kept, back);

  // Somebody leaves; a newcomer after the restart connects to all who stay.
  room.leave(*all.back());
  all.pop_back();
  for (Member* m : all)
    ASSERT_TRUE(settles(
        *m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }, 60s))
        << last_seen(*m);
  Member late = room.join("Fay");
  all.push_back(&late);
  const auto joined_at = Clock::now();
  for (Member* m : all)
    ASSERT_TRUE(settles(
        *m, [&](const SessionView& v) { return meshed(v, others_of(all, m)); }, 120s))
        << last_seen(*m);
  for (Member* m : all) EXPECT_TRUE(media_flows(room, *m, others_of(all, m)));
  std::printf(
      "[ recovery ] a newcomer after the restart meshed after %lld ms; whole test %lld ms\n",
      ms(Clock::now() - joined_at), ms(Clock::now() - began));

  for (Member* m : all) room.leave(*m);
}

}  // namespace
}  // namespace qev::engine::testing
