// Three sessions in one room over the loopback signaling server and the real
// media stack: they connect pairwise, see each other's mute states and chat
// messages, and a leaver is dropped by the others and connects again on rejoin.
#include "room_fixture.hpp"

namespace qev::engine::testing {
namespace {

TEST(ThreeSessions, ConnectPairwiseShareMuteStatesAndChatAndRejoin) {
  Room room;
  Member a = room.join("Ada"), b = room.join("Bo"), c = room.join("Cy");
  ASSERT_TRUE(connects(a, {b.id(), c.id()}));
  ASSERT_TRUE(connects(b, {a.id(), c.id()}));
  ASSERT_TRUE(connects(c, {a.id(), b.id()}));

  a.started->handle.send(cmd::SetMuted{true});
  for (Member* m : {&b, &c}) {
    const std::string ada = a.id();
    ASSERT_TRUE(m->events->view_where(
        [&](const SessionView& v) {
          const auto* p = find(v, ada);
          return p && p->muted;
        },
        30s));
  }

  say(a, "Hallo von Ada");
  say(b, "Hallo von Bo");
  say(c, "Hallo von Cy");
  ASSERT_TRUE(chat_holds(a, {{b.id(), "Hallo von Bo"}, {c.id(), "Hallo von Cy"}}));
  ASSERT_TRUE(chat_holds(b, {{a.id(), "Hallo von Ada"}, {c.id(), "Hallo von Cy"}}));
  ASSERT_TRUE(chat_holds(c, {{a.id(), "Hallo von Ada"}, {b.id(), "Hallo von Bo"}}));

  // The leaver goes from both others; as a new session it connects to both again.
  room.leave(c);
  ASSERT_TRUE(connects(a, {b.id()}));
  ASSERT_TRUE(connects(b, {a.id()}));
  Member again = room.join("Cy");
  ASSERT_TRUE(connects(again, {a.id(), b.id()}));
  ASSERT_TRUE(connects(a, {b.id(), again.id()}));
  ASSERT_TRUE(connects(b, {a.id(), again.id()}));

  room.leave(again);
  room.leave(a);
  room.leave(b);
}

}  // namespace
}  // namespace qev::engine::testing
