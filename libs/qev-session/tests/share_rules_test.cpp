/*
 * Drives the share rules as a pure state machine: each call takes the time and an event, and the
 * returned action list is compared whole, including its order. The rules hold one record per
 * sharer and at most one current share; local and remote starts compete for that place. Within 500
 * ms of the current share's start the participant id that sorts first wins, and after that the
 * newer start wins. Ids seen earlier decide whether a repeated start is a change, a new share or
 * stale. Nothing here waits or sends.
 */
#include "qev/session/share_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev/log/capture.hpp"
#include "time_units.hpp"

namespace qev::session {
namespace {

using ShareAct = ShareAction;
using proto::Marks;
using proto::ShareSurface;
using test::ms;

// The fixed surface and marks match what start() passes in, so body(1) equals the message the
// rules build for a first local share.
proto::ShareStart body(std::uint32_t id, std::uint32_t w = 1280, std::uint32_t h = 720) {
  proto::ShareStart s;
  s.id = id;
  s.surface = ShareSurface::Monitor;
  s.w = w;
  s.h = h;
  s.marks = Marks::Vector;
  return s;
}

// begin_local has to come first: start_local gives no actions unless a start is under way.
ShareActions start(ShareRules& r, SessionTime now, std::uint32_t w = 1280, std::uint32_t h = 720) {
  r.begin_local();
  return r.start_local(now, w, h, std::nullopt, ShareSurface::Monitor, Marks::Vector);
}

ShareAct current_changed(std::optional<ShareKey> prev, std::optional<ShareKey> cur) {
  return ShareAct::CurrentChanged{std::move(prev), std::move(cur)};
}

TEST(ShareRules, LocalShareStartsAndStops) {
  ShareRules r("bbb");
  // Without begin_local the call is dropped and uses up no id, which is why the next start still
  // gets id 1.
  EXPECT_TRUE(r.start_local(0, 10, 10, std::nullopt, ShareSurface::Window, Marks::Vector).empty());
  EXPECT_EQ(start(r, 5), (ShareActions{ShareAct::SendStart{std::nullopt, body(1)},
                                       current_changed(std::nullopt, ShareKey{"bbb", 1})}));
  EXPECT_EQ(r.local_state(), LocalShareState::Sharing);
  EXPECT_EQ(r.current_record()->run_state, ShareRunState::Live);
  EXPECT_EQ(r.next_share_id(), 2u);
  // The local end comes first, then the message to peers, then the change of current share. The
  // comparison fails if this order changes.
  EXPECT_EQ(r.stop_local(LocalEndReason::Stopped),
            (ShareActions{ShareAct::LocalEnded{LocalEndReason::Stopped}, ShareAct::SendStop{1},
                          current_changed(ShareKey{"bbb", 1}, std::nullopt)}));
  EXPECT_EQ(r.local_state(), LocalShareState::Idle);
  EXPECT_TRUE(r.shares().empty());
  EXPECT_TRUE(r.stop_local(LocalEndReason::Stopped).empty());
}

TEST(ShareRules, AbortWhileStartingEndsSilentlyAndLogs) {
  qev::log::Capture cap;
  ShareRules r("a");
  r.begin_local();
  EXPECT_TRUE(r.abort_local(ShareAbortReason::PickerCancelled).empty());
  EXPECT_EQ(r.local_state(), LocalShareState::Idle);
  const auto events = cap.events_for("qev_session::share");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "local share aborted");
  EXPECT_EQ(events[0].value("reason"), "PickerCancelled");
  // A stop of a start gives only the notice.
  r.begin_local();
  // Nothing had been announced yet, so there is no SendStop and no CurrentChanged.
  EXPECT_EQ(r.stop_local(LocalEndReason::Stopped),
            (ShareActions{ShareAct::LocalEnded{LocalEndReason::Stopped}}));
}

TEST(ShareRules, StartLocalAgainstARecentRemoteShare) {
  struct Case {
    const char* name;
    std::string own;
    SessionTime remote_at;
    SessionTime local_at;
    bool lost;
  };
  // The remote share is from "mm". "zz" sorts after it and loses up to and including 500 ms; one
  // nanosecond later it wins. "aa" sorts first and wins even at 100 ms.
  const Case cases[] = {
      {"own sorts after, inside the window", "zz", 0, 500 * ms, true},
      {"own sorts first, inside the window", "aa", 0, 100 * ms, false},
      {"own sorts after, window passed", "zz", 0, 500 * ms + 1, false},
  };
  for (const Case& c : cases) {
    ShareRules r(c.own);
    r.on_remote_start(c.remote_at, "mm", body(7));
    ShareActions got = start(r, c.local_at);
    if (c.lost) {
      // The loser never sends a SendStart, so no SendStop is needed either.
      EXPECT_EQ(got, (ShareActions{ShareAct::LocalEnded{LocalEndReason::LostCollision}})) << c.name;
      EXPECT_EQ(r.local_state(), LocalShareState::Idle) << c.name;
      EXPECT_EQ(r.current_sharer(), "mm") << c.name;
    } else {
      ASSERT_EQ(got.size(), 2u) << c.name;
      EXPECT_EQ(got[1], current_changed(ShareKey{"mm", 7}, ShareKey{c.own, 1})) << c.name;
      EXPECT_EQ(r.current_sharer(), c.own) << c.name;
    }
  }
}

TEST(ShareRules, RemoteStartWhileStartingReplacesTheStart) {
  ShareRules r("a");
  r.begin_local();
  EXPECT_EQ(r.on_remote_start(10, "b", body(3)),
            (ShareActions{ShareAct::LocalEnded{LocalEndReason::Replaced},
                          current_changed(std::nullopt, ShareKey{"b", 3})}));
  // The remote start has already ended the pending one, so a late start_local, as from a picker
  // that returns afterwards, does nothing.
  EXPECT_TRUE(r.start_local(20, 10, 10, std::nullopt, ShareSurface::Window, Marks::Vector).empty());
}

TEST(ShareRules, RemoteStartAfterTheWindowReplacesTheLocalShare) {
  ShareRules r("a");
  start(r, 0);
  // At 600 ms the order of the ids no longer counts: "b" sorts after "a" and still takes over.
  // Peers had been told of share 1, so this end does include a SendStop.
  EXPECT_EQ(r.on_remote_start(600 * ms, "b", body(9)),
            (ShareActions{ShareAct::LocalEnded{LocalEndReason::Replaced}, ShareAct::SendStop{1},
                          current_changed(ShareKey{"a", 1}, ShareKey{"b", 9})}));
  EXPECT_EQ(r.local_state(), LocalShareState::Idle);
  EXPECT_FALSE(r.shares().contains("a"));
}

TEST(ShareRules, RemoteStartInsideTheWindowFromALaterSorterIsKeptAside) {
  ShareRules r("a");
  start(r, 0);
  EXPECT_TRUE(r.on_remote_start(100 * ms, "b", body(9)).empty());
  EXPECT_EQ(r.current_sharer(), "a");
  // Its record waits and becomes current when the local share stops.
  const ShareActions stopped = r.stop_local(LocalEndReason::Stopped);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back(), current_changed(ShareKey{"a", 1}, ShareKey{"b", 9}));
}

TEST(ShareRules, RepeatedStartsReconfigureOnlyTheCurrentShare) {
  ShareRules r("z");
  r.on_remote_start(0, "b", body(4));
  EXPECT_TRUE(r.on_remote_start(1, "b", body(4)).empty());
  // The same id with another size changes the running share in place. The current share keeps its
  // key, so there is no CurrentChanged.
  EXPECT_EQ(r.on_remote_start(2, "b", body(4, 800, 600)),
            (ShareActions{ShareAct::Reconfigured{"b", 4}}));
  proto::ShareStart with_codec = body(4, 800, 600);
  with_codec.codec = proto::VideoCodec::Vp9;
  EXPECT_EQ(r.on_remote_start(3, "b", with_codec), (ShareActions{ShareAct::Reconfigured{"b", 4}}));
  // A record that is not current changes silently.
  r.on_remote_start(4, "c", body(1));
  ASSERT_EQ(r.current_sharer(), "b");
  EXPECT_TRUE(r.on_remote_start(5, "c", body(1, 10, 10)).empty());
  EXPECT_EQ(r.shares().at("c").start.w, 10u);
  // The repeated starts at 2 and 3 left the start time alone. Moving it would stretch the
  // collision window with each reconfiguration.
  EXPECT_EQ(r.shares().at("b").started_at, 0u);
}

TEST(ShareRules, OlderIdsAreIgnoredAndSerialNumbersWrap) {
  // Ids are compared around the 32-bit wrap: 4294967295 is followed by 0 and then 1, so 1 is two
  // steps newer. An equal id is not newer.
  EXPECT_TRUE(is_newer_share_id(1, 4294967295u));
  EXPECT_FALSE(is_newer_share_id(4294967295u, 1));
  EXPECT_FALSE(is_newer_share_id(5, 5));

  ShareRules r("z");
  r.on_remote_start(0, "b", body(4294967295u));
  EXPECT_EQ(r.on_remote_start(1 * kSecond, "b", body(1)),
            (ShareActions{current_changed(ShareKey{"b", 4294967295u}, ShareKey{"b", 1})}));
  EXPECT_TRUE(r.on_remote_start(2 * kSecond, "b", body(4294967295u)).empty());
  EXPECT_EQ(r.ignored(), 1u);
  // Stopped, then announced again with an id not newer than the last seen one.
  r.on_remote_stop("b", 1);
  EXPECT_TRUE(r.on_remote_start(3 * kSecond, "b", body(1)).empty());
  EXPECT_EQ(r.ignored(), 2u);
  EXPECT_FALSE(r.current_sharer());
}

TEST(ShareRules, ReturningSharerIsAcceptedButDoesNotDisplace) {
  ShareRules r("z");
  r.on_remote_start(0, "b", body(5));
  // Leaving differs from stopping: the id moves to departed(), and the same id is accepted again
  // when the peer returns.
  r.on_peer_left("b");
  EXPECT_EQ(r.departed().at("b"), 5u);
  EXPECT_FALSE(r.current_sharer());
  r.on_remote_start(1 * kSecond, "c", body(2));
  // b reconnects with its old id: accepted again, c stays current.
  EXPECT_TRUE(r.on_remote_start(2 * kSecond, "b", body(5)).empty());
  EXPECT_TRUE(r.shares().contains("b"));
  EXPECT_FALSE(r.departed().contains("b"));
  EXPECT_EQ(r.current_sharer(), "c");

  // A departed sharer's stop clears what is remembered of it.
  r.on_peer_left("c");
  EXPECT_TRUE(r.on_remote_stop("c", 2).empty());
  EXPECT_FALSE(r.departed().contains("c"));
  EXPECT_EQ(r.ignored(), 0u);
}

TEST(ShareRules, SuccessorIsTheLatestStartThenTheFirstSharer) {
  ShareRules r("z");
  r.on_remote_start(0, "a", body(1));
  r.on_remote_start(100 * ms, "d", body(1));   // inside the window and sorting after a: kept aside
  // d was recorded before c with the same start time. That c is chosen below shows the tie is
  // settled by the sharer's id, not by arrival.
  r.on_remote_start(100 * ms, "c", body(1));   // same instant as d
  ASSERT_EQ(r.current_sharer(), "a");
  EXPECT_EQ(r.on_remote_stop("a", 1), (ShareActions{current_changed(ShareKey{"a", 1}, ShareKey{"c", 1})}));
  // Stops of other ids or of non-current shares give no actions.
  EXPECT_TRUE(r.on_remote_stop("d", 2).empty());
  EXPECT_EQ(r.ignored(), 1u);
  EXPECT_TRUE(r.on_remote_stop("d", 1).empty());
  EXPECT_EQ(r.current_sharer(), "c");
}

TEST(ShareRules, PauseAndLive) {
  ShareRules r("z");
  r.on_remote_start(0, "b", body(3));
  // A remote share is not live when it is announced; mark_live makes it so. A local share is Live
  // from its start.
  EXPECT_EQ(r.mark_live("b"),
            (ShareActions{ShareAct::RunStateChanged{"b", 3, ShareRunState::Live}}));
  EXPECT_TRUE(r.mark_live("b").empty());
  EXPECT_EQ(r.on_remote_pause("b", 3, true),
            (ShareActions{ShareAct::RunStateChanged{"b", 3, ShareRunState::Paused}}));
  EXPECT_TRUE(r.on_remote_pause("b", 3, true).empty());
  EXPECT_EQ(r.ignored(), 0u);
  // A wrong share id and an unknown sharer each count as ignored. The repeated pause above did
  // not, because it matched a share and merely changed nothing.
  EXPECT_TRUE(r.on_remote_pause("b", 4, false).empty());
  EXPECT_TRUE(r.on_remote_pause("x", 3, false).empty());
  EXPECT_EQ(r.ignored(), 2u);
}

TEST(ShareRules, LocalPauseRegionAndAnnounce) {
  ShareRules r("a");
  EXPECT_TRUE(r.set_paused(true).empty());
  start(r, 0);
  EXPECT_EQ(r.set_paused(true), (ShareActions{ShareAct::SendPause{1, true}}));
  EXPECT_TRUE(r.set_paused(true).empty());
  // A peer that joins later gets the start addressed to it alone, followed by the pause, since the
  // start message does not carry the paused state.
  EXPECT_EQ(r.announce_to("p"),
            (ShareActions{ShareAct::SendStart{"p", body(1)}, ShareAct::SendPause{1, true}}));

  struct Case {
    std::uint32_t w, h;
    bool accepted;
  };
  // The cases build on each other. The first sets 16384 x 16384, the refused ones must leave that
  // in place, and so the last one finds nothing to change. Zero and 16385 are refused on the sides
  // tried.
  const Case cases[] = {{16384, 16384, true}, {0, 10, false}, {10, 16385, false}, {16385, 1, false},
                        {16384, 16384, false} /* unchanged */};
  for (const Case& c : cases) {
    ShareActions got = r.set_region(c.w, c.h);
    if (c.accepted) {
      // A new region goes out to all as another start with the same id 1, which receivers treat as
      // a reconfiguration.
      EXPECT_EQ(got, (ShareActions{ShareAct::SendStart{std::nullopt, body(1, c.w, c.h)},
                                   ShareAct::Reconfigured{"a", 1}}))
          << c.w << "x" << c.h;
    } else {
      EXPECT_TRUE(got.empty()) << c.w << "x" << c.h;
    }
  }
}

// Both participants start within the collision window, each already Sharing
// when the other's "share.start" arrives: the share of the id that sorts first
// stays current on both sides.
TEST(ShareRules, CollisionResolvesTheSameOnBothSides) {
  ShareRules a("aaa");
  ShareRules b("bbb");
  const ShareActions a_start = start(a, 0);
  const ShareActions b_start = start(b, 100 * ms);
  // The bodies come from the actions really produced, so each side receives exactly what the other
  // sent. SendStart is the first action of a successful start.
  const proto::ShareStart a_body = std::get<ShareAct::SendStart>(a_start[0].value).start;
  const proto::ShareStart b_body = std::get<ShareAct::SendStart>(b_start[0].value).start;

  // Each side receives the other's start 50 ms later.
  EXPECT_TRUE(a.on_remote_start(150 * ms, "bbb", b_body).empty());
  // b started at 100 ms and hears of "aaa" at 150 ms, 50 ms into its window. "aaa" sorts first, so
  // b gives way, while a keeps its share and sets "bbb" aside.
  const ShareActions b_got = b.on_remote_start(50 * ms + 100 * ms, "aaa", a_body);
  EXPECT_EQ(b_got, (ShareActions{ShareAct::LocalEnded{LocalEndReason::LostCollision},
                                 ShareAct::SendStop{1},
                                 current_changed(ShareKey{"bbb", 1}, ShareKey{"aaa", 1})}));
  EXPECT_EQ(a.current_share(), (ShareKey{"aaa", 1}));
  EXPECT_EQ(b.current_share(), (ShareKey{"aaa", 1}));
  // b's "share.stop" reaches a and removes only the record that is not current.
  EXPECT_TRUE(a.on_remote_stop("bbb", 1).empty());
  EXPECT_EQ(a.current_share(), (ShareKey{"aaa", 1}));
  EXPECT_FALSE(a.shares().contains("bbb"));
}

}  // namespace
}  // namespace qev::session
