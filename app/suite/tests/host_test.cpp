// The application host of the suite actions: its readiness flags, the
// refresh interval on an injected clock, the bounded wait for a call task,
// and the call starts refusing a call that began after the readiness check.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/calls/blocking.hpp"
#include "qev/app/contact_chat/service.hpp"
#include "qev/app/contacts/record.hpp"
#include "qev/app/suite/host.hpp"
#include "qev/app/suite/module.hpp"
#include "qev/log/capture.hpp"
#include "qev/secret_store/backend.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::suite {
namespace {

using namespace std::chrono_literals;
using calls::test::Fixture;

TEST(SuiteHost, ReadinessFlags) {
  struct Case {
    std::string label;
    std::function<void(state::AppSnapshot&)> change;
    bool idle, card_visible, named;
  };
  const std::vector<Case> cases{
      {"named, idle", [](state::AppSnapshot& s) { s.settings.profile.display_name = "Ada"; }, true,
       true, true},
      {"no name", [](state::AppSnapshot& s) { s.settings.profile.display_name.reset(); }, true,
       true, false},
      {"blank name", [](state::AppSnapshot& s) { s.settings.profile.display_name = " \t "; }, true,
       true, false},
      {"joining", [](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; }, false,
       true, false},
      {"card hidden by a share",
       [](state::AppSnapshot& s) {
         s.join.state = forms::JoinState::InCall;
         s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
       },
       false, false, false},
  };
  Fixture f(false);
  AppActionHost host(f.app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    f.state->update(c.change);
    const Readiness r = host.readiness();
    EXPECT_EQ(r.idle, c.idle);
    EXPECT_EQ(r.card_visible, c.card_visible);
    EXPECT_EQ(r.named, c.named);
  }
}

TEST(SuiteHost, ContactRefreshesAreThirtySecondsApart) {
  Fixture f(false);
  auto now = std::chrono::steady_clock::time_point(1000s);
  HostOptions options;
  options.now = [&] { return now; };
  AppActionHost host(f.app, options);
  EXPECT_TRUE(host.begin_contact_refresh());
  now += 29900ms;
  EXPECT_FALSE(host.begin_contact_refresh());
  now += 100ms;  // 30 s after the first: the refused one did not move the mark
  EXPECT_TRUE(host.begin_contact_refresh());
  now -= 1s;  // a clock that reads earlier than the mark
  EXPECT_FALSE(host.begin_contact_refresh());
  // Without a contacts service the allowed refresh reports it.
  EXPECT_EQ(host.refresh_contacts().error(), "Der Kontaktdienst ist noch nicht bereit.");
}

TEST(SuiteHost, AWaitThatEndsLeavesTheTaskRunningAndItsLaterFailureAside) {
  Fixture f(false);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ended{false};
  const auto task = [&]() -> boost::asio::awaitable<TaskOutcome> {
    co_await calls::run_blocking([released] {
      released.wait();
      return 0;
    });
    ended = true;
    co_return tavro::support::err(std::string("Der Raum ist voll."));
  };
  // The wait gives up at once (the 6 s have passed).
  const auto give_up = [](std::future<TaskOutcome>&) { return false; };
  const WaitedTask waited = run_with_wait(f.app, task, give_up);
  EXPECT_FALSE(waited.finished);
  release.set_value();
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);

  // A finished task's text is passed on; a task that throws is the action's failure.
  const auto wait = [](std::future<TaskOutcome>& fut) {
    return fut.wait_for(30s) == std::future_status::ready;
  };
  EXPECT_EQ(run_with_wait(
                f.app,
                []() -> boost::asio::awaitable<TaskOutcome> {
                  co_return tavro::support::err(std::string("nein"));
                },
                wait)
                .outcome.error(),
            "nein");
  EXPECT_EQ(run_with_wait(
                f.app,
                []() -> boost::asio::awaitable<TaskOutcome> {
                  throw std::runtime_error("boom");
                  co_return TaskOutcome{};
                },
                wait)
                .outcome.error(),
            "Qev konnte die Aktion nicht ausführen.");
}

// A sibling's request to open a contact's chat reaches the contact chat
// service with the contact's id; its refusal is the action's answer.
TEST(SuiteHost, OpensTheContactsChatThroughTheChatService) {
  namespace chat = contact_chat;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  {
    Fixture f(false);
    AppActionHost host(f.app);
    EXPECT_EQ(host.open_contact_chat(id).error(), kChatNotReady);
  }
  for (const std::string answer : {"", "Dieser Kontakt ist nicht mehr gespeichert."}) {
    Fixture f(false);
    auto [tx, rx] = async::make_queue<chat::Request>();
    f.app.managed().manage(std::make_shared<chat::ContactChatsHandle>(std::move(tx)));
    std::vector<std::optional<std::string>> opened;
    std::atomic<bool> stop{false};
    std::thread service([&, rx = std::move(rx)]() mutable {
      while (!stop) {
        auto r = rx.try_pop();
        if (!r) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (auto* o = std::get_if<chat::req::Open>(&*r)) {
          opened.push_back(o->key);
          if (answer.empty())
            o->reply.send(chat::Answer{});
          else
            o->reply.send(tavro::support::err(answer));
        }
      }
    });
    AppActionHost host(f.app);
    const auto out = host.open_contact_chat(id);
    stop = true;
    service.join();
    EXPECT_EQ(out ? std::string() : out.error(), answer);
    EXPECT_EQ(opened, (std::vector<std::optional<std::string>>{id}));
  }
}

TEST(SuiteHost, WithoutTheirServices) {
  Fixture f(false);
  AppActionHost host(f.app);
  // No secret store: the contact actions fail after their parameters were read.
  EXPECT_EQ(actions::run(host, "qev.knockContact",
                         R"({"contactId":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
                .text,
            "Der Secret-Store ist noch nicht bereit.");
  EXPECT_EQ(actions::run(host, "qev.openContactChat", R"({"contactId":7})").text,
            "Die Kontaktkennung ist ungültig.");
  // No call service: the call tasks say so.
  EXPECT_EQ(host.join_personal_room().error(), "Der Anrufdienst ist noch nicht bereit.");
  // No panel: one warning, and the request is still answered.
  log::Capture logs;
  EXPECT_FALSE(actions::run(host, "qev.open", "").failed);
  for (int i = 0; i < 500 && logs.events_for(kSuiteLogTarget).empty(); ++i)
    std::this_thread::sleep_for(2ms);
  const auto events = logs.events_for(kSuiteLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "suite: the card could not be shown");
  EXPECT_EQ(events[0].level, log::Level::Warn);
}

TEST(SuiteHost, ACallStartedAfterTheReadinessCheckIsNeverLeft) {
  Fixture f;
  auto secrets = std::make_shared<secret_store::Secrets>(secret_store::make_memory_backend());
  f.app.managed().manage(secrets);
  auto added = contacts::ContactsRecord(*secrets).add("Ada", core::InviteCode::generate().value(),
                                                      std::nullopt);
  ASSERT_TRUE(added);
  const std::string id = added.value().front().id;
  f.state->update([](state::AppSnapshot& s) { s.settings.profile.display_name = "Me"; });
  AppActionHost host(f.app);
  EXPECT_EQ(host.contact_name(id).value(), std::optional<std::string>("Ada"));
  EXPECT_EQ(host.contact_name("00000000-0000-4000-8000-000000000000").value(), std::nullopt);
  ASSERT_TRUE(host.readiness().idle);
  // The user starts a call in between.
  std::uint64_t generation = 0;
  {
    auto guard = f.calls->lock_blocking();
    f.calls->state().starting = true;
    generation = f.calls->state().generation;
  }
  EXPECT_EQ(actions::run(host, "qev.knockContact", R"({"contactId":")" + id + "\"}").text,
            "Bitte zuerst das laufende Gespräch verlassen.");
  EXPECT_EQ(host.join_personal_room().error(), "Bitte zuerst das laufende Gespräch verlassen.");
  auto guard = f.calls->lock_blocking();
  EXPECT_TRUE(f.calls->state().starting);
  EXPECT_EQ(f.calls->state().generation, generation);
}

}  // namespace
}  // namespace qev::app::suite
