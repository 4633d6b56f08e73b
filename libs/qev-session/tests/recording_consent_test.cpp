/*
 * Checks RecordingConsent from both ends of a recording request, with the time passed into each
 * call so that no test has to wait. An answering side takes a request with on_request and replies
 * with respond, while an asking side starts from requesting() and gathers results through
 * on_answer, on_participant_joined and on_participant_left. No timer runs: an answer or a join
 * that comes at or after the deadline is itself what turns the round to Expired. The tests read
 * the public fields to see what a call kept or dropped.
 */
#include "qev/session/recording_consent.hpp"

#include <gtest/gtest.h>

#include <string>

#include "time_units.hpp"

namespace qev::session {
namespace {

using test::s;

// Ids differ only in the first byte, so the same n names the same request again.
ConsentRequestId consent_rid(std::uint8_t n) {
  ConsentRequestId id{};
  id.bytes[0] = n;
  return id;
}

// A requesting side with an open round asking `participants`.
RecordingConsent requesting(SessionTime now, const ConsentRequestId& id,
                            std::initializer_list<std::string> participants) {
  RecordingConsent c;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The reset comes before the fields are filled, since it is refused
  // once a round is open.
  EXPECT_TRUE(c.reset_as_requester(now));
  c.active = true;
  c.request_id = id;
  c.pending.insert(participants.begin(), participants.end());
  c.state = ConsentState::Asking;
  c.deadline = after(now, kConsentWait);
  return c;
}

TEST(RecordingConsent, AnswererAsksOnceAndExpires) {
  RecordingConsent c;
  ASSERT_TRUE(c.reset_as_answerer(0));
  // The return value is the new deadline: 1 s plus the 30 s wait.
  EXPECT_EQ(c.on_request(1 * s, consent_rid(1)), 31 * s);
  EXPECT_EQ(c.state, ConsentState::Asking);
  EXPECT_TRUE(c.is_seen(consent_rid(1)));
  // Another request while this one is open is ignored and not remembered.
  EXPECT_FALSE(c.on_request(2 * s, consent_rid(2)));
  // Because id 2 was not remembered here, the last line of this test can still have it accepted.
  EXPECT_FALSE(c.is_seen(consent_rid(2)));
  // A reset refuses while waiting.
  EXPECT_FALSE(c.reset_as_answerer(3 * s));
  // 30 s later the request has expired.
  EXPECT_FALSE(c.respond(31 * s, consent_rid(1), true));
  // The late call moves the state itself; 31 s is exactly the deadline, so the deadline already
  // counts as expired.
  EXPECT_EQ(c.state, ConsentState::Expired);
  EXPECT_FALSE(c.deadline);
  // The expired request asked again is ignored; a reset opens the way for a new one.
  EXPECT_FALSE(c.on_request(32 * s, consent_rid(1)));
  ASSERT_TRUE(c.reset_as_answerer(32 * s));
  EXPECT_EQ(c.state, ConsentState::Idle);
  // The reset clears the round but keeps the seen ids, so id 1 stays refused while id 2 starts a
  // new wait, 33 + 30 = 63 s.
  EXPECT_FALSE(c.on_request(33 * s, consent_rid(1)));
  EXPECT_EQ(c.on_request(33 * s, consent_rid(2)), 63 * s);
}

TEST(RecordingConsent, RespondOnceAndRepeatOfAnAcceptedRequest) {
  RecordingConsent c;
  c.on_request(0, consent_rid(1));
  EXPECT_TRUE(c.respond(1 * s, consent_rid(1), true));
  EXPECT_EQ(c.decision, ConsentDecision::Accepted);
  // Accepting does not leave Asking; only the decision and the cleared deadline show that the
  // answer was given. Declining, further down, does change the state.
  EXPECT_EQ(c.state, ConsentState::Asking);
  EXPECT_FALSE(c.deadline);
  EXPECT_FALSE(c.respond(2 * s, consent_rid(1), false));
  EXPECT_EQ(c.decision, ConsentDecision::Accepted);
  // The requester repeats the request this side accepted: the wait starts again.
  EXPECT_EQ(c.on_request(5 * s, consent_rid(1)), 35 * s);
  EXPECT_EQ(c.decision, ConsentDecision::Unanswered);
  EXPECT_TRUE(c.respond(6 * s, consent_rid(1), false));
  EXPECT_EQ(c.state, ConsentState::Declined);
  // A declined request asked again is ignored.
  EXPECT_FALSE(c.on_request(7 * s, consent_rid(1)));
}

TEST(RecordingConsent, RequestsThatAreNeverTaken) {
  RecordingConsent zero;
  EXPECT_FALSE(zero.on_request(0, ConsentRequestId{}));
  EXPECT_TRUE(zero.seen_requests.empty());

  RecordingConsent own = requesting(0, consent_rid(1), {"p"});
  EXPECT_FALSE(own.on_request(1, consent_rid(2)));

  RecordingConsent full;
  for (int i = 0; i < 1024; ++i) {
    ConsentRequestId id{};
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[2] = static_cast<std::uint8_t>(i);
    // The counter is split over bytes 1 and 2 (i = 300 gives 1 and 44), which makes 1024 different
    // ids. Byte 3 keeps the id for i = 0 apart from the default one.
    id.bytes[3] = 1;
    full.seen_requests.insert(id);
  }
  // Id 9 was never seen, so it is the full set of 1024 that refuses it, not a repeat.
  EXPECT_FALSE(full.on_request(0, consent_rid(9)));
  EXPECT_EQ(full.state, ConsentState::Idle);
}

TEST(RecordingConsent, RequesterCollectsAnswers) {
  struct Case {
    const char* name;
    bool a_accepts;
    bool b_accepts;
    ConsentState after_a;
    ConsentState after_b;
  };
  const Case cases[] = {
      {"both accept", true, true, ConsentState::Asking, ConsentState::Granted},
      {"first declines", false, true, ConsentState::Declined, ConsentState::Declined},
      {"second declines", true, false, ConsentState::Asking, ConsentState::Declined},
  };
  for (const Case& c : cases) {
    RecordingConsent r = requesting(0, consent_rid(1), {"a", "b"});
    EXPECT_EQ(r.on_answer(1 * s, consent_rid(1), "a", c.a_accepts), c.after_a) << c.name;
    EXPECT_EQ(r.on_answer(2 * s, consent_rid(1), "b", c.b_accepts), c.after_b) << c.name;
    // All three rows end the round, so the deadline is checked in each of them.
    if (c.after_b != ConsentState::Asking) {
      EXPECT_FALSE(r.deadline) << c.name;
    }
  }
}

TEST(RecordingConsent, AnswersThatDoNotFitAreIgnored) {
  RecordingConsent r = requesting(0, consent_rid(1), {"a", "b"});
  // The answer is a decline on purpose: had it counted, the state would be Declined instead of
  // Asking.
  EXPECT_EQ(r.on_answer(1, consent_rid(2), "a", false), ConsentState::Asking);
  EXPECT_EQ(r.on_answer(1, consent_rid(1), "stranger", false), ConsentState::Asking);
  EXPECT_EQ(r.on_answer(30 * s, consent_rid(1), "a", true), ConsentState::Expired);
  EXPECT_TRUE(r.consenters.empty());
}

TEST(RecordingConsent, JoinReasksAndLeavingGrants) {
  RecordingConsent r = requesting(0, consent_rid(1), {"a"});
  EXPECT_EQ(r.on_answer(1 * s, consent_rid(1), "a", true), ConsentState::Granted);
  // A participant joining a granted request is asked in turn.
  EXPECT_EQ(r.on_participant_joined(10 * s, consent_rid(1), "c"), ConsentState::Reasking);
  EXPECT_EQ(r.deadline, 40 * s);
  EXPECT_TRUE(r.pending.contains("c"));
  // Joining again changes nothing; another request id is not this round.
  EXPECT_EQ(r.on_participant_joined(12 * s, consent_rid(1), "c"), ConsentState::Reasking);
  // A repeated join must not extend the wait; rearming at 12 s would have given 42 s.
  EXPECT_EQ(r.deadline, 40 * s);
  EXPECT_EQ(r.on_participant_joined(12 * s, consent_rid(2), "d"), ConsentState::Reasking);
  EXPECT_FALSE(r.pending.contains("d"));
  // A second join while asking arms a fresh 30 s for the newcomer.
  EXPECT_EQ(r.on_participant_joined(20 * s, consent_rid(1), "d"), ConsentState::Reasking);
  EXPECT_EQ(r.deadline, 50 * s);
  EXPECT_EQ(r.on_answer(21 * s, consent_rid(1), "c", true), ConsentState::Reasking);
  // The last pending participant leaving grants the request.
  EXPECT_EQ(r.on_participant_left(22 * s, consent_rid(1), "d"), ConsentState::Granted);
  EXPECT_FALSE(r.deadline);
  // A granted round refuses the reset, whereas a declined one allows it, as the next test shows.
  EXPECT_FALSE(r.reset_as_requester(23 * s));
}

TEST(RecordingConsent, JoinAfterExpiryOrDeclineChangesNothing) {
  RecordingConsent r = requesting(0, consent_rid(1), {"a"});
  EXPECT_EQ(r.on_participant_joined(31 * s, consent_rid(1), "b"), ConsentState::Expired);
  EXPECT_FALSE(r.pending.contains("b"));

  RecordingConsent d = requesting(0, consent_rid(1), {"a"});
  d.on_answer(1, consent_rid(1), "a", false);
  EXPECT_EQ(d.on_participant_joined(2, consent_rid(1), "b"), ConsentState::Declined);
  EXPECT_FALSE(d.pending.contains("b"));
  EXPECT_TRUE(d.reset_as_requester(3));
}

TEST(RecordingConsent, MoreThan384ParticipantsOverflow) {
  RecordingConsent r = requesting(0, consent_rid(1), {});
  // Written straight into pending, so that the limit is met while counting answers and not while
  // joining.
  for (int i = 0; i < 385; ++i) r.pending.insert("p" + std::to_string(i));
  for (int i = 0; i < 384; ++i)
    ASSERT_EQ(r.on_answer(1, consent_rid(1), "p" + std::to_string(i), true), ConsentState::Asking)
        << i;
  // Nobody is left pending, yet the 385th accept gives Overflow instead of Granted.
  EXPECT_EQ(r.on_answer(1, consent_rid(1), "p384", true), ConsentState::Overflow);
  EXPECT_FALSE(r.deadline);

  RecordingConsent j = requesting(0, consent_rid(1), {});
  for (int i = 0; i < 384; ++i) j.pending.insert("p" + std::to_string(i));
  // p0 is already pending, so its join adds nobody and passes even with 384 entries; a new name
  // would be the 385th.
  EXPECT_EQ(j.on_participant_joined(1, consent_rid(1), "p0"), ConsentState::Asking);
  EXPECT_EQ(j.on_participant_joined(1, consent_rid(1), "new"), ConsentState::Overflow);
}

}  // namespace
}  // namespace qev::session
