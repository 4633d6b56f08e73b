// set_muted, retry_signaling and leave against a call service whose session
// is a queue: the replies with and without a call, and the mute order.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/commands/dispatch.hpp"

namespace qev::app::calls {
namespace {

using Steps = std::vector<std::string>;

TEST(CallCommands, BeforeTheServiceExistsEveryCommandIsRefused) {
  test::Fixture f(false);
  // The unary plus turns each captureless lambda into a plain function pointer. The three then
  // share one type, which the braced list needs, since two lambdas never have the same type.
  for (auto* body : {+[](surface::App& a) { return set_muted(a, true); },
                     +[](surface::App& a) { return retry_signaling(a); },
                     +[](surface::App& a) { return leave(a); }}) {
    auto out = f.run(body(f.app));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Der Anrufdienst ist noch nicht bereit.");
  }
}

// Mute and retry need a running call and fail without one, while leave succeeds however often it
// is called. Each leave still adds one to the generation, so the two at the end take it from 0 to
// 2.
TEST(CallCommands, WithoutACallMuteAndRetryFailLeaveSucceeds) {
  test::Fixture f;
  auto muted = f.run(set_muted(f.app, true));
  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error(), "Es läuft kein Gespräch.");
  auto retried = f.run(retry_signaling(f.app));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "Es läuft kein Gespräch.");
  EXPECT_FALSE(f.calls->state().muted) << "a refused mute changes nothing";
  EXPECT_TRUE(f.run(leave(f.app)));
  EXPECT_TRUE(f.run(leave(f.app)));
  EXPECT_EQ(f.calls->state().generation, 2u) << "nothing to leave, and still a new generation";
}

TEST(CallCommands, MutingStopsTranscriptionAndVideoBeforeTheSessionIsTold) {
  test::Fixture f;
  f.start_call();
  Steps steps;
  auto& media = f.calls->state().media;
  media.stop_transcription = [&] { steps.push_back("transcription stopped"); };
  media.camera_muted = [&](bool m) {
    steps.push_back(std::string("camera muted=") + (m ? "1" : "0"));
  };
  // The hook returns an awaitable, so the fake has to be a coroutine. The co_return makes it one
  // although it waits for nothing.
  media.recording_microphone = [&]() -> boost::asio::awaitable<void> {
    steps.push_back("recording microphone");
    co_return;
  };
  // Starts from a known unmuted microphone. Otherwise the check for muted audio after the command
  // could pass without the command having done anything.
  f.calls->state().engine->local_media()->set_muted(false);

  ASSERT_TRUE(f.run(set_muted(f.app, true)));
  EXPECT_EQ(steps, (Steps{"transcription stopped", "camera muted=1"}));
  EXPECT_TRUE(f.calls->state().muted);
  EXPECT_TRUE(f.calls->state().engine->local_media()->audio().muted)
      << "the microphone is held at once";
  // Reading the commands also takes them out of the queue. That is why the same call after the
  // unmute sees SetMuted(false) alone and not both commands.
  EXPECT_EQ(f.commands(), (Steps{"SetMuted(true)"}));

  steps.clear();
  ASSERT_TRUE(f.run(set_muted(f.app, false)));
  EXPECT_EQ(steps, (Steps{"camera muted=0", "recording microphone"}))
      << "no transcription stop on unmute";
  EXPECT_FALSE(f.calls->state().engine->local_media()->audio().muted);
  EXPECT_EQ(f.commands(), (Steps{"SetMuted(false)"}));

  ASSERT_TRUE(f.run(retry_signaling(f.app)));
  EXPECT_EQ(f.commands(), (Steps{"RetrySignaling"}));
}

TEST(CallCommands, LeaveEndsTheCallAndPublishesTheIdleView) {
  test::Fixture f;
  f.start_call("me");
  f.state->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    forms::ParticipantSnapshot p;
    p.id = "p1";
    s.roster.push_back(p);
  });
  // A start value other than zero shows that the leave adds one to the generation (4 becomes 5)
  // and does not set it to a fixed number.
  f.calls->state().generation = 4;
  // The leave waits for the session's task to end, and this test thread is the one that ends it.
  // It therefore runs as a future on the runtime; a blocking run here would never return.
  auto left = boost::asio::co_spawn(f.runtime.executor(), leave(f.app), boost::asio::use_future);
  // The session receives Leave and ends.
  Steps got;
  // Polls until the first command shows up. If the bound runs out, `got` stays empty and the
  // EXPECT below reports it, yet the test goes on to finish the task the leave is waiting for.
  for (int i = 0; i < 2'000'000 && got.empty(); ++i) {
    got = f.commands();
    std::this_thread::yield();
  }
  EXPECT_EQ(got, (Steps{"Leave"}));
  f.task.mark_finished();
  EXPECT_TRUE(left.get());
  EXPECT_FALSE(f.calls->state().engine.has_value());
  EXPECT_EQ(f.calls->state().generation, 5u);
  const auto seen = f.recorder->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().join.state, forms::JoinState::Idle);
  EXPECT_FALSE(seen.back().join.error.has_value());
  // Two sources for the own side and two for each participant in the roster: with p1 alone that
  // makes four marks, all switched off, camera before screen and local before remote.
  EXPECT_EQ(f.live_marks, (std::vector<std::pair<std::string, bool>>{{"camera:local", false},
                                                                     {"screen:local", false},
                                                                     {"camera:p1", false},
                                                                     {"screen:p1", false}}));
  EXPECT_TRUE(f.run(leave(f.app))) << "a second leave finds no call";
  EXPECT_EQ(f.calls->state().generation, 6u) << "and moves the generation on all the same";
}

TEST(CallCommands, TheDispatchAnswersNullOrTheText) {
  test::Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  // Jobs run on the runtime's threads, so the replies arrive there too. The mutex and the
  // condition variable guard `answers` against this thread.
  commands::Dispatch dispatch([&](std::function<void()> job) { f.runtime.spawn(std::move(job)); });
  bind_call_commands(f.app, dispatch);
  auto call = [&](std::string name, nlohmann::json args) {
    commands::Call c;
    c.name = name;
    c.args = std::move(args);
    c.reply = commands::Reply(name, [&](commands::Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(a ? a.value().text : "error: " + a.error());
      cv.notify_all();
    });
    // A true here says nothing about the command's outcome: the call with the bad argument passes
    // this check as well, and its error arrives through the reply.
    ASSERT_TRUE(dispatch.invoke(c));
  };
  call("set_muted", {{"muted", true}});
  call("leave", nlohmann::json::object());
  call("set_muted", {{"muted", "yes"}});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 3; }));
  // The replies come in no fixed order, so they are sorted by bytes before comparing: "error: E"
  // precedes "error: i" because capitals sort before small letters, and "null" comes last.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], "error: Es läuft kein Gespräch.");
  EXPECT_TRUE(answers[1].starts_with("error: invalid args `muted` for command `set_muted`"))
      << answers[1];
  EXPECT_EQ(answers[2], "null");
}

TEST(CallCommands, IdentityUpdatesReachOnlyTheCallTheyWereMadeFor) {
  test::Fixture f;
  EXPECT_FALSE(f.calls->set_identity_for_call("c1", engine::cmd::SetOvidraIdentity{"x"}))
      << "no call";
  f.start_call();
  // The running call is now c2, so an update made for c1 must be refused and must leave the
  // command queue empty. Only the matching identity gets through, as one command.
  f.calls->state().call_identity = "c2";
  EXPECT_FALSE(f.calls->set_identity_for_call("c1", engine::cmd::SetOvidraIdentity{"x"}))
      << "an earlier call";
  EXPECT_TRUE(f.commands().empty());
  EXPECT_TRUE(f.calls->set_identity_for_call("c2", engine::cmd::SetOvidraIdentity{"x"}));
  EXPECT_EQ(f.commands().size(), 1u);
}

TEST(CallCommands, ThePersonalLinkOnlyInTheFreeStartView) {
  test::Fixture f;
  CallState& call = f.calls->state();
  EXPECT_TRUE(personal_link_available(f.app, call));
  const std::string refused = "Der persönliche Link ist nur in der freien Startansicht verfügbar.";
  call.starting = true;
  EXPECT_EQ(personal_link_available(f.app, call).error(), refused) << "a start is under way";
  call.starting = false;
  f.state->update([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  EXPECT_EQ(personal_link_available(f.app, call).error(), refused) << "the start view is busy";
  // Puts the popover back to Allowed in the same update that sets Joining, so the join state is
  // the only thing left that can cause the refusal. Each step of this test isolates one cause that
  // way.
  f.state->update([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::Allowed;
    s.join.state = forms::JoinState::Joining;
  });
  EXPECT_EQ(personal_link_available(f.app, call).error(), refused) << "joining";
  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  f.start_call();
  EXPECT_EQ(personal_link_available(f.app, call).error(), refused) << "in a call";
}

// Global because the violation handler is a plain function pointer and cannot capture a local
// list. The test clears it first, so a repeated run starts empty.
std::vector<std::string> g_order_violations;

TEST(CallCommands, ASyncHookThatTakesTheCallsLockIsCaught) {
  if (!async::kLockChecks) GTEST_SKIP() << "lock order checks are in debug builds only";
  g_order_violations.clear();
  const auto previous =
      async::set_violation_handler(+[](async::LockRank held, async::LockRank wanted) {
        g_order_violations.push_back(std::string(async::text(held)) + "<-" +
                                     std::string(async::text(wanted)));
      });
  // A module whose hook reads the call state the wrong way.
  struct GreedyHook final : surface::SurfaceModule {
    std::shared_ptr<Calls> calls;
    std::string_view name() const override { return "greedy"; }
    void sync(surface::App&, const state::AppSnapshot&) override {
      auto g = calls->lock_blocking();
    }
  };
  test::Fixture f;
  auto hook = std::make_shared<GreedyHook>();
  hook->calls = f.calls;
  // Registered directly in the module list, so the snapshot published by set_join_error_text
  // reaches its sync hook. The hook then asks for the Calls lock while that lock's rank is already
  // held, recorded as held<-wanted.
  f.app.managed().get<surface::ModuleRegistry>()->modules.push_back(hook);
  set_join_error_text(f.app, "x");
  // Restores the earlier handler before the check, so the tests that follow do not write into this
  // test's list.
  async::set_violation_handler(previous);
  EXPECT_EQ(g_order_violations, std::vector<std::string>{"calls<-calls"});
}

}  // namespace
}  // namespace qev::app::calls
