/*
 * Runs the Recovery state machine on made-up times, feeding it ICE states and due deadlines and
 * comparing the steps it returns as short text. Two timers are at work: the ladder deadline, which
 * leads through restarts and one rebuild to failure, and the stable check, which is armed when a
 * connection comes up. next_deadline gives the time to wake at and on_deadline acts on it, usually
 * arming the next one, so drive() can play a whole timeline by calling them in turn. Coming up
 * resets the ladder, and some tests set fields directly to reach a particular position on it.
 */
#include "qev/session/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev/log/capture.hpp"
#include "time_units.hpp"

namespace qev::session {
namespace {

using Step = RecoveryStep;
using test::s;

// Turns steps into comma-separated text in their given order; no steps give an empty string. The
// case numbers are positions in the variant, so they must follow the order of its alternatives, or
// std::get throws for Health and Stable.
std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& st : steps) {
    if (!out.empty()) out += ",";
    switch (st.value.index()) {
      case 0: out += "Health " + std::string(text(std::get<Step::Health>(st.value).health)); break;
      case 1: out += "Restart"; break;
      case 2: out += "DeferRestart"; break;
      case 3: out += "Rebuild"; break;
      case 4: out += "Stable " + std::to_string(std::get<Step::Stable>(st.value).generation); break;
    }
  }
  return out;
}

// Runs every due deadline in time order until none is left; records
// "t=<seconds>:<steps>" for each wake-up that produced steps.
std::vector<std::string> drive(Recovery& r, SessionTime limit) {
  std::vector<std::string> timeline;
  // The loop relies on on_deadline clearing or moving what was due; a deadline left in place would
  // be run again without end.
  while (auto next = r.next_deadline()) {
    // A deadline equal to the limit still runs, and a later one stays armed for the test to use.
    if (*next > limit) break;
    auto steps = r.on_deadline(*next);
    if (!steps.empty()) timeline.push_back("t=" + std::to_string(*next / s) + ":" + describe(steps));
  }
  return timeline;
}

TEST(RecoveryLadder, IceStatesReportHealthAndArmTheDeadline) {
  struct Case {
    const char* name;
    IceState state;
    std::string health;
    std::optional<SessionTime> deadline;  // starting with no deadline, at now = 100 s
  };
  const Case cases[] = {
      {"New arms 12 s", IceState::New, "Health Degraded", 112 * s},
      {"Checking arms 12 s", IceState::Checking, "Health Degraded", 112 * s},
      {"Disconnected arms 3 s", IceState::Disconnected, "Health Degraded", 103 * s},
      {"Failed arms now", IceState::Failed, "Health Degraded", 100 * s},
      {"Closed leaves it", IceState::Closed, "Health Closed", std::nullopt},
      {"Connected", IceState::Connected, "Health Healthy", std::nullopt},
      {"Completed", IceState::Completed, "Health Healthy", std::nullopt},
  };
  for (const Case& c : cases) {
    Recovery r = Recovery::create(0, true);
    // create() has already armed 12 s, and an armed deadline is not moved, so it is removed to
    // show what each state arms by itself.
    r.deadline.reset();
    EXPECT_EQ(describe(r.on_ice_state(100 * s, c.state)), c.health) << c.name;
    EXPECT_EQ(r.deadline, c.deadline) << c.name;
    EXPECT_EQ(r.ice_state, c.state) << c.name;
  }
}

TEST(RecoveryLadder, ArmedDeadlineIsNotMovedByALaterState) {
  Recovery r = Recovery::create(0, true);
  r.on_ice_state(1 * s, IceState::Disconnected);
  r.on_ice_state(2 * s, IceState::Failed);
  // Alone, Disconnected at 1 s would arm 4 s and Failed at 2 s would arm 2 s, but the 12 s from
  // create() stands even against earlier times.
  EXPECT_EQ(r.deadline, 12 * s);
  // Closed keeps the armed deadline too.
  r.on_ice_state(3 * s, IceState::Closed);
  EXPECT_EQ(r.deadline, 12 * s);
}

TEST(RecoveryLadder, FullTimelineWithoutIceEvents) {
  qev::log::Capture cap;
  Recovery offerer = Recovery::create(0, true);
  // The first attempt gets 12 s and each restart 8 s, hence 12, 20, 28 and 36. The rebuild gets 12
  // s again and opens a second set of three restarts, and when the last of these runs out at 72 s
  // the ladder ends.
  EXPECT_EQ(drive(offerer, kNever),
            (std::vector<std::string>{"t=12:Restart", "t=20:Restart", "t=28:Restart",
                                      "t=36:Rebuild", "t=48:Restart", "t=56:Restart",
                                      "t=64:Restart", "t=72:Health Failed"}));
  EXPECT_FALSE(offerer.deadline);
  // Six restarts ran, but the rebuild starts the count afresh, so only the second set is left in
  // it.
  EXPECT_EQ(offerer.restarts, 3);
  EXPECT_EQ(offerer.rebuilds, 1);

  // With false the schedule is the same, but each Restart becomes DeferRestart.
  Recovery polite = Recovery::create(0, false);
  EXPECT_EQ(drive(polite, kNever),
            (std::vector<std::string>{"t=12:DeferRestart", "t=20:DeferRestart",
                                      "t=28:DeferRestart", "t=36:Rebuild", "t=48:DeferRestart",
                                      "t=56:DeferRestart", "t=64:DeferRestart",
                                      "t=72:Health Failed"}));

  const auto events = cap.events_for("qev_session::recovery");
  // Each of the two runs logs one rebuild and one failure; restarts log nothing here.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "rebuilding the peer connection");
  EXPECT_EQ(events[0].level, qev::log::Level::Info);
  EXPECT_EQ(events[1].message, "peer connection failed after the full ladder");
  EXPECT_EQ(events[1].level, qev::log::Level::Warn);
  EXPECT_EQ(events[1].value("rebuilds"), "1");
}

TEST(RecoveryLadder, AfterTheFailureAnyArmingStateFailsAgainAtExpiry) {
  Recovery r = Recovery::create(0, true);
  drive(r, kNever);
  r.on_ice_state(100 * s, IceState::Checking);
  // The used-up counts survive the failure, so the new 12 s wait ends in Failed directly, with no
  // further restart.
  EXPECT_EQ(drive(r, kNever), (std::vector<std::string>{"t=112:Health Failed"}));
}

TEST(RecoveryLadder, DeadlineNotReachedDoesNothing) {
  Recovery r = Recovery::create(0, true);
  EXPECT_TRUE(r.on_deadline(12 * s - 1).empty());
  EXPECT_EQ(r.deadline, 12 * s);
  EXPECT_EQ(r.restarts, 0);
}

TEST(RecoveryLadder, FailedStateActsAtTheSameNow) {
  Recovery r = Recovery::create(0, true);
  r.deadline.reset();
  r.on_ice_state(5 * s, IceState::Failed);
  EXPECT_EQ(describe(r.on_deadline(5 * s)), "Restart");
  EXPECT_EQ(r.deadline, 13 * s);
}

TEST(RecoveryLadder, ConnectionUpResetsTheLadderAndBlipsNeverClimb) {
  Recovery r = Recovery::create(0, true);
  drive(r, 40 * s);  // three restarts and the rebuild
  ASSERT_EQ(r.rebuilds, 1);
  r.on_ice_state(41 * s, IceState::Connected);
  EXPECT_EQ(r.restarts, 0);
  EXPECT_EQ(r.rebuilds, 0);
  EXPECT_FALSE(r.deadline);

  r.on_ice_state(50 * s, IceState::Disconnected);
  r.on_ice_state(52 * s, IceState::Connected);
  // Disconnected had armed 53 s, and coming up at 52 s cleared it before a restart could happen.
  EXPECT_FALSE(r.deadline);
  // Only the stable check of the second connection remains.
  EXPECT_EQ(drive(r, kNever), (std::vector<std::string>{"t=55:Stable 1"}));
}

TEST(RecoveryLadder, DueDeadlineWhileConnectedOnlyResetsRestarts) {
  Recovery r = Recovery::create(0, true);
  r.on_ice_state(1 * s, IceState::Connected);
  // Connected has just cleared the deadline, so both fields are set by hand to get one that is due
  // while the connection is up.
  r.restarts = 2;
  r.deadline = 2 * s;
  EXPECT_TRUE(r.on_deadline(2 * s).empty());
  EXPECT_EQ(r.restarts, 0);
  EXPECT_FALSE(r.deadline);
}

TEST(RecoveryLadder, StableCheckFiresOnceWithTheGenerationOfItsConnection) {
  Recovery r = Recovery::create(0, true);
  r.on_ice_state(1 * s, IceState::Connected);
  r.on_ice_state(2 * s, IceState::Connected);
  EXPECT_EQ(r.generation, 2u);
  EXPECT_EQ(r.stable_check.generation, 1u);
  // The first connection's check would be due at 4 s, but the second Connected moved it to 2 + 3 =
  // 5 s.
  EXPECT_TRUE(r.on_deadline(4 * s).empty());
  EXPECT_EQ(describe(r.on_deadline(5 * s)), "Stable 1");
  EXPECT_EQ(r.stable_check.state, StableCheckState::Fired);
  EXPECT_TRUE(r.on_deadline(6 * s).empty());
  EXPECT_FALSE(r.next_deadline());
  // A new non-up state disarms it.
  r.on_ice_state(7 * s, IceState::Checking);
  EXPECT_EQ(r.stable_check.state, StableCheckState::None);
}

TEST(RecoveryLadder, DeadlinesSaturateNearTheEndOfTime) {
  const SessionTime late = kNever - 2 * s;
  Recovery r = Recovery::create(late, true);
  // Unclamped, the first deadline would lie 10 s past kNever.
  EXPECT_EQ(r.deadline, kNever);
  r.on_ice_state(late, IceState::Connected);
  EXPECT_EQ(r.stable_check.due, kNever);
  r.on_ice_state(late, IceState::Disconnected);
  // late + 2 * s is kNever itself: the 3 s wait is cut to the 2 s that remain.
  EXPECT_EQ(r.deadline, late + 2 * s);
  EXPECT_EQ(describe(r.on_deadline(kNever)), "Restart");
  EXPECT_EQ(r.deadline, kNever);
}

}  // namespace
}  // namespace qev::session
