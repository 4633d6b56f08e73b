/*
 * Feeds presence snapshots to a Roster at chosen times and checks both the changes it reports and
 * the entries it keeps. reconcile compares a snapshot with the list, skips the local id and holds
 * at most four peers. A peer left out is first only marked missing; it leaves at the second
 * snapshot without it, through expire() after five seconds, or at once when a newcomer needs its
 * place. Several tests therefore depend on the snapshots before them.
 */
#include "qev/session/roster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev/log/capture.hpp"
#include "time_units.hpp"

namespace qev::session {
namespace {

using test::s;
using K = RosterChangeKind;

// The shared default name keeps repeated snapshots of one id equal, so they do not count as
// updates.
proto::Participant person(std::string id, std::string name = "n") {
  proto::Participant p;
  p.id = std::move(id);
  p.displayName = std::move(name);
  return p;
}

std::vector<proto::Participant> snap(std::initializer_list<const char*> ids) {
  std::vector<proto::Participant> out;
  for (const char* id : ids) out.push_back(person(id));
  return out;
}

// Keeps the list order, so comparisons also check where an entry stands.
std::vector<std::string> ids(const Roster& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries()) out.push_back(e.id);
  return out;
}

TEST(Roster, JoinsSkipsOwnAndRepeatsAndCapsAtFour) {
  Roster r("me");
  const auto res = r.reconcile(0, snap({"me", "a", "b", "a", "c", "d", "e", "f"}));
  // "me" and the second "a" do not count; a to d fill the four places, which leaves e and f over
  // the limit.
  EXPECT_EQ(res.over_limit, 2u);
  EXPECT_FALSE(res.ignored);
  EXPECT_EQ(res.changes, (std::vector<RosterChange>{
                             {K::Joined, "a"}, {K::Joined, "b"}, {K::Joined, "c"}, {K::Joined, "d"}}));
  EXPECT_EQ(ids(r), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(r.entries()[0].windows[1].largest, 150u);
  // The same snapshot again changes nothing.
  EXPECT_TRUE(r.reconcile(1, snap({"me", "a", "b", "c", "d"})).changes.empty());
}

TEST(Roster, EmptySnapshotIsIgnored) {
  qev::log::Capture cap;
  Roster r("me");
  r.reconcile(0, snap({"a"}));
  const auto res = r.reconcile(1, {});
  EXPECT_TRUE(res.ignored);
  EXPECT_TRUE(res.changes.empty());
  // An empty snapshot does not even mark a as missing, unlike one that holds only the local
  // participant.
  EXPECT_FALSE(r.entries()[0].missing_since);
  EXPECT_TRUE(cap.contains_message("empty presence snapshot ignored"));
}

TEST(Roster, MissingParticipantsLeaveAtTheSecondSnapshotOrAfterFiveSeconds) {
  qev::log::Capture cap;
  Roster r("me");
  r.reconcile(0, snap({"a", "b"}));
  // A snapshot with only the local participant empties nothing at once.
  EXPECT_TRUE(r.reconcile(1 * s, snap({"me"})).changes.empty());
  EXPECT_EQ(r.entries()[0].missed, 1u);
  EXPECT_EQ(r.entries()[0].missing_since, 1 * s);
  // b comes back in time and is simply present again; a misses a second time.
  const auto res = r.reconcile(2 * s, snap({"b"}));
  ASSERT_EQ(res.changes, (std::vector<RosterChange>{{K::Left, "a"}}));
  // With a gone, the first entry is now b.
  EXPECT_FALSE(r.entries()[0].missing_since);
  EXPECT_EQ(cap.events_for("qev_session::roster").back().value("peer"), "a");
  // Expiry on a tick, without any further snapshot.
  r.reconcile(3 * s, snap({"me"}));
  EXPECT_TRUE(r.expire(8 * s - 1).empty());
  // b has been missing since 3 s, so it leaves at exactly 8 s and not one unit earlier.
  EXPECT_EQ(r.expire(8 * s), (std::vector<RosterChange>{{K::Left, "b"}}));
  EXPECT_TRUE(r.entries().empty());
}

TEST(Roster, MissingPeerGivesWayToANewcomer) {
  qev::log::Capture cap;
  Roster r("me");
  r.reconcile(0, snap({"a", "b", "c", "d"}));
  // Four entries, one newcomer: the entry left out becomes missing and gives
  // way in the same call, its Left before the Joined.
  const auto got = r.reconcile(1 * s, snap({"b", "c", "n", "d"}));
  EXPECT_EQ(got.changes, (std::vector<RosterChange>{{K::Left, "a"}, {K::Joined, "n"}}));
  // The newcomer goes to the end, although the snapshot lists n before d.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "c", "d", "n"}));
  const auto events = cap.events_for("qev_session::roster");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "missing peer gave way to a newcomer");
  EXPECT_EQ(events[0].value("peer"), "a");
}

TEST(Roster, MissingPeersGiveWayInListOrderOnATie) {
  Roster r("me");
  r.reconcile(0, snap({"a", "b", "c", "d"}));
  const auto got = r.reconcile(1 * s, snap({"a", "x", "y"}));
  // b, c and d all went missing at 1 s and two places are needed, so the first two in the list go.
  // d stays, still marked missing.
  EXPECT_EQ(got.changes, (std::vector<RosterChange>{
                             {K::Left, "b"}, {K::Left, "c"}, {K::Joined, "x"}, {K::Joined, "y"}}));
  EXPECT_EQ(ids(r), (std::vector<std::string>{"a", "d", "x", "y"}));
  EXPECT_EQ(r.find("d")->missing_since, 1 * s);
}

TEST(Roster, DetailChangesAreUpdates) {
  Roster r("me");
  r.reconcile(0, snap({"a"}));
  r.find("a")->identity_note = "checked";
  // Both notes are set by hand to show at the end that the updates drop identity_note but keep
  // note.
  r.find("a")->note = "kept";
  struct Case {
    const char* name;
    proto::Participant p;
    bool updated;
  };
  proto::Participant renamed = person("a", "Anna");
  proto::Participant muted = person("a", "Anna");
  muted.isMuted = true;
  // Each participant builds on the one before, so each updating row changes one thing. The rows
  // run against the same roster and must stay in this order.
  proto::Participant camera = muted;
  camera.isCameraEnabled = true;
  proto::Participant identity = camera;
  identity.ovidraSeed = "seed";
  identity.ovidraSig = "sig";
  proto::Participant half = identity;  // a seed without a signature is no identity
  half.ovidraSig.reset();
  const Case cases[] = {
      {"name", renamed, true},   {"same", renamed, false},       {"muted", muted, true},
      {"camera", camera, true},  {"identity", identity, true},   {"same identity", identity, false},
      {"half identity", half, true},
  };
  for (const Case& c : cases) {
    const auto res = r.reconcile(1, {c.p});
    EXPECT_EQ(res.changes.size(), c.updated ? 1u : 0u) << c.name;
    if (c.updated) {
      EXPECT_EQ(res.changes[0], (RosterChange{K::Updated, "a"})) << c.name;
    }
  }
  EXPECT_FALSE(r.find("a")->identity_note);
  EXPECT_EQ(r.find("a")->note, "kept");
  // The half identity came last and replaced the full one with none.
  EXPECT_FALSE(r.find("a")->identity);
}

}  // namespace
}  // namespace qev::session
