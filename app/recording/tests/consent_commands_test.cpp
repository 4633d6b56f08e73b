// The consent commands on a call service whose session is a queue the test
// reads: what each sends for the state the page saw, and what a stale page,
// a wrong phase or a bad round gets.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/recording/consent_commands.hpp"

namespace qev::app::recording {
namespace {

using Steps = std::vector<std::string>;
using S = forms::RecordingConsentState;
const std::string kConsentMe(32, 'a');
// Written in lower case, the form the expected commands carry even when a page sends the id in
// upper case.
const std::string kConsentRound = "6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162";

// With service false the constructor stops early, leaving no call and an unchanged snapshot, which
// the not-ready check relies on.
struct Consent : calls::test::Fixture {
  explicit Consent(bool service = true) : calls::test::Fixture(service) {
    if (!service) return;
    start_call(kConsentMe);
    // The service's number and the snapshot's text must name the same call; the cases below break
    // one match at a time.
    calls->state().generation = 7;
    state->update([](state::AppSnapshot& s) {
      s.call_generation = "7";
      s.me.id = kConsentMe;
      s.join.state = forms::JoinState::InCall;
      s.signaling.state = forms::SignalingStatus::Connected;
      s.recording_available = true;
      s.recording_consent = forms::RecordingConsentSnapshot{};
    });
  }
  void change(const std::function<void(state::AppSnapshot&)>& c) { state->update(c); }
  // Writes through the optional section unchecked, so it must not be called after a change that
  // reset recording_consent.
  void section(S st, bool mine, bool needs_answer) {
    change([&](state::AppSnapshot& s) {
      s.recording_consent->state = st;
      s.recording_consent->round = kConsentRound;
      s.recording_consent->mine = mine;
      s.recording_consent->local_needs_answer = needs_answer;
    });
  }
};

// A start that no longer fits the state still succeeds but sends nothing; only a missing recording
// capability is reported as an error.
TEST(ConsentCommands, StartOnlyForTheCallThePageSawWhileNoRoundRuns) {
  const struct {
    std::string name;
    std::function<void(Consent&)> arrange;
    std::string generation;
    bool sends;
  } cases[] = {
      {"idle", [](Consent&) {}, "7", true},
      {"stopped", [](Consent& f) { f.section(S::Stopped, true, false); }, "7", true},
      {"generation written 07", [](Consent&) {}, "07", false},
      {"reconnecting",
       [](Consent& f) {
         f.change([](auto& s) { s.signaling.state = forms::SignalingStatus::Reconnecting; });
       },
       "7", false},
      {"a round active", [](Consent& f) { f.section(S::Active, true, false); }, "7", false},
      {"no section", [](Consent& f) { f.change([](auto& s) { s.recording_consent.reset(); }); },
       "7", false},
      {"not in the call",
       [](Consent& f) { f.change([](auto& s) { s.join.state = forms::JoinState::Joining; }); }, "7",
       false},
      {"the snapshot of another call",
       [](Consent& f) { f.change([](auto& s) { s.call_generation = "6"; }); }, "7", false},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one case's state and sent commands out of the next.
    Consent f;
    c.arrange(f);
    EXPECT_TRUE(f.run(start_recording_consent(f.app, kConsentMe, c.generation))) << c.name;
    EXPECT_EQ(f.commands(), c.sends ? Steps{"StartRecordingConsent"} : Steps{}) << c.name;
  }
  Consent f;
  EXPECT_TRUE(f.run(start_recording_consent(f.app, std::string(32, 'b'), "7")));
  EXPECT_TRUE(f.commands().empty()) << "another participant's page";
  // Here the page and the generation are right again, so the error can come only from the
  // capability that was switched off.
  f.change([](auto& s) { s.recording_available = false; });
  EXPECT_EQ(f.run(start_recording_consent(f.app, kConsentMe, "7")).error(), kRecordingNeedsGofa);
}

TEST(ConsentCommands, AnswersAndStopsMatchTheRoundInAnyCase) {
  const std::string upper = [] {
    std::string u = kConsentRound;
    // std::toupper is defined only for unsigned char values and EOF, hence the cast before the
    // call.
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  {
    Consent f;
    f.section(S::Requesting, false, true);
    ASSERT_TRUE(f.run(respond_recording_consent(f.app, kConsentMe, "7", upper, true)));
    // The upper-case id matches, yet the command carries the round in lower case, and its text
    // hides the answer. Reading commands() also empties the list, which the later empty check
    // depends on.
    EXPECT_EQ(f.commands(), Steps{"RespondRecordingConsent(" + kConsentRound + ", <redacted>)"});
    // The first answer clears the flag in the snapshot, so a second one, even with the opposite
    // choice, succeeds without sending.
    EXPECT_FALSE(f.state->snapshot().recording_consent->local_needs_answer) << "asked once";
    EXPECT_TRUE(f.run(respond_recording_consent(f.app, kConsentMe, "7", kConsentRound, false)));
    EXPECT_TRUE(f.commands().empty()) << "already answered";
  }
  // Each row breaks what an answer needs, which is a round being requested, by someone else, with
  // the local answer still open: the first is the user's own round, the second is already active,
  // the third is paused with nothing to answer.
  for (const auto& [st, mine, needs] :
       {std::tuple{S::Requesting, true, true}, std::tuple{S::Active, false, true},
        std::tuple{S::Paused, false, false}}) {
    Consent f;
    f.section(st, mine, needs);
    EXPECT_TRUE(f.run(respond_recording_consent(f.app, kConsentMe, "7", kConsentRound, true)));
    EXPECT_TRUE(f.commands().empty());
  }
  // A stop is sent for the user's own round while it is requesting, active or paused. Another
  // participant's round or one already stopped sends nothing.
  for (const auto& [st, mine, sends] :
       {std::tuple{S::Active, true, true}, std::tuple{S::Paused, true, true},
        std::tuple{S::Requesting, true, true}, std::tuple{S::Active, false, false},
        std::tuple{S::Stopped, true, false}}) {
    Consent f;
    f.section(st, mine, false);
    EXPECT_TRUE(f.run(stop_recording_consent(f.app, kConsentMe, "7", upper)));
    EXPECT_EQ(f.commands(), sends ? Steps{"StopRecordingConsent(" + kConsentRound + ")"} : Steps{});
  }
  Consent f;
  // The last value is one digit short of a full id. A malformed round is an error, unlike a
  // well-formed one that no longer fits, and it is reported although no round is running here.
  for (const auto* bad : {"abc", "", "6f1c0b7e-2f1b-4c55-9a61-1d2e3f40516"}) {
    EXPECT_EQ(f.run(respond_recording_consent(f.app, kConsentMe, "7", bad, true)).error(),
              kBadRound);
    EXPECT_EQ(f.run(stop_recording_consent(f.app, kConsentMe, "7", bad)).error(), kBadRound);
  }
  // The arguments are all well formed, so the error comes from the absent call service alone.
  Consent none(false);
  EXPECT_EQ(none.run(stop_recording_consent(none.app, kConsentMe, "7", kConsentRound)).error(),
            calls::kNotReady);
}

}  // namespace
}  // namespace qev::app::recording
