// The visitor's answer to a call-back request, with a fake personal room
// whose door switch can change the world while the answer waits for it.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/event_pump.hpp"
#include "qev/app/calls/invites.hpp"

namespace qev::app::calls {
namespace {

using namespace std::chrono_literals;

struct Answer : ::testing::Test {
  Answer() {
    room->state = f.state;
    f.app.managed().manage<PersonalRoom>(room);
    f.calls->deps().clock = clock;
    f.start_call("me");
    f.state->update([](state::AppSnapshot& s) {
      s.me.id = "me";
      s.join.state = forms::JoinState::InCall;
      s.signaling.state = forms::SignalingState::Connected;
      s.join.door_challenge_pending = true;
    });
    f.calls->state().waiting_challenge =
        WaitingDoorChallenge{"host", clock->now() + 120s, 7, false};
  }
  Outcome respond() { return f.run(respond_waiting_door_challenge(f.app)); }
  std::tuple<bool, bool, bool> flags() {
    const auto j = f.state->snapshot().join;
    return {j.door_challenge_pending, j.door_challenge_responding, j.door_challenge_failed};
  }

  calls::test::Fixture f;
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  std::shared_ptr<test::SwitchRoom> room = std::make_shared<test::SwitchRoom>();
};

TEST_F(Answer, SendsThePersonalRoomAndStaysResponding) {
  ASSERT_TRUE(respond());
  EXPECT_EQ(f.commands(), std::vector<std::string>{"RespondDoorChallenge(host, [redacted])"});
  EXPECT_EQ(flags(), std::make_tuple(true, true, false));
  EXPECT_TRUE(f.calls->state().waiting_challenge->responding);
  // A second answer while the first is shown as responding finds nothing to answer.
  EXPECT_EQ(respond().error(), "Es gibt keine aktuelle Rückrufanfrage.");
}

TEST_F(Answer, TwoHostsAskingAtOnceAreRefusedFor120Seconds) {
  f.calls->state().challenge_retry_after = clock->now() + 120s;
  EXPECT_EQ(respond().error(), "Mehrere Rückrufanfragen sind gleichzeitig eingegangen.");
  clock->advance(119s);
  EXPECT_EQ(respond().error(), "Mehrere Rückrufanfragen sind gleichzeitig eingegangen.");
  clock->advance(1s);
  // The window has passed; the request itself ran out at the same moment.
  EXPECT_EQ(respond().error(), "Die Anfrage ist abgelaufen.");
  EXPECT_EQ(flags(), std::make_tuple(false, false, true));
}

// As the pump sees it: a second host's request drops the waiting one (and its
// pending flag) and opens the conflict window, which the answer reports.
TEST_F(Answer, ASecondHostsRequestMakesTheAnswerReportTheConflict) {
  const auto generation = f.calls->state().generation;
  ASSERT_EQ(
      f.run(event_pump(engine::ev::DoorChallengeReceived{"other", 9}, f.calls, f.app, generation)),
      Pump::Continue);
  EXPECT_EQ(flags(), std::make_tuple(false, false, true));
  EXPECT_EQ(respond().error(), "Mehrere Rückrufanfragen sind gleichzeitig eingegangen.");
  clock->advance(119s);
  EXPECT_EQ(respond().error(), "Mehrere Rückrufanfragen sind gleichzeitig eingegangen.");
  clock->advance(1s);
  EXPECT_EQ(respond().error(), "Es gibt keine aktuelle Rückrufanfrage.");
  EXPECT_TRUE(f.commands().empty());
}

TEST_F(Answer, ARequestThatExpiresWhileTheDoorOpensFails) {
  room->while_opening = [this] { clock->advance(121s); };
  EXPECT_EQ(respond().error(), "Die Anfrage ist abgelaufen.");
  EXPECT_EQ(flags(), std::make_tuple(false, false, true));
  EXPECT_FALSE(f.calls->state().waiting_challenge);
  EXPECT_TRUE(f.commands().empty());
}

TEST_F(Answer, AHostThatCameInMeanwhileEndsTheRequestQuietly) {
  room->while_opening = [this] {
    f.state->update(
        [](state::AppSnapshot& s) { s.roster.push_back(forms::ParticipantSnapshot{}); });
  };
  EXPECT_TRUE(respond());
  EXPECT_TRUE(f.commands().empty());
  EXPECT_EQ(flags(), std::make_tuple(false, false, false));
  EXPECT_FALSE(f.calls->state().waiting_challenge);
}

TEST_F(Answer, AFailedDoorLeavesTheRequestAnswerable) {
  room->load_error = "Der persönliche Raum konnte nicht gelesen werden.";
  EXPECT_EQ(respond().error(), "Der persönliche Raum konnte nicht gelesen werden.");
  EXPECT_EQ(flags(), std::make_tuple(true, false, false));
  room->load_error.reset();
  EXPECT_TRUE(respond());
}

}  // namespace
}  // namespace qev::app::calls
