// The phase commands over a capture whose recorder is a watch the test
// publishes into: the latest phase before any next, clamped progress, the
// identity of a ready phase, nothing after a terminal phase, concurrent waits
// served in order, and captures the caller may not read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixture.hpp"
#include "qev/app/ovidra/phases.hpp"

namespace qev::app::ovidra {
namespace {

using namespace std::chrono_literals;
using Phase = media::OvidraPhase;

// A phase answer as a value asio's futures can hold.
boost::asio::awaitable<std::optional<PhaseAnswer>> held(
    boost::asio::awaitable<PhaseAnswer> answer) {
  // An awaitable can't be copied and is awaited once, so it is moved into the co_await.
  co_return co_await std::move(answer);
}

// Installs a capture owned by the panel and puts a phase source into it that the test feeds
// through worker. The flags stop and finished stand in for the recorder's state. The closures keep
// this, so the fixture has to stay in place.
struct PhaseFixture : calls::test::Fixture {
  PhaseFixture() {
    app.managed().manage(registry);
    token = ovidra_consent(app, "panel").value();
    owner = *registry->owner_of("panel");
    auto request = std::make_shared<OvidraCaptureRequest>();
    {
      // install works on the call state and runs under the service's lock. The block gives the
      // lock back before the rest of the constructor goes on.
      auto guard = calls->lock_blocking();
      capture =
          OvidraCapture::install(*calls, calls->state(), owner, request, proto::Uuid::random_v4())
              .value();
    }
    auto [tx, rx] = async::make_watch<Phase>(Phase{});
    worker = std::move(tx);
    // The phase source has a lock of its own, apart from the call service's, and is replaced only
    // while holding it.
    auto guard = run(capture->phase_source_lock().lock());
    capture->phase_source() = OvidraPhaseSource{rx, 0, [this] { return stop.load(); },
                                                [this] { return finished.load(); }};
    auto identities = std::make_shared<OvidraIdentitySource>();
    // The identity is made from the first byte alone, so {7, 1, 2, 3, 4} gives a1_7 and a test can
    // tell which ready phase was answered. Setting identity_error makes the derivation fail.
    identities->derive =
        [this](const std::array<std::uint8_t, 5>& s) -> Result<std::optional<std::string>> {
      if (identity_error) return tavro::support::err(*identity_error);
      return std::optional<std::string>("a1_" + std::to_string(s[0]));
    };
    app.managed().manage(identities);
  }
  std::string answer(boost::asio::awaitable<PhaseAnswer> a) {
    return text(run(held(std::move(a))));
  }
  std::string latest() {
    return answer(ovidra_capture_latest_phase(app, capture->session_id(), token, "panel"));
  }
  // Runs the command on the runtime and returns at once, so a test can publish a phase while the
  // wait is open.
  std::future<std::optional<PhaseAnswer>> next() {
    return boost::asio::co_spawn(
        runtime.executor(),
        held(ovidra_capture_next_phase(app, capture->session_id(), token, "panel")),
        boost::asio::use_future);
  }
  // Folds the possible outcomes into one string: an error with its text, null for no phase, or the
  // phase's JSON.
  static std::string text(const std::optional<PhaseAnswer>& held) {
    if (!held) return "<none>";
    const PhaseAnswer& a = *held;
    if (!a) return "error " + a.error();
    return a.value() ? a.value()->to_json().dump() : "null";
  }
  // The comparison is on dumped text, so the order of the keys counts too. progress and identity
  // go in unquoted: a number is written as 1.0, and an identity has to bring its own quotes.
  std::string expect(std::string_view phase, std::string_view progress,
                     std::string_view identity = "null") {
    return R"({"sessionId":)" + std::to_string(capture->session_id()) + R"(,"phase":")" +
           std::string(phase) +
           R"(","permissions":{"microphone":"unknown","camera":"unknown"},"progress":)" +
           std::string(progress) + R"(,"identity":)" + std::string(identity) + "}";
  }
  // A next takes the source out of the capture while it waits. An empty slot therefore shows that
  // the wait has really begun, which a spawned coroutine alone does not.
  bool source_taken() {
    auto guard = run(capture->phase_source_lock().lock());
    return !capture->phase_source().has_value();
  }

  std::shared_ptr<OvidraWindowLifetimes> registry = std::make_shared<OvidraWindowLifetimes>();
  std::string token;
  OvidraWindowOwner owner;
  std::shared_ptr<OvidraCapture> capture;
  async::WatchSender<Phase> worker;
  std::atomic<bool> stop{false}, finished{false};
  std::optional<std::string> identity_error;
};

TEST(OvidraPhases, ProgressIsClampedAndReadyCarriesTheIdentity) {
  PhaseFixture f;
  struct Case {
    Phase phase;
    std::string want;
  };
  // Finite values are clamped to 0 to 1, so 1.7 becomes 1.0 and -0.5 becomes 0.0. NaN and infinity
  // count as no progress: infinity gives 0.0, not 1.0. Retry and failed show 0.0, ready shows 1.0.
  const std::vector<Case> cases{
      {Phase::listening(0.25), f.expect("listening", "0.25")},
      {Phase::listening(1.7), f.expect("listening", "1.0")},
      {Phase::listening(-0.5), f.expect("listening", "0.0")},
      {Phase::listening(std::nan("")), f.expect("listening", "0.0")},
      {Phase::listening(INFINITY), f.expect("listening", "0.0")},
      {Phase::retry(), f.expect("retry", "0.0")},
      {Phase::failed(3), f.expect("failed", "0.0")},
      {Phase::ready({7, 1, 2, 3, 4}), f.expect("ready", "1.0", "\"a1_7\"")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.answer((ovidra_phase_reply(f.app, c.phase, f.capture->session_id(), {}))), c.want);
  EXPECT_EQ(f.answer((ovidra_phase_reply(f.app, std::nullopt, 1, {}))), "null");
  // A ready phase whose identity can't be derived turns into an error as a whole; it is not sent
  // with a null identity.
  f.identity_error = "Der Secret-Store ist noch nicht bereit.";
  EXPECT_EQ(f.answer((ovidra_phase_reply(f.app, Phase::ready({}), 1, {}))),
            "error Der Secret-Store ist noch nicht bereit.");
}

TEST(OvidraPhases, LatestThenNextUntilTheTerminalPhase) {
  PhaseFixture f;
  EXPECT_EQ(f.latest(), f.expect("preparing", "0.0"));
  f.worker.send(Phase::listening(0.4));
  EXPECT_EQ(f.latest(), f.expect("listening", "0.4"));
  // Reading the latest phase does not use it up: the first next still gets 0.4 at once.
  EXPECT_EQ(PhaseFixture::text(f.next().get()), f.expect("listening", "0.4"));
  // A terminal value before the worker has finished is not taken.
  auto waiting = f.next();
  f.worker.send(Phase::ready({9, 0, 0, 0, 0}));
  // The wait must still be open after 50 ms, because finished is false while the ready value is
  // already published.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Set ahead of the second send, so that a waiter woken by that send already sees the worker as
  // finished.
  f.finished = true;
  f.worker.send(Phase::ready({9, 0, 0, 0, 0}));
  EXPECT_EQ(PhaseFixture::text(waiting.get()), f.expect("ready", "1.0", "\"a1_9\""));
  // After a terminal phase: next answers null at once, latest keeps the phase.
  EXPECT_EQ(PhaseFixture::text(f.next().get()), "null");
  EXPECT_EQ(f.latest(), f.expect("ready", "1.0", "\"a1_9\""));
}

TEST(OvidraPhases, ConcurrentNextsAreServedInOrder) {
  PhaseFixture f;
  auto first = f.next();
  while (!f.source_taken()) std::this_thread::sleep_for(1ms);
  // Started only after the first next holds the source, which fixes the order of the two waits.
  auto second = f.next();
  f.worker.send(Phase::listening(0.2));
  EXPECT_EQ(PhaseFixture::text(first.get()), f.expect("listening", "0.2"));
  // The first wait used up 0.2, so the second one stays open until a newer value, 0.5, is
  // published.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  f.worker.send(Phase::listening(0.5));
  EXPECT_EQ(PhaseFixture::text(second.get()), f.expect("listening", "0.5"));
}

TEST(OvidraPhases, AStoppedWorkerEndsTheWaitAndTheCaptureIsRefused) {
  PhaseFixture f;
  EXPECT_EQ(
      f.answer((ovidra_capture_latest_phase(f.app, f.capture->session_id() + 1, f.token, "panel"))),
      "error Diese Ovidra-Aufnahme gehört zu einem anderen oder beendeten Fenster.");
  // A valid token of another window gets the same text as an unknown session id, so the answer
  // does not tell whether the capture exists.
  const std::string settings = ovidra_consent(f.app, "settings").value();
  EXPECT_EQ(
      f.answer((ovidra_capture_latest_phase(f.app, f.capture->session_id(), settings, "settings"))),
      "error Diese Ovidra-Aufnahme gehört zu einem anderen oder beendeten Fenster.");
  auto waiting = f.next();
  while (!f.source_taken()) std::this_thread::sleep_for(1ms);
  f.capture->request()->stop();
  // The request and the flag are both stopped before the send. The 0.9 only wakes the wait, which
  // must look at the stop first and drop the value.
  f.stop = true;
  f.worker.send(Phase::listening(0.9));
  EXPECT_EQ(PhaseFixture::text(waiting.get()),
            "error Diese Ovidra-Aufnahme gehört zu einem anderen oder beendeten Fenster.");
  // The dropped 0.9 was not kept as the latest phase either.
  EXPECT_FALSE(f.capture->latest_phase());
}

}  // namespace
}  // namespace qev::app::ovidra
