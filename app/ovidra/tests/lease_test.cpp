// The capture's media lease on a call service with a fake engine (its
// commands land in a queue), a recording camera and a fake audio worker whose
// replies the test gives: the pause and resume orders, leases that overlap, a
// failed resume, a hung transcription, an end routine whose caller is
// abandoned during the resume, cancel and drain.
#include <gtest/gtest.h>

#include <future>

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/ovidra/capture.hpp"
#include "qev/app/ovidra/commands.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/engine/clock.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::ovidra {
namespace {

using namespace std::chrono_literals;
using Reply = std::vector<std::string>;

// Everything that touched the call's media, in order.
struct Journal {
  // Entries arrive from more than one thread, as when a test runs `acquire` under `std::async`, so
  // both methods lock.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Reading empties the journal, so each expectation sees only what happened since the previous
  // `take`.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// Only `pause` and `resume` carry behaviour, and both go through `request`. The other overrides do
// nothing, and `join` returns a default report at once.
class FakeAudio final : public calls::CallAudio {
 public:
  // `before` runs ahead of each journalled request. The fixture uses it to move queued engine
  // commands into the journal, so they stand before the audio line they preceded.
  FakeAudio(Journal& journal, std::function<void()> before)
      : journal_(journal), before_(std::move(before)) {}
  void send(std::uint8_t) override {}
  void send_media(std::uint8_t, const engine::MediaHandle&) override {}
  void send_sources(engine::ev::AudioSources) override {}
  void remote_audio(bool) override {}
  void stop() override {}
  std::optional<calls::AudioReport> join() override { return calls::AudioReport{}; }
  std::future<Reply> pause() override { return request("audio pause"); }
  std::future<Reply> resume() override { return request("audio resume"); }

  // Answers the oldest request held back.
  void answer(Reply failed = {}) {
    // The promise is moved out under the lock but fulfilled after it is released, so whoever wakes
    // on the reply can call `request` without waiting for `mu_`. Something must be held back when
    // this is called, because `front` on an empty deque is undefined; the tests wait on `held`
    // first.
    std::promise<Reply> p;
    {
      std::lock_guard lock(mu_);
      p = std::move(held_.front());
      held_.pop_front();
    }
    p.set_value(std::move(failed));
  }
  // Polled by the tests to learn that a request has arrived and is now waiting for its reply.
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Applies to pauses and resumes alike, and is read when the request is made: turning it off
  // later does not release promises already held.
  bool hold = false;    // keep replies back until `answer`
  // An empty reply means success, and a name in it marks what failed. It is not used while `hold`
  // is set, since the reply then comes from `answer`.
  Reply failed_resume;  // what an automatic resume reply names

 private:
  // Journals the request, then either parks its promise or fulfils it at once, in which case the
  // returned future is already ready. An automatic pause reply is empty, so a failing pause needs
  // `hold` and `answer`.
  std::future<Reply> request(std::string what) {
    before_();
    journal_.add(what);
    std::promise<Reply> p;
    // Taken before the promise may be moved into `held_`; a moved-from promise can no longer give
    // a future.
    auto f = p.get_future();
    std::lock_guard lock(mu_);
    if (hold)
      held_.push_back(std::move(p));
    else
      p.set_value(what == "audio resume" ? failed_resume : Reply{});
    return f;
  }
  Journal& journal_;
  std::function<void()> before_;
  std::mutex mu_;
  std::deque<std::promise<Reply>> held_;
};

// Starts with consent given for the window "panel" but without a call; tests that need one run
// `in_call` before `install`, since the capture's call id comes from the call state.
struct LeaseFixture : calls::test::Fixture {
  LeaseFixture() {
    // The registry has to be managed before the consent, because the owner read afterwards comes
    // out of this same registry.
    app.managed().manage(registry);
    token = ovidra_consent(app, "panel").value();
    owner = *registry->owner_of("panel");
  }
  // Engine commands so far go into the journal first.
  void engine_to_journal() {
    // Relies on `commands` handing out each engine command once; otherwise a later call would
    // journal the old ones again.
    for (auto& c : commands()) journal.add(c);
  }
  // A call with the fake audio worker and the recording camera.
  void in_call() {
    start_call("me");
    auto guard = calls->lock_blocking();
    calls->state().call_identity = "call-1";
    calls->state().audio = audio;
    // Draining the engine queue first puts a `SetCustomizing(true)` sent earlier ahead of "camera
    // lent". On a resume, `SetCustomizing(false)` comes after the last callback, so nothing picks
    // it up and the tests call `engine_to_journal` themselves before `take`.
    calls->state().parts.lend_camera = [this](bool leased) {
      engine_to_journal();
      journal.add(leased ? "camera lent" : "camera back");
    };
  }
  // Registers the id in the owner's request table, then installs a capture for that request. The
  // table's lock is released before the call service's lock is taken, so the two are not held
  // together.
  std::shared_ptr<OvidraCapture> install(proto::Uuid id = proto::Uuid::random_v4()) {
    std::shared_ptr<OvidraCaptureRequest> request;
    {
      auto table_guard = run(registry->captures_lock().lock());
      request = OvidraWindowLifetimes::register_request(registry->table(owner), id).value();
    }
    auto guard = calls->lock_blocking();
    return OvidraCapture::install(*calls, calls->state(), owner, request, id).value();
  }
  // The service's lock is held for the whole acquisition, including the wait for the audio reply.
  // A test that wants to look in meanwhile polls the fake worker or the clock, because `leases`
  // and `slot` would block on that lock.
  Outcome acquire(const std::shared_ptr<OvidraCapture>& capture) {
    return run([](std::shared_ptr<calls::Calls> calls,
                  std::shared_ptr<OvidraCapture> c) -> boost::asio::awaitable<Outcome> {
      auto guard = co_await calls->lock();
      co_return co_await c->acquire_media_lease(*calls, calls->state());
    }(calls, capture));
  }
  // Unlike `acquire`, this takes no lock itself and hands the shared service to the end routine.
  Outcome end(const std::shared_ptr<OvidraCapture>& capture) {
    return run(OvidraCapture::end(capture, calls, true));
  }
  // Returns a copy made under the lock, so the result can be compared after the lock is gone.
  std::set<std::uint64_t> leases() {
    auto guard = calls->lock_blocking();
    return calls->state().ovidra_leases;
  }
  // Null when no capture is installed, which is how the tests see that an end has finished.
  std::shared_ptr<OvidraCapture> slot() {
    auto guard = calls->lock_blocking();
    return calls->state().ovidra;
  }

  std::shared_ptr<OvidraWindowLifetimes> registry = std::make_shared<OvidraWindowLifetimes>();
  std::string token;
  OvidraWindowOwner owner;
  // Declared before `audio`, whose fake worker keeps a reference to it.
  Journal journal;
  std::shared_ptr<FakeAudio> audio =
      std::make_shared<FakeAudio>(journal, [this] { engine_to_journal(); });
};

// Without a call, acquiring succeeds but yields no lease, so success alone does not mean that
// media were paused. The end still has to empty the slot.
TEST(OvidraLease, NoCallNoLease) {
  LeaseFixture f;
  auto capture = f.install();
  EXPECT_FALSE(capture->call_id());
  EXPECT_TRUE(f.acquire(capture));
  EXPECT_FALSE(capture->media_lease());
  EXPECT_TRUE(f.leases().empty());
  EXPECT_TRUE(f.journal.take().empty());
  EXPECT_TRUE(f.end(capture));
  EXPECT_FALSE(f.slot());
}

// The pause goes engine, camera, audio, and the resume runs exactly backwards: audio, camera,
// engine.
TEST(OvidraLease, PauseAndResumeInTheirOrders) {
  LeaseFixture f;
  f.in_call();
  auto capture = f.install();
  EXPECT_EQ(capture->call_id(), std::optional<std::string>("call-1"));
  ASSERT_TRUE(f.acquire(capture));
  EXPECT_EQ(f.journal.take(),
            (std::vector<std::string>{"SetCustomizing(true)", "camera lent", "audio pause"}));
  // Lease ids count up from 0, so 0 is a real lease; presence must be judged by the optional, not
  // by the number.
  EXPECT_EQ(capture->media_lease(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(f.leases(), (std::set<std::uint64_t>{0}));
  ASSERT_TRUE(f.end(capture));
  f.engine_to_journal();
  EXPECT_EQ(f.journal.take(),
            (std::vector<std::string>{"audio resume", "camera back", "SetCustomizing(false)"}));
  EXPECT_TRUE(f.leases().empty());
  EXPECT_FALSE(f.slot());
  // The slot is free for the next capture, which pauses again.
  auto next = f.install();
  ASSERT_TRUE(f.acquire(next));
  // The counter goes on after a lease is given back: the first capture had 0, this one gets 1.
  EXPECT_EQ(next->media_lease(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(f.journal.take().size(), 3u);
}

// Pausing and resuming depend on whether the lease set is empty, not on which capture asks.
TEST(OvidraLease, ASecondLeaseDoesNotPauseAgain) {
  LeaseFixture f;
  f.in_call();
  {
    auto guard = f.calls->lock_blocking();
    // Another holder with id 7 is planted, and the counter is put past it. The capture then takes
    // 8, giving {7, 8}; its end leaves {7}, which is not empty, so there is no resume.
    f.calls->state().ovidra_leases = {7};
    f.calls->state().ovidra_lease_counter = 8;
  }
  auto capture = f.install();
  ASSERT_TRUE(f.acquire(capture));
  EXPECT_TRUE(f.journal.take().empty());
  EXPECT_EQ(f.leases(), (std::set<std::uint64_t>{7, 8}));
  // Its end takes only its own lease; the media stay paused for the other.
  ASSERT_TRUE(f.end(capture));
  // Without this, an engine command sent by mistake would stay in the queue and the empty journal
  // would prove nothing.
  f.engine_to_journal();
  EXPECT_TRUE(f.journal.take().empty());
  EXPECT_EQ(f.leases(), (std::set<std::uint64_t>{7}));
  EXPECT_FALSE(f.slot());
}

// A pause that fails halfway has to be undone in full, in the same order as an ordinary resume.
TEST(OvidraLease, AFailedPauseLeavesNoLease) {
  LeaseFixture f;
  f.in_call();
  // It stays set, so the resume request made while undoing the pause is never answered. The
  // acquisition must still return its error and give back the camera and the engine.
  f.audio->hold = true;
  auto capture = f.install();
  // Runs on its own thread because it blocks until this thread answers the pause.
  auto acquired = std::async(std::launch::async, [&] { return f.acquire(capture); });
  while (f.audio->held() == 0) std::this_thread::sleep_for(1ms);
  // A non-empty reply makes the pause count as failed.
  f.audio->answer({"microphone"});
  EXPECT_EQ(acquired.get().error(),
            "Audiowiedergabe und Mikrofon konnten nicht sicher pausiert werden.");
  f.engine_to_journal();
  EXPECT_EQ(f.journal.take(),
            (std::vector<std::string>{"SetCustomizing(true)", "camera lent", "audio pause",
                                      "audio resume", "camera back", "SetCustomizing(false)"}));
  EXPECT_TRUE(f.leases().empty());
  EXPECT_FALSE(capture->media_lease());
}

// The audio worker is asked first on a resume, so its failure comes before the camera or the
// engine has been given back. The capture then pauses everything again and keeps its slot, which
// lets a later end retry.
TEST(OvidraLease, AFailedResumeKeepsTheCaptureAndItsLease) {
  LeaseFixture f;
  f.in_call();
  auto capture = f.install();
  ASSERT_TRUE(f.acquire(capture));
  f.journal.take();
  f.audio->failed_resume = {"playout"};
  EXPECT_EQ(f.end(capture).error(),
            "Audiowiedergabe und Mikrofon konnten nicht sicher fortgesetzt werden.");
  f.engine_to_journal();
  // Paused again: the engine stays customizing, the camera lent.
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"audio resume", "SetCustomizing(true)",
                                                        "camera lent", "audio pause"}));
  EXPECT_EQ(f.slot(), capture);
  // The old lease number survives the failed attempt; pausing again does not draw a new one.
  EXPECT_EQ(capture->media_lease(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(f.leases(), (std::set<std::uint64_t>{0}));
  // A later end routine tries again and succeeds.
  f.audio->failed_resume.clear();
  EXPECT_TRUE(f.end(capture));
  EXPECT_TRUE(f.leases().empty());
  EXPECT_FALSE(f.slot());
}

// A transcription that never reports its end.
struct HungTranscription final : calls::CallTranscription {
  void stop(std::shared_ptr<async::Waker>) override {}
  // An empty optional means that the end has not been reported yet, so the lease waits until its
  // time limit.
  std::optional<bool> outcome() const override { return std::nullopt; }
};

// A transcription that cannot be shown to have stopped blocks the lease and marks the service's
// audio as shut down, which then also refuses new captures.
TEST(OvidraLease, AHungTranscriptionStopsTheLeaseAndLaterStarts) {
  LeaseFixture f;
  auto clock = std::make_shared<engine::VirtualClock>();
  // With the virtual clock the time limit is reached without real waiting.
  f.calls->deps().clock = clock;
  f.in_call();
  {
    auto guard = f.calls->lock_blocking();
    f.calls->state().transcription = std::make_shared<HungTranscription>();
  }
  auto capture = f.install();
  auto acquired = std::async(std::launch::async, [&] { return f.acquire(capture); });
  while (clock->armed() == 0) std::this_thread::sleep_for(1ms);
  // Advancing is only useful once a timer is armed, hence the loop before it. Time moved earlier
  // would not count towards a wait that starts later, and the acquisition would hang.
  clock->advance(5s);
  EXPECT_EQ(acquired.get().error(),
            "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.");
  EXPECT_TRUE(f.calls->audio_shutdown());
  EXPECT_TRUE(f.leases().empty());
  // No lease was taken, so ending has nothing to resume and succeeds even after the audio
  // shutdown.
  EXPECT_TRUE(f.end(capture));
  auto guard = f.calls->lock_blocking();
  // Called directly because the fixture's `install` expects success and unwraps the result.
  EXPECT_EQ(
      OvidraCapture::install(*f.calls, f.calls->state(), f.owner,
                             std::make_shared<OvidraCaptureRequest>(), proto::Uuid::random_v4())
          .error(),
      "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.");
}

// Once the resume has been requested it must run to its end without the caller; otherwise the call
// would stay paused with nobody left to finish it.
TEST(OvidraLease, AnAbandonedEndStillResumesTheCall) {
  LeaseFixture f;
  f.in_call();
  auto capture = f.install();
  ASSERT_TRUE(f.acquire(capture));
  f.journal.take();
  f.audio->hold = true;
  // The caller gives up while the audio worker's reply is outstanding.
  using namespace boost::asio::experimental::awaitable_operators;
  auto gave_up = f.run([](std::shared_ptr<calls::Calls> calls, std::shared_ptr<OvidraCapture> c,
                          std::shared_ptr<FakeAudio> audio) -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor);
    // `||` cancels the loser as soon as one side completes. The reply is held back, so the polling
    // side should win once the resume request has reached the worker.
    auto raced =
        co_await (OvidraCapture::end(c, calls, true) || [&]() -> boost::asio::awaitable<void> {
          while (audio->held() == 0) {
            soon.expires_after(1ms);
            co_await soon.async_wait(boost::asio::use_awaitable);
          }
        }());
    // Index 1 is the polling side. Index 0 would mean that the end routine finished first and
    // nothing was abandoned.
    co_return raced.index() == 1;
  }(f.calls, capture, f.audio));
  ASSERT_TRUE(gave_up);
  // The reply comes only now, after the awaiting caller has gone.
  f.audio->answer();
  // Nobody is left to await the end, so the slot is polled, for 2000 rounds of at least 1 ms
  // before giving up.
  for (int i = 0; i < 2000 && f.slot(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(f.slot());
  EXPECT_TRUE(f.leases().empty());
  f.engine_to_journal();
  EXPECT_EQ(f.journal.take(),
            (std::vector<std::string>{"audio resume", "camera back", "SetCustomizing(false)"}));
}

// A cancel counts only within the window that sends it, and it uses up its id even if no capture
// has started with it.
TEST(OvidraLease, CancelAndDrain) {
  LeaseFixture f;
  f.in_call();
  const auto id = proto::Uuid::random_v4();
  auto capture = f.install(id);
  ASSERT_TRUE(f.acquire(capture));
  const auto cancel = [&](std::string window, std::string token, std::string rid) {
    return f.run(ovidra_capture_cancel(f.app, std::move(window), std::move(token), std::move(rid)));
  };
  std::string upper = id.to_string();
  // The cast matters because `toupper` is undefined for negative `char` values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are accepted only in the spelling that `to_string` gives; the same id in capitals is
  // refused.
  EXPECT_EQ(cancel("panel", f.token, upper).error(), "Die Ovidra-Anfrage-ID ist ungültig.");
  // The settings window's cancel with the panel's id leaves the panel's capture alone.
  const std::string settings = ovidra_consent(f.app, "settings").value();
  // The call succeeds although it stops nothing, so success does not tell the sender that a
  // capture was found.
  EXPECT_TRUE(cancel("settings", settings, id.to_string()));
  EXPECT_EQ(f.slot(), capture);
  EXPECT_FALSE(capture->request()->stopped());
  // An id no start used: null, and the id is spent.
  const auto unused = proto::Uuid::random_v4();
  EXPECT_TRUE(cancel("panel", f.token, unused.to_string()));
  EXPECT_EQ(f.slot(), capture);
  {
    // The table may only be touched under the captures lock, as in `install`.
    auto guard = f.run(f.registry->captures_lock().lock());
    EXPECT_EQ(OvidraWindowLifetimes::register_request(f.registry->table(f.owner), unused).error(),
              "Diese Ovidra-Anfrage-ID wurde bereits verwendet.");
  }
  // The capture's own id: stopped and ended, the call resumed.
  f.journal.take();
  EXPECT_TRUE(cancel("panel", f.token, id.to_string()));
  // The local pointer keeps the capture alive after the slot lets go of it, so its request can
  // still be inspected.
  EXPECT_TRUE(capture->request()->stopped());
  EXPECT_FALSE(f.slot());
  EXPECT_TRUE(f.leases().empty());

  // Destroying the owner window drains its next capture.
  auto second = f.install();
  ASSERT_TRUE(f.acquire(second));
  // Returns before the drain is done, so the slot is polled afterwards.
  on_window_destroyed(f.app, "panel");
  for (int i = 0; i < 2000 && f.slot(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(f.slot());
  EXPECT_TRUE(second->request()->stopped());
  EXPECT_TRUE(f.leases().empty());
  // Destroying the window also voids its consent: the token that worked above is now refused.
  EXPECT_EQ(ovidra_window_check(f.app, "panel", f.token).error(),
            "Bitte bestätige zuerst die Ovidra-Aufnahme.");
}

// The hook's answer; nothing for the not-ready text.
boost::asio::awaitable<std::optional<bool>> pending_of(const surface::PanelLifetimeEnd& hook) {
  auto pending = co_await hook.permission_pending();
  co_return pending ? std::optional<bool>(pending.value()) : std::nullopt;
}

// The smallest module that `with_ovidra` can wrap.
struct Inner final : surface::SurfaceModule {
  std::string_view name() const override { return "engine_bridge"; }
};

// The Ovidra module on a fake shell, in a call, with a capture holding the
// call's media.
struct PanelCapture : LeaseFixture {
  surface::testing::FakeShell shell;
  std::shared_ptr<surface::SurfaceModule> module = with_ovidra(std::make_shared<Inner>());
  std::shared_ptr<OvidraCapture> capture;

  PanelCapture() { app.attach_shell(&shell); }
  // `shell` is a member of this struct and is destroyed before the base fixture that owns `app`,
  // so it is detached first; otherwise `app` would be left with a dangling pointer.
  ~PanelCapture() { app.attach_shell(nullptr); }
  ::testing::AssertionResult start() {
    module->register_state(app);
    // The steps report through an `AssertionResult` so that the test can stop with `ASSERT_TRUE`,
    // which a constructor could not make it do.
    if (!module->setup(app)) return ::testing::AssertionFailure() << "the module was not set up";
    in_call();
    capture = install();
    if (!acquire(capture)) return ::testing::AssertionFailure() << "the lease was not taken";
    return ::testing::AssertionSuccess();
  }
};

// Goes through both parts of the hook: whether the panel must stay open for a permission question,
// and what hiding it does to a running capture.
TEST(OvidraLease, HidingThePanelEndsItsLifetimeAndDrains) {
  PanelCapture f;
  ASSERT_TRUE(f.start());
  auto& shell = f.shell;
  auto capture = f.capture;
  auto lifetime = f.app.managed().get<surface::PanelLifetimeEnd>();
  ASSERT_TRUE(lifetime && lifetime->revoke && lifetime->permission_pending);
  // Until its microphone permission is granted the capture keeps the panel
  // open against a focus loss.
  EXPECT_EQ(*f.run(pending_of(*lifetime)), true);
  {
    // Another call operation holding the lock: the answer waits for it
    // rather than taking the busy lock for "no question pending".
    std::optional<decltype(f.calls->lock_blocking())> busy(f.calls->lock_blocking());
    // Spawned on the runtime instead of through `f.run`, which would block this thread while it
    // still holds the lock the answer needs.
    auto asked = boost::asio::co_spawn(
        f.runtime.executor(), [lifetime] { return pending_of(*lifetime); },
        boost::asio::use_future);
    EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout);
    busy.reset();
    // A bounded wait first, so that a missing answer fails the test instead of hanging it in
    // `get`.
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::optional<bool>(true));
  }
  capture->set_microphone_permission("granted");
  EXPECT_EQ(*f.run(pending_of(*lifetime)), false);

  // The hide revokes the lifetime at once and hears when the capture is gone.
  std::optional<surface::VoidResult> drained;
  std::mutex mu;
  // True means that there is something to drain and the callback will follow.
  ASSERT_TRUE(lifetime->revoke([&](surface::VoidResult r) {
    std::lock_guard lock(mu);
    drained = std::move(r);
  }));
  // Checked before any waiting: the consent is void as soon as `revoke` returns, even if the
  // capture is still ending.
  EXPECT_EQ(ovidra_window_check(f.app, "panel", f.token).error(),
            "Bitte bestätige zuerst die Ovidra-Aufnahme.");
  // The wait pumps the fake shell, so work posted to it can run while the drain finishes.
  EXPECT_TRUE(shell.pump_until([&] {
    std::lock_guard lock(mu);
    return drained.has_value();
  }));
  // The first half checks that an answer came, the second that it was a success.
  EXPECT_TRUE(drained && *drained);
  EXPECT_FALSE(f.slot());
  EXPECT_TRUE(capture->request()->stopped());
  EXPECT_TRUE(f.leases().empty());
  EXPECT_EQ(*f.run(pending_of(*lifetime)), false);
  // Nothing left to end: the next hide goes at once.
  EXPECT_FALSE(lifetime->revoke([](surface::VoidResult) { ADD_FAILURE() << "nothing to drain"; }));
}

// The settings window's opening ends the panel's lifetime through the hook
// the module leaves, and waits for the drain; its failure is the answer.
TEST(OvidraLease, OpeningTheSettingsWindowEndsThePanelsLifetimeAndWaitsForTheDrain) {
  LeaseFixture f;
  auto module = with_ovidra(std::make_shared<Inner>());
  module->register_state(f.app);
  ASSERT_TRUE(module->setup(f.app));
  auto hook = f.app.managed().get<surface::PanelLifetimeEnd>();
  ASSERT_TRUE(hook && hook->end);
  // Turns the callback into a blocking call. The promise is a local captured by reference, and
  // `get` holds this frame until the answer is there.
  auto end = [&] {
    std::promise<surface::VoidResult> answered;
    hook->end([&](surface::VoidResult r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
  };
  f.in_call();
  auto capture = f.install();
  ASSERT_TRUE(f.acquire(capture));
  f.audio->failed_resume = {"playout"};
  EXPECT_EQ(end().error(), "Audiowiedergabe und Mikrofon konnten nicht sicher fortgesetzt werden.");
  // The lifetime is over even though the drain failed: the request is stopped and the consent
  // void, while the capture waits for another end.
  EXPECT_TRUE(capture->request()->stopped());
  EXPECT_EQ(ovidra_window_check(f.app, "panel", f.token).error(),
            "Bitte bestätige zuerst die Ovidra-Aufnahme.");
  // A new lifetime's capture is ended before the answer.
  f.audio->failed_resume.clear();
  // The capture left over from the failed drain must leave the slot before the next one is
  // installed.
  ASSERT_TRUE(f.end(capture));
  // Token and owner belong to the lifetime that just ended, so both are fetched anew after the
  // second consent.
  f.token = ovidra_consent(f.app, "panel").value();
  f.owner = *f.registry->owner_of("panel");
  auto second = f.install();
  ASSERT_TRUE(f.acquire(second));
  EXPECT_TRUE(end());
  EXPECT_FALSE(f.slot());
  EXPECT_TRUE(f.leases().empty());
  EXPECT_TRUE(end()) << "no lifetime left: nothing to end";
}

TEST(OvidraLease, AHiddenPanelsFailedDrainIsLogged) {
  PanelCapture f;
  ASSERT_TRUE(f.start());
  auto& shell = f.shell;
  auto capture = f.capture;
  f.audio->failed_resume = {"playout"};
  // Created before the revoke so that the error is logged while the capture of log events is
  // active.
  log::Capture logs;
  std::atomic<bool> answered{false};
  ASSERT_TRUE(f.app.managed().get<surface::PanelLifetimeEnd>()->revoke(
      [&](surface::VoidResult drained) {
        EXPECT_EQ(drained.error(),
                  "Audiowiedergabe und Mikrofon konnten nicht sicher fortgesetzt werden.");
        answered = true;
      }));
  const std::string line =
      "Ovidra capture did not drain before the panel was hidden: Audiowiedergabe und Mikrofon "
      "konnten nicht sicher fortgesetzt werden.";
  // Waits for both the callback and the log line, so the test does not depend on which comes
  // first.
  EXPECT_TRUE(shell.pump_until([&] { return answered && logs.contains_message(line); }));
  const auto events = logs.events_for("qev_app::surface::engine_bridge::call::ovidra_capture");
  // The failure is reported once, not again by each layer it passes through.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(f.slot(), capture) << "left to a later end";
}

// There is no call and no lease here; what counts is that clearing for a new call also stops a
// capture that merely sits in the slot.
TEST(OvidraLease, TheCallServiceTakesTheCaptureOutForANewCall) {
  LeaseFixture f;
  // Connects the call service to the capture's release, so that `clear_for_new_call` can end the
  // capture.
  install_call_service_release(*f.calls);
  auto capture = f.install();
  std::atomic<int> released{0};
  // Stands in for the device release and counts its runs; the count below must be exactly one.
  capture->release_devices = [&]() -> boost::asio::awaitable<Outcome> {
    ++released;
    co_return Outcome{};
  };
  auto generation =
      f.run([](std::shared_ptr<calls::Calls> calls,
               surface::App& app) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
        auto g =
            co_await calls::clear_for_new_call(calls, app, core::InviteCode::generate().value());
        if (!g) co_return std::nullopt;
        co_return g.value();
      }(f.calls, f.app));
  EXPECT_TRUE(generation);
  EXPECT_FALSE(f.slot());
  EXPECT_TRUE(capture->request()->stopped());
  EXPECT_EQ(released, 1);
}

// Destroying a window gives no callback to answer, so the log is the only report of a failed
// drain.
TEST(OvidraLease, AFailedDrainIsLogged) {
  LeaseFixture f;
  f.in_call();
  auto capture = f.install();
  ASSERT_TRUE(f.acquire(capture));
  f.audio->failed_resume = {"playout"};
  log::Capture logs;
  on_window_destroyed(f.app, "panel");
  const std::string line =
      "Ovidra capture did not drain after owner window destruction: Audiowiedergabe und Mikrofon "
      "konnten "
      "nicht sicher fortgesetzt werden.";
  // Polls for the message itself, because the slot stays occupied after a failure and cannot show
  // that the attempt is over.
  for (int i = 0; i < 2000 && !logs.contains_message(line); ++i) std::this_thread::sleep_for(1ms);
  const auto events = logs.events_for("qev_app::surface::engine_bridge::call::ovidra_capture");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].message, line);
  // The capture and its lease stay; the call stays paused.
  EXPECT_EQ(f.slot(), capture);
  EXPECT_EQ(f.leases(), (std::set<std::uint64_t>{0}));
}

}  // namespace
}  // namespace qev::app::ovidra
