// The life of one call with fakes around the call service: the start with its
// failure texts and supersede checks, the pump over scripted session events
// on a virtual clock, and the teardown of end_call and leave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "counting_factory.hpp"
#include "fixture.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/deeplink.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/event_pump.hpp"
#include "qev/app/calls/media_sink.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/calls/teardown.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/async/one_shot.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/log/capture.hpp"
#include "qev/log/diag.hpp"

namespace qev::app::calls {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<std::string>;
using Vars = std::map<std::string, std::string>;

// A permission answer the test hands over when it likes.
class FakePermissions final : public Permissions {
 public:
  explicit FakePermissions(tavro::support::Result<forms::PermissionState, std::uint8_t> answer)
      : answer_(answer) {}
  boost::asio::awaitable<MicrophoneAnswer> request_microphone() override {
    // Counted before any waiting, so a test that sees `asked` reach 1 knows the start has got as
    // far as the permission question.
    ++asked;
    if (hold) {
      auto wake = std::make_shared<async::Waker>(co_await boost::asio::this_coro::executor);
      {
        // The coroutine runs on the runtime while release() is called from the test thread, so the
        // pointer to the waker is handed over under the mutex.
        std::lock_guard lock(mu);
        waiting = wake;
      }
      while (hold.load()) co_await wake->wait();
    }
    co_return MicrophoneAnswer{answer_, nullptr};
  }
  void release() {
    // The flag is cleared before the notify. A request that has not stored its waker yet finds it
    // false and skips the wait, and a woken one finds it false and leaves its loop.
    hold = false;
    std::lock_guard lock(mu);
    if (waiting) waiting->notify();
  }
  std::atomic<bool> hold{false};
  std::atomic<int> asked{0};

 private:
  tavro::support::Result<forms::PermissionState, std::uint8_t> answer_;
  std::mutex mu;
  std::shared_ptr<async::Waker> waiting;
};

// A memory secret store whose revision a read may bump (another writer).
class FakeCredentials final : public CredentialSource {
 public:
  tavro::support::Result<CallCredentials, std::string> read() override {
    // The hook runs before anything else, so a test can make the read throw or hold it up at a
    // known point.
    if (on_read) on_read();
    if (error) return tavro::support::Err(*error);
    CallCredentials c;
    c.turn_credential = "turn-secret";
    c.revision = revision_at_read.value_or(rev.load());
    // The bump comes after the revision was copied. The credentials then carry 7 while revision()
    // already answers 8, which is the mismatch the start has to notice.
    if (bump_on_read) ++rev;
    return c;
  }
  std::optional<std::uint64_t> revision() override { return rev.load(); }
  bool busy() override { return is_busy; }
  std::atomic<std::uint64_t> rev{7};
  std::optional<std::uint64_t> revision_at_read;
  bool bump_on_read = false, is_busy = false;
  std::optional<std::string> error;
  std::function<void()> on_read;
};

using rtc::testing::CountingFactory;

// The audio worker: records its steps; its join answers `report`.
class FakeAudio final : public CallAudio {
 public:
  // Writes into a list owned by the test. Audio, recorder and hook steps all land in that one
  // list, so their order relative to each other can be compared.
  explicit FakeAudio(Steps& steps) : steps_(steps) {}
  void send(std::uint8_t c) override { steps_.push_back("audio send " + std::to_string(c)); }
  void send_media(std::uint8_t c, const engine::MediaHandle&) override {
    steps_.push_back("audio media " + std::to_string(c));
  }
  void send_sources(engine::ev::AudioSources) override { steps_.push_back("audio sources"); }
  void remote_audio(bool present) override {
    steps_.push_back(std::string("remote audio ") + (present ? "on" : "off"));
  }
  void stop() override { steps_.push_back("audio stop"); }
  std::optional<AudioReport> join() override {
    steps_.push_back("audio join");
    return report;
  }
  // The default report names no stuck route. A test replaces it with a filled one, or with nothing
  // at all for a worker that gave no report.
  std::optional<AudioReport> report = AudioReport{};

 private:
  Steps& steps_;
};

class FakeTranscription final : public CallTranscription {
 public:
  // Only counts the request and never uses the waker. Together with the empty `answer` this is a
  // transcription that keeps its stop waiting until the caller's own limit.
  void stop(std::shared_ptr<async::Waker>) override { ++stops; }
  std::optional<bool> outcome() const override { return answer; }
  std::optional<bool> answer;  // never answers by default
  std::atomic<int> stops{0};
};

class FakeRecorders final : public CallRecorders {
 public:
  explicit FakeRecorders(Steps& steps) : steps_(steps) {}
  void note_participants(const engine::SessionView&) override {}
  boost::asio::awaitable<void> start_round(std::uint64_t, const proto::Uuid&,
                                           const std::vector<std::string>&,
                                           std::optional<std::filesystem::path>) override {
    steps_.push_back("recording start");
    co_return;
  }
  void pause_round(std::uint64_t, const proto::Uuid&) override {
    steps_.push_back("recording pause");
  }
  void round_ended(const proto::Uuid&) override { steps_.push_back("recording round end"); }
  void set_frame_rate(std::uint32_t fps) override {
    steps_.push_back("frame rate " + std::to_string(fps));
  }
  void finish() override { steps_.push_back("recording finish"); }

 private:
  Steps& steps_;
};

class FakeDoor final : public DoorPause {
 public:
  boost::asio::awaitable<tavro::support::Result<std::optional<PendingAdhocRoom>, std::string>>
  pause_for_join(std::string generation) override {
    // Keeps the generation the start passes as text, so a test can check which attempt asked the
    // door. The default reply is a success without a pending room.
    asked.push_back(generation);
    co_return reply;
  }
  tavro::support::Result<std::optional<PendingAdhocRoom>, std::string> reply =
      std::optional<PendingAdhocRoom>{};
  std::vector<std::string> asked;
};

const core::InviteCode& code() {
  // Generated once per process. Tests build links, joins and room ids from separate calls to
  // code() and rely on all of them meaning the same room.
  static const core::InviteCode c = core::InviteCode::generate().value();
  return c;
}

// A call service whose session start, factory, permissions and secret store are fakes.
struct Life : test::Fixture {
  explicit Life(std::map<std::string, std::string> env_values = {})
      : test::Fixture(true, 1, std::move(env_values)) {
    // The dependencies are replaced before any call starts. The lambdas go through `this` and read
    // the members when they are called, so a case may still swap the factory or set an error after
    // construction.
    auto& d = calls->deps();
    d.clock = clock;
    d.make_factory = [this]() -> std::shared_ptr<rtc::RtcFactory> { return factory; };
    d.make_audio = [this](rtc::RtcFactory&, bool) {
      steps.push_back("audio made");
      return std::pair<engine::GivenAudioTrack, std::shared_ptr<CallAudio>>{std::monostate{},
                                                                            audio};
    };
    d.start_session = [this](engine::SessionConfig config, std::shared_ptr<rtc::RtcFactory>) {
      // Recorded before the error check, so these lists also count a start that fails right after.
      // An empty list therefore means that no session start was even tried.
      configs.push_back(config.fresh_adhoc_room);
      muted.push_back(config.start_muted);
      if (session_error) return engine::StartResult(tavro::support::Err(*session_error));
      // Two queues in opposite directions: the service sends commands that the test reads from
      // `commands_rx`, and the test sends events that the service's pump reads. Resetting `events`
      // drops the sender and closes the second queue.
      auto [tx, rx] = signal::make_queue<engine::EngineCommand>();
      commands_rx = std::move(rx);
      auto [etx, erx] = signal::make_queue<engine::SessionEvent>();
      events = std::move(etx);
      // A new handle for each session, because a handle already marked finished would make the
      // next call look ended from its first moment.
      session_task = engine::TaskHandle();
      engine::EngineHandle handle(
          "me", std::move(tx),
          std::make_shared<engine::InputQueue>(
              std::make_shared<signal::WakeSignal>(runtime.executor())),
          std::make_shared<engine::LocalMedia>(engine::LocalMedia::new_shared(false), nullptr),
          std::make_shared<engine::Counters>(), std::make_shared<engine::ConnectLock>(),
          session_task);
      return engine::StartResult(engine::StartedSession{std::move(handle), std::move(erx)});
    };
  }

  // Nothing of the call may outlive the fakes it uses.
  ~Life() {
    // The order matters. The leave waits without a limit for the session's task, so the task is
    // marked finished first. Only then can the leave return and the event queue be closed, all
    // while the runtime in the base class is still alive.
    end_session();
    run(leave_call(app, calls));
    events.reset();
    std::this_thread::sleep_for(5ms);
  }
  Life(const Life&) = delete;

  // The services as the case left them, placed once.
  void install() {
    // Runs at most once, at the first join, so a case can replace a service beforehand or set it
    // to null. A null one is not registered at all, which is how the "not ready" failures are
    // produced.
    if (installed) return;
    installed = true;
    if (permissions) app.managed().manage<Permissions>(permissions);
    if (credentials) app.managed().manage<CredentialSource>(credentials);
  }
  // The new generation, nothing when the clear refused.
  std::optional<std::uint64_t> clear() {
    // The service and the app are passed as parameters, not captured. Parameters live in the
    // coroutine's own frame and do not depend on the temporary lambda object.
    return run([](std::shared_ptr<Calls> c,
                  surface::App& a) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
      auto g = co_await clear_for_new_call(c, a, code());
      if (!g) co_return std::nullopt;
      co_return g.value();
    }(calls, app));
  }
  Outcome join() {
    install();
    return run(join_room(app, code()));
  }
  state::AppSnapshot snap() { return state->snapshot(); }
  // Runs `f` under the Calls lock on the runtime.
  template <class F>
  auto locked(F f) {
    // Takes the Calls lock as the service does and hands the result out as the lock is released.
    // It blocks the test thread, so it must not be used while something that waits for this thread
    // holds the lock.
    return run(
        [](std::shared_ptr<Calls> c, F f) -> boost::asio::awaitable<decltype(f(c->state()))> {
          auto guard = co_await c->lock();
          co_return f(c->state());
        }(calls, std::move(f)));
  }
  void push(engine::SessionEvent e) { events.push(std::move(e)); }
  // Waits (on the wall clock, bounded) until `pred` holds under the lock.
  bool eventually(const std::function<bool(CallState&)>& pred) {
    // Each try takes and releases the Calls lock. 2000 tries 2 ms apart give at least 4 s of real
    // time before the helper gives up and returns false.
    for (int i = 0; i < 2000; ++i) {
      if (locked([&](CallState& s) { return pred(s); })) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Stands for the session's own end. Anything that tears the call down waits for this mark, so
  // tests set it before a blocking leave.
  void end_session() { session_task.mark_finished(); }

  bool installed = false;
  // Time moves only when a test advances it. Limits of 5 s or 120 s are therefore reached exactly
  // and at once, without real waiting.
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  std::shared_ptr<FakePermissions> permissions =
      std::make_shared<FakePermissions>(forms::PermissionState::Granted);
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  // The argument is the number of connections the factory reports as already made. Zero keeps the
  // start far from its limit of 512.
  std::shared_ptr<CountingFactory> factory = std::make_shared<CountingFactory>(0);
  // Declared before the audio worker, which holds a reference to this list and must be built after
  // it.
  Steps steps;
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>(steps);
  std::optional<engine::ConfigError> session_error;
  std::vector<bool> configs;
  std::vector<bool> muted;  // the sessions' muted-at-start, in order
  signal::QueueReceiver<engine::EngineCommand> commands_rx;
  signal::QueueSender<engine::SessionEvent> events;
  engine::TaskHandle session_task;
};

std::map<std::string, std::string> data_dir_env() {
  // An absolute folder, since a relative one is refused. Received files and the staging folder
  // both end up below it.
  return {{"QEV_DATA_DIR", "/tmp/qev-call-life"}};
}

TEST(CallStart, AJoinRunsTheSessionAndItsServiceTask) {
  Life f(data_dir_env());
  ASSERT_TRUE(f.join());
  EXPECT_TRUE(f.locked([](CallState& s) { return s.engine.has_value() && !s.starting; }));
  // The first attempt raises the generation from 0 to 1, and the snapshot carries it as text.
  EXPECT_EQ(f.snap().call_generation, "1");
  EXPECT_EQ(f.snap().join.state, forms::JoinState::Joining);
  EXPECT_EQ(f.snap().devices.permissions.microphone, forms::PermissionState::Granted);
  std::vector<std::string> sent;
  while (auto c = f.commands_rx.try_pop()) sent.push_back(engine::debug_text(*c));
  EXPECT_EQ(sent, (Steps{"Share(..)"})) << "the share quality goes first";
  const auto files = f.locked([](CallState& s) { return s.files; });
  ASSERT_TRUE(files);
  EXPECT_EQ(files->call_folder.parent_path(), "/tmp/qev-call-life/received");
  EXPECT_EQ(files->staging_folder, "/tmp/qev-call-life/temp");
  // The last part of the folder's path and the identity kept in the call state are the same
  // string, so either one leads to the other.
  EXPECT_EQ(f.locked([](CallState& s) { return s.call_identity; }),
            files->call_folder.filename().string())
      << "the call folder names the call";

  // The first call is still running, so the second join is refused. The refusal is both returned
  // and published in the join section.
  auto again = f.join();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Bitte zuerst das laufende Gespräch verlassen.");
  EXPECT_EQ(f.snap().join.error, "Bitte zuerst das laufende Gespräch verlassen.");
}

struct FailCase {
  const char* what;
  // Runs on a fresh fixture before the join, and so before the services are registered. What it
  // replaces or sets to null is what the start will find.
  std::function<void(Life&)> arrange;
  std::string text;
};

TEST(CallStart, EveryFailureIsShownAndReleasesWhatTheStartTook) {
  const std::vector<FailCase> cases = {
      {"no permission service", [](Life& f) { f.permissions = nullptr; },
       "Die Gerätefreigaben sind noch nicht bereit."},
      {"test environment",
       [](Life& f) {
         // The permission error is a small number, and each number selects its own text. The rows
         // with 0, 1 and 2 cover three different ones.
         f.permissions = std::make_shared<FakePermissions>(tavro::support::Err(std::uint8_t{0}));
       },
       "Gerätefreigaben sind in der isolierten Testumgebung gesperrt."},
      {"unavailable",
       [](Life& f) {
         f.permissions = std::make_shared<FakePermissions>(tavro::support::Err(std::uint8_t{1}));
       },
       "Die Mikrofonfreigabe ist auf diesem System noch nicht verfügbar."},
      {"no camera",
       [](Life& f) {
         f.permissions = std::make_shared<FakePermissions>(tavro::support::Err(std::uint8_t{2}));
       },
       "Keine Kamera gefunden."},
      {"unknown counts as denied",
       [](Life& f) {
         // A successful answer that is not Granted. It must lead to the same refusal as a denied
         // microphone and not slip through as permission.
         f.permissions = std::make_shared<FakePermissions>(forms::PermissionState::Unknown);
       },
       "Qev braucht Mikrofon-Zugriff. Aktiviere ihn in den Windows-Einstellungen unter Datenschutz "
       "und "
       "Sicherheit > Mikrofon und versuch es erneut."},
      {"no secret store", [](Life& f) { f.credentials = nullptr; },
       "Der Secret-Store ist noch nicht bereit."},
      {"secret store error",
       [](Life& f) {
         f.credentials->error = "Auf die Zugangsdaten konnte nicht zugegriffen werden.";
       },
       "Auf die Zugangsdaten konnte nicht zugegriffen werden."},
      {"read threw",
       [](Life& f) { f.credentials->on_read = [] { throw std::runtime_error("gone"); }; },
       "Die Zugangsdaten konnten nicht gelesen werden."},
      {"store changed meanwhile", [](Life& f) { f.credentials->bump_on_read = true; },
       "Die Kontaktidentität wurde während der Vorbereitung geändert. Bitte erneut beitreten."},
      {"engine not made", [](Life& f) { f.factory = nullptr; },
       "Die native Medien-Engine konnte nicht gestartet werden."},
      {"512 connections", [](Life& f) { f.factory = std::make_shared<CountingFactory>(512); },
       "Bitte starte Qev neu. Die Medien-Engine hat ihre Verbindungsgrenze erreicht."},
      {"session configuration",
       [](Life& f) { f.session_error = engine::ConfigError::display_name(); },
       "Der Anzeigename ist zu lang."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so the generation below is that of a first attempt and nothing
    // from an earlier failure can hide a leftover.
    Life f(data_dir_env());
    c.arrange(f);
    auto out = f.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.text);
    const auto s = f.snap();
    EXPECT_EQ(s.join.state, forms::JoinState::Idle);
    EXPECT_EQ(s.join.error, c.text);
    // The generation stays at 1: a failed start gives back what it took without counting as a new
    // call. The cleared `starting` flag is what lets the user try again.
    EXPECT_TRUE(f.locked([](CallState& st) {
      return !st.starting && !st.engine && !st.audio && !st.files && st.generation == 1;
    })) << "nothing of the attempt is left";
  }
}

// The count must lie below the limit: 511 made connections still allow a start, 512 do not.
TEST(CallStart, TheConnectionLimitPassesBelow512) {
  for (const auto& [count, passes] :
       std::vector<std::pair<std::uint64_t, bool>>{{511, true}, {512, false}}) {
    CountingFactory factory(count);
    EXPECT_EQ(static_cast<bool>(check_engine_capacity(factory, 512)), passes) << count;
  }
}

TEST(CallStart, AFailureAfterTheAudioWasMadeJoinsItsWorker) {
  Life f(data_dir_env());
  // The session is started after the audio worker was made, so an error at this point leaves a
  // running worker behind for the failure path to clean up.
  f.session_error = engine::ConfigError::display_name();
  ASSERT_FALSE(f.join());
  // The worker is told to stop before it is joined, because the join waits for a worker that has
  // to know it should end.
  EXPECT_EQ(f.steps, (Steps{"audio made", "audio stop", "audio join"}));
}

TEST(CallStart, RealDevicesOffRefusesTheEngineAndAFolderFailureIsShown) {
  {
    // The variable alone refuses the engine, although every other service is in place and the data
    // folder is absolute.
    Life f({{"QEV_NO_REAL_DEVICES", "1"}, {"QEV_DATA_DIR", "/tmp/x"}});
    auto out = f.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(
        out.error(),
        "Die native Medien-Engine darf in dieser Testumgebung nicht automatisch gestartet werden.");
  }
  {
    // The text of the folder lookup reaches the user unchanged through the join.
    Life f({{"QEV_DATA_DIR", "relative/dir"}});
    auto out = f.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "QEV_DATA_DIR must be an absolute directory");
  }
}

// A leave while the start waits at each of its three checks: the start ends
// quietly and the newer attempt keeps what it has.
TEST(CallStart, AnAttemptSupersededAtEachCheckEndsQuietly) {
  // The numbers only choose a branch below: the leave comes before the start runs, while the
  // permission question is open, or while the credentials are being read.
  for (int at : {1, 4, 7}) {
    SCOPED_TRACE(at);
    Life f(data_dir_env());
    f.install();
    // The test does the two halves of a join by hand, clearing first and starting later. Only that
    // way can a leave be placed between them.
    auto first = f.clear();
    ASSERT_TRUE(first);
    std::future<Outcome> start;
    auto spawn_start = [&] {
      return boost::asio::co_spawn(
          f.runtime.executor(),
          start_call(f.calls, f.app, join_profile(f.app, code().str()), *first),
          boost::asio::use_future);
    };
    if (at == 1) {
      f.run(leave_call(f.app, f.calls));
      start = spawn_start();
    } else if (at == 4) {
      f.permissions->hold = true;
      start = spawn_start();
      // The leave must not come before the start has reached the question, or this would repeat
      // the first case. The count of questions asked is the sign to go on.
      ASSERT_TRUE(f.eventually([&](CallState&) { return f.permissions->asked.load() == 1; }));
      f.run(leave_call(f.app, f.calls));
      f.permissions->release();
    } else {
      // Two promises make the meeting exact. `reading` tells the test that the read has begun, and
      // `go_on` keeps the read from returning until the leave is done.
      auto reading = std::make_shared<std::promise<void>>();
      auto go_on = std::make_shared<std::promise<void>>();
      // The future is turned into a shared one because a std::function needs captures that can be
      // copied, which a plain future is not.
      f.credentials->on_read = [reading, go = go_on->get_future().share()] {
        reading->set_value();
        go.wait();
      };
      start = spawn_start();
      reading->get_future().wait();
      f.run(leave_call(f.app, f.calls));
      go_on->set_value();
    }
    const auto before = f.snap();
    // In the two waiting cases the old start may still be on its way out here. The new attempt
    // takes the state over meanwhile, so both exist at once for a moment.
    auto second = f.clear();
    ASSERT_TRUE(second) << "the leave made room for a new attempt";
    ASSERT_TRUE(start.get()) << "a superseded start is no failure";
    EXPECT_TRUE(f.configs.empty()) << "no session was started for it";
    EXPECT_EQ(f.snap().join.error, std::nullopt);
    // The old start must clear neither the flag nor the generation of the newer attempt. If it
    // did, the second start would believe itself superseded or a third could begin beside it.
    EXPECT_TRUE(f.locked([&](CallState& s) { return s.starting && s.generation == *second; }));
    // The first case is stopped before the microphone question, so the user is not asked for an
    // attempt that is already over.
    EXPECT_EQ(f.permissions->asked.load(), at == 1 ? 0 : 1);
    (void)before;
  }
}

TEST(CallStart, TheDoorsAdhocRoomMakesAFreshRoomOnlyBeforeItsDeadline) {
  // The room id is derived from the label and the invite code, so the door's pending room is the
  // very room that the join below enters.
  const auto room = core::RoomId::from_invite_code(core::kAdHocRoomLabel, code().str()).str();
  for (const auto& [late, fresh] :
       std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}) {
    Life f(data_dir_env());
    auto door = std::make_shared<FakeDoor>();
    // Room and signalling address both match the join, which leaves the deadline of 60 s as the
    // only difference between the two rounds.
    door->reply = std::optional(
        PendingAdhocRoom{room, f.snap().settings.signaling.url, f.clock->now() + 60s});
    f.app.managed().manage<DoorPause>(door);
    // 61 s is past the deadline of 60 s, so the join still succeeds but the session is no longer
    // told to make a fresh room.
    if (late) f.clock->advance(61s);
    ASSERT_TRUE(f.join());
    EXPECT_EQ(door->asked, (Steps{"1"}));
    EXPECT_EQ(f.configs, std::vector<bool>{fresh});
    EXPECT_FALSE(f.locked([](CallState& s) { return s.pending_adhoc.has_value(); })) << "consumed";
  }
  Life f(data_dir_env());
  auto door = std::make_shared<FakeDoor>();
  // An error from the door ends the start with the door's own text, and the `starting` flag is
  // released as for any other failure.
  door->reply = tavro::support::Err(std::string("Der Beitritt wurde abgebrochen."));
  f.app.managed().manage<DoorPause>(door);
  auto out = f.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Der Beitritt wurde abgebrochen.");
  EXPECT_EQ(f.snap().join.error, "Der Beitritt wurde abgebrochen.");
  EXPECT_FALSE(f.locked([](CallState& s) { return s.starting; }));
}

TEST(CallFolders, TheReceiveFolderAndTheFileLimits) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> dir;
    std::uint64_t max_bytes, auto_accept;
    std::string received, staging;
    std::uint64_t per_file, auto_limit;
  };
  // The folder is chosen in a fixed order: the data folder variable first, then the configured
  // folder, then Downloads below the home folder. With the variable, the staging folder lies
  // beside the received files; otherwise it lies inside the Qev folder.
  const std::vector<Case> cases = {
      {"data folder wins",
       {{"QEV_DATA_DIR", "/d"}},
       "/files",
       0,
       5,
       "/d/received",
       "/d/temp",
       1,
       0},
      {"files.dir",
       {{"HOME", "/h"}},
       "/files",
       3'000'000'000,
       4'000'000'000,
       "/files/Qev",
       "/files/Qev/temp",
       2'147'483'648,
       3'000'000'000},
      {"Downloads",
       {{"HOME", "/h"}},
       std::nullopt,
       10,
       4,
       "/h/Downloads/Qev",
       "/h/Downloads/Qev/temp",
       10,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    surface::testing::MapEnv env(c.env);
    core::Settings settings;
    settings.files.dir = c.dir;
    settings.files.max_bytes = c.max_bytes;
    settings.files.auto_accept_bytes = c.auto_accept;
    // Looked up twice with the same input to show that the call folder differs each time while its
    // parent stays the same.
    auto first = received_files_dir(env, settings);
    auto second = received_files_dir(env, settings);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->call_folder.parent_path(), c.received);
    EXPECT_EQ(first->call_folder.filename().string().size(), 36u);
    EXPECT_NE(first->call_folder, second->call_folder) << "every call has a folder of its own";
    EXPECT_EQ(first->staging_folder, c.staging);
    // The configured size is held between 1 and 2147483648: 0 becomes 1, 3000000000 becomes
    // 2147483648, and 10 stays 10.
    EXPECT_EQ(first->per_file_limit, c.per_file);
    // The automatic limit is the smaller of the two configured values, taken before the size is
    // clamped. 5 against 0 gives 0, and 4000000000 against 3000000000 gives 3000000000, which is
    // above the per-file limit.
    EXPECT_EQ(first->auto_accept_limit, c.auto_limit);
  }
  // The three checks follow the lookup order. A relative variable fails even though the setting is
  // relative too, then the setting itself fails, and with neither of them and no home folder there
  // is nothing to fall back on.
  core::Settings relative;
  relative.files.dir = "files";
  EXPECT_EQ(
      received_files_dir(surface::testing::MapEnv(Vars{{"QEV_DATA_DIR", "d"}}), relative).error(),
      "QEV_DATA_DIR must be an absolute directory");
  EXPECT_EQ(received_files_dir(surface::testing::MapEnv(Vars{{"HOME", "/h"}}), relative).error(),
            "Der Downloadordner muss absolut sein.");
  EXPECT_EQ(received_files_dir(surface::testing::MapEnv(Vars{}), core::Settings{}).error(),
            "Der Downloadordner ist nicht verfügbar.");
}

TEST(CallFolders, UserFoldersComeFromUserDirsAndTheDataFolderFromItsVariable) {
  // The process id in the name keeps two test runs on one machine from writing to the same folder.
  const auto home =
      std::filesystem::temp_directory_path() / ("qev-user-dirs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".config");
  {
    // The inner block closes the stream, so the file is completely written before the lookups read
    // it.
    std::ofstream out(home / ".config" / "user-dirs.dirs");
    out << "# written by xdg-user-dirs-update\n"
        << "XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n"
        << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  }
  surface::testing::MapEnv env(Vars{{"HOME", home.string()}});
  // $HOME in the file is replaced from the environment passed in, here the temporary folder, and
  // not from that of the test process.
  EXPECT_EQ(xdg_user_dir(env, "DOWNLOAD", "Downloads"), home / "Heruntergeladen");
  EXPECT_EQ(call_data_dir(env), std::filesystem::path("/srv/docs/Qev"));
  EXPECT_EQ(xdg_user_dir(env, "MUSIC", "Music"), home / "Music")
      << "a folder not listed falls back";
  // The variable takes the place of the user folders altogether: documents then lie in a fixed
  // subfolder of it. A relative value gives no folder instead of falling back to the home folder.
  EXPECT_EQ(call_data_dir(surface::testing::MapEnv(Vars{{"QEV_DATA_DIR", "/d"}})),
            std::filesystem::path("/d/Documents/Qev"));
  EXPECT_EQ(call_data_dir(surface::testing::MapEnv(Vars{{"QEV_DATA_DIR", "d"}})), std::nullopt);
  std::filesystem::remove_all(home);
}

TEST(CallStart, AWaylandSessionGetsNoReleaseReporter) {
  for (const auto& [session, reporter] :
       std::vector<std::pair<forms::Session, bool>>{{forms::Session::X11, true},
                                                    {forms::Session::WaylandGnome, false},
                                                    {forms::Session::WaylandOther, false}}) {
    Life f(data_dir_env());
    // Set before the join, because the start decides about the reporter. X11 gets one, and both
    // Wayland kinds do not.
    f.state->update([&](state::AppSnapshot& s) { s.shell.session = session; });
    ASSERT_TRUE(f.join());
    EXPECT_EQ(f.locked([](CallState& s) { return s.release_reporter; }), reporter);
  }
}

TEST(CallStart, RemoteVideoReachesTheFrameHubUntilTheCallsEnd) {
  // Hub and sink are tested without a call. The sink is what a call hands to its session, and the
  // hub is where a window's subscription picks the frames up.
  auto hub = std::make_shared<media::FrameHub>(media::make_steady_clock());
  const media::FrameRole bob{media::FrameKind::Camera, std::string("bob")};
  const auto id = hub->subscribe(media::SubscriptionRequest{"main", bob, 32, 24, 30}).value();
  auto frame = [] {
    // Four bytes for each RGBA pixel: a row takes 32 * 4 = 128 bytes and the whole picture 128 *
    // 24 = 3072, the size of the vector.
    return media::FrameImage::make(32, 24, media::PixelLayout::Rgba, 32 * 4, 0,
                                   std::vector<std::uint8_t>(32 * 24 * 4, 7))
        .value();
  };
  auto pulled = [&](std::uint32_t from) {
    return hub->pull(from, media::PacketFormat::Rgba).value().kind;
  };
  CallMediaSink sink(hub);
  auto camera = sink.camera_sink("bob");
  // The same person but another kind of picture. The hub tells roles apart by kind and
  // participant, so the camera's subscriber must get nothing from this frame.
  sink.screen_sink("bob")->on_frame(frame());
  EXPECT_NE(pulled(id), media::PullKind::Packet) << "the screen is another role";
  camera->on_frame(frame());
  EXPECT_EQ(pulled(id), media::PullKind::Packet);
  const media::FrameRole carol{media::FrameKind::Camera, std::string("carol")};
  const auto late = hub->subscribe(media::SubscriptionRequest{"main", carol, 32, 24, 30}).value();
  // Fetched before the close, so the check shows that closing also reaches sinks already handed
  // out, such as one a late decoder thread still holds.
  auto carols = sink.camera_sink("carol");
  sink.close();
  carols->on_frame(frame());
  EXPECT_NE(pulled(late), media::PullKind::Packet) << "a closed call's frames are dropped";
}

// ---- the pump ----

std::shared_ptr<const engine::SessionView> view(std::uint64_t revision,
                                                std::vector<std::string> others = {}) {
  // A minimal view of a joined session: the own id is always `me`, and every other participant
  // uses its id as its name, so a test can compare either one.
  auto v = std::make_shared<engine::SessionView>();
  v->revision = revision;
  v->own_id = "me";
  v->signaling_view = 3;
  for (auto& id : others) {
    engine::ParticipantView p;
    p.id = id;
    p.name = id;
    p.link_state = 1;
    p.verified = true;
    p.control_open = true;
    v->participants.push_back(p);
  }
  return v;
}

struct Running : Life {
  // Starts from a running call of generation 1. The recorder and the share hook are put in under
  // the lock because the pump already runs, and the steps of the start are dropped so that tests
  // see only their own.
  Running() : Life(data_dir_env()) {
    EXPECT_TRUE(join());
    locked([this](CallState& s) {
      s.recorders = std::make_shared<FakeRecorders>(steps);
      s.parts.share_frame_rate = [this](std::uint32_t fps) {
        steps.push_back("share cap " + std::to_string(fps));
      };
      return 0;
    });
    steps.clear();
  }
  std::size_t emitted() { return recorder->seen().size(); }
};

TEST(CallPump, ViewsApplyOnceAndTheRosterShowsTheOthers) {
  Running f;
  f.push(engine::ev::StateView{view(1, {"bob"})});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 1; }));
  // Counted once the first view is in place. The two views that follow may add only one more
  // snapshot, because the repeated revision 1 is skipped together with its new participant.
  const auto after_first = f.emitted();
  f.push(engine::ev::StateView{view(1, {"bob", "carol"})});
  f.push(engine::ev::StateView{view(2, {"bob"})});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 2; }));
  EXPECT_EQ(f.emitted(), after_first + 1) << "the repeated sequence number changed nothing";
  ASSERT_EQ(f.snap().roster.size(), 1u);
  EXPECT_EQ(f.snap().roster[0].id, "bob");
  // Two views with a participant were applied, but the worker is told about remote audio only
  // once, when it changes.
  EXPECT_EQ(f.steps, (Steps{"remote audio on"}));
}

TEST(CallPump, TheEndOfTheSessionEndsTheCallWithItsText) {
  struct Case {
    const char* what;
    std::function<void(Running&)> end;
    std::optional<std::string> text, key;
  };
  const std::vector<Case> cases = {
      {"room full",
       [](Running& f) {
         f.push(engine::ev::Ended{engine::CallEnd::fatal(engine::Failure::room_full())});
       },
       "Der Raum ist voll (höchstens fünf Teilnehmer).", "err.roomFull"},
      {"left", [](Running& f) { f.push(engine::ev::Ended{engine::CallEnd::left()}); }, std::nullopt,
       std::nullopt},
      {"queue closed", [](Running& f) { f.events.reset(); }, "Der Anrufdienst wurde beendet.",
       "err.callServiceStopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Running f;
    // Values that do not belong to the call. Its end rebuilds the snapshot, and these have to be
    // carried over into the new one.
    f.state->update([](state::AppSnapshot& s) {
      s.updates.available = "9.9.9";
      s.curtain.enabled = true;
    });
    // The teardown waits for the session's task, so the task is finished before the ending event
    // is sent.
    f.end_session();
    // One row closes the event queue without an Ended event. The pump must take that as an end
    // too, with a text and a key of its own, or the call would stay open with no session behind
    // it.
    c.end(f);
    // The join made generation 1, and the end of the session raises it to 2, so anything still
    // tied to the old call can tell that it is over.
    ASSERT_TRUE(f.eventually([](CallState& s) { return !s.engine && s.generation == 2; }));
    const auto s = f.snap();
    EXPECT_EQ(s.join.state, forms::JoinState::Idle);
    EXPECT_EQ(s.join.error, c.text);
    EXPECT_EQ(s.join.error_code, c.key);
    EXPECT_EQ(s.updates.available, "9.9.9") << "an offered update survives the call";
    EXPECT_TRUE(s.curtain.enabled) << "so does the curtain";
    // The worker is told to stop twice before the single join, so an audio worker has to accept a
    // repeated stop. The recording is finished after the audio has been released.
    EXPECT_EQ(f.steps, (Steps{"audio stop", "audio stop", "audio join", "recording finish"}))
        << "a running recording is finished however the call ended";
  }
}

TEST(CallPump, ConsentRoundsRunOnceEachAndTheRecorderFollows) {
  Running f;
  proto::Uuid round;
  round.bytes[0] = 1;
  // No requester stands for the own round. Phase 5 starts the recorder, 6 pauses it and 2 ends the
  // round. Of the six events below only three act: the repeats and the 5 after the end are
  // ignored.
  auto change = [&](std::uint8_t phase) {
    f.push(engine::ev::RecordingState{{"me", "bob"}, std::nullopt, round, phase});
  };
  change(5);
  change(5);
  change(6);
  change(2);
  change(2);
  change(5);
  // The round is already finished when the last change may still wait in the queue. Without the
  // marker view after this, a late restart of the recorder could go unseen.
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.consent.finished() == 1; }));
  f.push(engine::ev::StateView{view(1)});  // a marker: everything before it was handled
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 1; }));
  EXPECT_EQ(f.steps, (Steps{"recording start", "recording pause", "recording round end"}));
  ASSERT_TRUE(f.snap().recording_consent);
  EXPECT_EQ(f.snap().recording_consent->state, forms::RecordingConsentState::Stopped);
  EXPECT_EQ(f.snap().recording_consent->stop_reason, forms::RecordingStopReason::Ended);
}

// Whoever started the round, its end stops the transcription, and the media
// sink and the recorders let go of it, in that order.
TEST(CallPump, ARoundsEndStopsTheTranscriptionAndTheMediaSinkLetsGoOfIt) {
  // Runs once for the own round and once for one that bob asked for. Only the own round starts the
  // recorder, so only then does the expected list get "recording start" at its front.
  for (const auto& requester : std::vector<std::optional<std::string>>{std::nullopt, "bob"}) {
    Running f;
    auto transcription = std::make_shared<FakeTranscription>();
    proto::Uuid round;
    round.bytes[0] = 2;
    f.locked([&](CallState& s) {
      s.transcription = transcription;
      s.parts.media_sink_round_ended = [&f](const proto::Uuid& r) {
        f.steps.push_back("sink drops " + r.to_string());
      };
      return 0;
    });
    f.push(engine::ev::RecordingState{{"me", "bob"}, requester, round, 5});
    // Phase 0 ends a round just as phase 2 does in the test above: it counts as finished, and the
    // transcription is stopped once.
    f.push(engine::ev::RecordingState{{"me", "bob"}, requester, round, 0});
    ASSERT_TRUE(f.eventually([](CallState& s) { return s.consent.finished() == 1; }));
    Steps want{"sink drops " + round.to_string(), "recording round end"};
    if (!requester) want.insert(want.begin(), "recording start");
    EXPECT_EQ(f.steps, want) << requester.value_or("own round");
    EXPECT_EQ(transcription->stops.load(), 1) << requester.value_or("own round");
    f.locked([](CallState& s) {
      s.transcription.reset();  // the leave would wait five seconds for it
      return 0;
    });
  }
}

TEST(CallPump, AConsentRequestOpensTheChatAndAsksForAnAnswer) {
  Running f;
  // Empties the queue of what the start sent, so that the list at the end holds only what the
  // request caused.
  while (f.commands_rx.try_pop()) {
  }
  proto::Uuid round;
  round.bytes[3] = 9;
  // Bob has to be in the roster first, since the request carries only his id and the consent box
  // shows his name.
  f.push(engine::ev::StateView{view(1, {"bob"})});
  f.push(engine::ev::RecordingRequested{"bob", round});
  f.push(engine::ev::StateView{view(2, {"bob"})});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 2; }));
  const auto s = f.snap();
  ASSERT_TRUE(s.recording_consent);
  EXPECT_EQ(s.recording_consent->state, forms::RecordingConsentState::Requesting);
  EXPECT_EQ(s.recording_consent->initiator_name, "bob");
  EXPECT_TRUE(s.recording_consent->local_needs_answer);
  EXPECT_TRUE(s.chat.open);
  std::vector<std::string> sent;
  while (auto c = f.commands_rx.try_pop()) sent.push_back(engine::debug_text(*c));
  EXPECT_EQ(sent, (Steps{"Chat(..)"}));
}

// Waiting alone in a room: a door challenge shows, runs out after 120 s, and
// a second challenger makes the next 120 s refuse any further one.
TEST(CallPump, TheWaitingDoorChallengeRunsOutAndAConflictBlocksTheNext) {
  Running f;
  std::uint64_t marker = 0;
  // A view with a new revision serves as a marker. Events are handled in order, so once it is
  // applied, everything pushed before it has been handled too. The view has no participants, so
  // the user stays alone in the room.
  auto settle = [&] {
    f.push(engine::ev::StateView{view(++marker)});
    ASSERT_TRUE(f.eventually([&](CallState& s) { return s.last_view == marker; }));
  };
  auto flags = [&] {
    const auto j = f.snap().join;
    return std::string(j.door_challenge_pending ? "pending" : "-") +
           (j.door_challenge_failed ? " failed" : " -");
  };
  settle();
  f.push(engine::ev::DoorChallengeReceived{"p1", 7});
  settle();
  EXPECT_EQ(flags(), "pending -");

  // The limit is reached at exactly 120 s after the challenge, since the clock has not moved in
  // between.
  f.clock->advance(120s);
  ASSERT_TRUE(f.eventually([](CallState& s) { return !s.waiting_challenge; }));
  EXPECT_EQ(flags(), "- failed") << "the timer ended it";

  // A challenge that merely ran out does not block the next one. It is taken at once and clears
  // the failed mark.
  f.push(engine::ev::DoorChallengeReceived{"p1", 8});
  settle();
  EXPECT_EQ(flags(), "pending -");
  // p2 asks while p1's challenge is still open. Neither can be preferred, so the open one is
  // dropped and the time of refusal begins, which p3 runs into directly.
  f.push(engine::ev::DoorChallengeReceived{"p2", 1});
  f.push(engine::ev::DoorChallengeReceived{"p3", 1});
  settle();
  EXPECT_EQ(flags(), "- failed") << "a conflict drops the challenge";
  EXPECT_FALSE(f.locked([](CallState& s) { return s.waiting_challenge.has_value(); }))
      << "the third was ignored";

  // One second past the 120 s of refusal, so a further challenge is accepted again, even from p3,
  // who was ignored before.
  f.clock->advance(121s);
  f.push(engine::ev::DoorChallengeReceived{"p3", 2});
  settle();
  EXPECT_EQ(flags(), "pending -") << "accepted once the retry time passed";
  // Set by hand, as if the user had answered. The outcome that follows names the same peer and
  // number, so it closes the challenge without marking it as failed.
  f.locked([](CallState& s) { return s.waiting_challenge->responding = true; });
  f.push(engine::ev::DoorChallengeAnswered{"p3", 2});
  settle();
  EXPECT_EQ(flags(), "- -");
  EXPECT_FALSE(f.locked([](CallState& s) { return s.waiting_challenge_failed; }));
}

// The visitor answered and no outcome came: the challenge still runs out,
// and the door shows it failed instead of hanging in "responding".
TEST(CallPump, AnAnsweredDoorChallengeWithoutOutcomeRunsOut) {
  Running f;
  auto room = std::make_shared<test::SwitchRoom>();
  room->state = f.state;
  f.app.managed().manage<PersonalRoom>(room);
  f.push(engine::ev::StateView{view(1)});
  f.push(engine::ev::DoorChallengeReceived{"p1", 7});
  f.push(engine::ev::StateView{view(2)});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 2; }));
  // The fake session never connects by itself, so the states of a connected call are written here
  // before the answer command runs.
  f.state->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    s.signaling.state = forms::SignalingState::Connected;
  });
  const auto answered = f.run(respond_waiting_door_challenge(f.app));
  ASSERT_TRUE(answered) << answered.error();
  auto flags = [&] {
    const auto j = f.snap().join;
    return std::string(j.door_challenge_pending ? "pending" : "-") +
           (j.door_challenge_responding ? " responding" : " -") +
           (j.door_challenge_failed ? " failed" : " -");
  };
  EXPECT_EQ(flags(), "pending responding -");
  // The clock has stood still since the challenge came in. Answering it does not cancel its limit
  // of 120 s, and an answered challenge ends as failed in the same way.
  f.clock->advance(120s);
  ASSERT_TRUE(f.eventually([](CallState& s) { return !s.waiting_challenge; }));
  EXPECT_EQ(flags(), "- - failed");
  EXPECT_TRUE(f.locked([](CallState& s) { return s.waiting_challenge_failed; }));
}

TEST(CallPump, AudioEventsReachTheWorkerOrAreRefusedAndFeatureFailuresTheBoard) {
  Running f;
  // Shared with the event so that the receiving side can tell the sender of the stream to stop. It
  // stays 0 as long as a worker takes the stream.
  auto stop_flag = std::make_shared<std::atomic<std::uint8_t>>(0);
  f.push(engine::ev::RemoteMedia{engine::MediaHandle{}, 4});
  f.push(engine::ev::AudioSources{{}, stop_flag, std::nullopt});
  f.push(engine::ev::FeatureFailed{engine::FailureArea::Camera,
                                   engine::FeatureFailureReason::Unavailable});
  f.push(engine::ev::StateView{view(1)});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 1; }));
  EXPECT_EQ(f.steps, (Steps{"audio media 4", "audio sources"}));
  EXPECT_EQ(stop_flag->load(), 0) << "the worker took the stream";
  const auto errors = f.snap().errors;
  ASSERT_EQ(errors.size(), 1u);
  // The failure shows up on the error board under an id made from its area, and the call itself
  // goes on.
  EXPECT_EQ(errors[0].id, "feature:camera");

  // Without an audio worker a stream is refused so that its sender lets go.
  auto audio = f.locked([](CallState& s) { return std::exchange(s.audio, nullptr); });
  f.push(engine::ev::AudioSources{{}, stop_flag, std::nullopt});
  f.push(engine::ev::StateView{view(2)});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 2; }));
  // With the worker taken out of the state, nobody consumes the stream. The pump writes 2 into the
  // flag instead, where it was 0 with a worker present.
  EXPECT_EQ(stop_flag->load(), 2);
  // The worker goes back in so that the fixture's leave finds it and releases it as in a normal
  // call.
  f.locked([&](CallState& s) {
    s.audio = audio;
    return 0;
  });
}

TEST(CallPump, TheChatModulesStateBecomesTheChatSection) {
  Running f;
  // A fixed start time makes the times of the messages below predictable.
  const auto start_ms = f.locked([](CallState& s) {
    s.call_start_ms = 1'000'000;
    return s.call_start_ms;
  });
  session::ChatView chat;
  chat.rows.push_back(session::ChatRow{proto::Uuid{{1}}, 2'000'000, std::nullopt, "", "hallo"});
  chat.rows.push_back(
      session::ChatRow{proto::Uuid{{2}}, 5'000'000, std::string("bob"), "Bob", "hi"});
  chat.unread = 1;
  f.push(engine::ev::Chat{std::make_shared<engine::ChatEvent>(engine::ChatEvent::State{chat})});
  f.push(engine::ev::StateView{view(1)});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 1; }));
  const auto s = f.snap().chat;
  ASSERT_EQ(s.messages.size(), 2u);
  // A row without a sender is the user's own. The snapshot fills in the own id, so the view does
  // not need a special case for it.
  EXPECT_TRUE(s.messages[0].mine);
  EXPECT_EQ(s.messages[0].sender_id, "me");
  // Row times count from the start of the call in a finer unit: 2000000 / 1000000 = 2 ms, which
  // added to the start of 1000000 gives 1000002.
  EXPECT_EQ(s.messages[0].at, static_cast<std::int64_t>(start_ms) + 2);
  EXPECT_FALSE(s.messages[1].mine);
  EXPECT_EQ(s.messages[1].sender_name, "Bob");
  EXPECT_EQ(s.unread, 1u);
}

TEST(CallPump, TheTrackerKeeps1024FinishedRounds) {
  ConsentRoundTracker t;
  auto id = [](std::uint32_t n) {
    proto::Uuid u;
    // Copies the number into the first bytes, which gives every n a different id.
    std::memcpy(u.bytes.data(), &n, sizeof n);
    return u;
  };
  // One round more than the tracker keeps. Each is ended at once, so the number kept stops at 1024
  // and round 0, the oldest, drops out.
  for (std::uint32_t n = 0; n < 1025; ++n) EXPECT_EQ(t.advance(id(n), 2), 4);
  EXPECT_EQ(t.finished(), 1024u);
  // A kept round answers 0, so a late event cannot revive it. Round 0 is no longer known and is
  // treated like a new one, which is the price of the bound.
  EXPECT_EQ(t.advance(id(1), 5), 0) << "still kept: never current again";
  EXPECT_EQ(t.advance(id(0), 5), 2) << "the oldest was evicted";
}

TEST(CallPump, TheShareFrameRateIsClampedForTheShareAndTheRecorder) {
  Running f;
  // The rate is held between 1 and 30: 0 becomes 1 and 45 becomes 30. Each value goes to the share
  // first and to the recorder second, and both get the same number.
  f.push(engine::ev::Share{std::make_shared<ShareFrameRate>(0)});
  f.push(engine::ev::Share{std::make_shared<ShareFrameRate>(45)});
  f.push(engine::ev::StateView{view(1)});
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 1; }));
  EXPECT_EQ(f.steps, (Steps{"share cap 1", "frame rate 1", "share cap 30", "frame rate 30"}));
}

TEST(CallPump, AnEventOfAnOlderCallChangesNothing) {
  Running f;
  // Calls the pump directly with generation 0 while the running call has generation 1. It must
  // stop without applying the view, so that bob never appears in the roster.
  ASSERT_EQ(f.run(event_pump(engine::ev::StateView{view(5, {"bob"})}, f.calls, f.app, 0)),
            Pump::Stop);
  EXPECT_TRUE(f.snap().roster.empty());
}

// ---- the teardown ----

TEST(CallEnd, ATranscriptionThatNeverAnswersHoldsTheLeaveFiveSecondsAndBlocksNewCalls) {
  Running f;
  auto transcription = std::make_shared<FakeTranscription>();
  f.locked([&](CallState& s) {
    s.transcription = transcription;
    return 0;
  });
  // The session is already over, which leaves the transcription as the thing this leave has to
  // wait for.
  f.end_session();
  auto left = boost::asio::co_spawn(f.runtime.executor(), leave_call(f.app, f.calls),
                                    boost::asio::use_future);
  // The leave holds the Calls lock while it waits: watch the fake itself.
  for (int i = 0; i < 2000 && transcription->stops.load() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(transcription->stops.load(), 1);
  // A short wait in real time. The virtual clock has not moved, so the leave cannot have reached
  // its limit yet.
  EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout);
  // 4900 ms and then 100 ms make exactly 5000 ms, so the limit is tested from both sides.
  f.clock->advance(4900ms);
  EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout) << "not before 5 s";
  f.clock->advance(100ms);
  ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
  // Giving up is not silent: the flag stays set, the error board gets an entry, and the next join
  // is refused with the text below, since the old audio may still be running.
  EXPECT_TRUE(f.calls->audio_shutdown());
  const auto s = f.snap();
  ASSERT_FALSE(s.errors.empty());
  EXPECT_EQ(s.errors.back().id, "audio:shutdown");
  auto again = f.join();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.");
}

// The release's route states go to the diagnostics log, where the export keeps them.
TEST(CallEnd, AnUnsafeAudioReleaseRaisesTheShutdownFlag) {
  const AudioReport input_stuck{{{true, "mic"}}};
  // Each row holds the worker's report, whether the factory still owns audio, whether the flag
  // must be raised, and the logged states. Without a report, or with audio still owned and no
  // route named, both routes count as failed. If the report names the input, only the input does.
  for (const auto& [report, owned, unsafe, states] :
       std::vector<std::tuple<std::optional<AudioReport>, bool, bool, Steps>>{
           {AudioReport{}, false, false, {"input:inactive", "output:inactive"}},
           {std::nullopt, false, true, {"input:failed", "output:failed"}},
           {AudioReport{}, true, true, {"input:failed", "output:failed"}},
           {input_stuck, true, true, {"input:failed", "output:inactive"}}}) {
    Running f;
    f.audio->report = report;
    f.factory->audio_owned = owned;
    f.end_session();
    // Begins after the call is up, so it collects only the log lines of the leave.
    log::Capture capture;
    f.run(leave_call(f.app, f.calls));
    EXPECT_EQ(f.calls->audio_shutdown(), unsafe);
    Steps logged;
    for (const auto& e : capture.events_for(log::kDiagnosticsTarget))
      if (e.message == "audio route state" && e.value("area") == "audio")
        logged.push_back(e.value("event").value_or("") + ":" + e.value("state").value_or(""));
    EXPECT_EQ(logged, states);
  }
}

TEST(CallEnd, LeaveRacingTheSessionsOwnEndTearsDownOnce) {
  Running f;
  f.end_session();
  // The event is handled on the runtime while the leave begins from here, so either one may reach
  // the teardown first. The checks below have to hold for both orders.
  f.push(engine::ev::Ended{engine::CallEnd::fatal(engine::Failure::room_full())});
  f.run(leave_call(f.app, f.calls));
  ASSERT_TRUE(f.eventually([](CallState& s) { return !s.engine; }));
  // Gives a second teardown time to show itself. The number of joins would then be 2.
  std::this_thread::sleep_for(20ms);
  const auto joins = std::count(f.steps.begin(), f.steps.end(), "audio join");
  EXPECT_EQ(joins, 1);
  // Raised by the end and by the leave, or only by the leave when the end
  // came second and found its call gone.
  const auto g = f.locked([](CallState& s) { return s.generation; });
  EXPECT_GE(g, 2u);
  EXPECT_LE(g, 3u);
  EXPECT_EQ(f.snap().join.state, forms::JoinState::Idle);
}

// A leave without a call still moves the generation on and publishes the
// idle view (what was left in the join section goes).
TEST(CallEnd, ALeaveWithoutACallRaisesTheGenerationAndPublishesTheIdleView) {
  // No join here: the service exists but has never had a call, and the snapshot carries an error
  // left over from an earlier attempt.
  Life f;
  f.state->update([](state::AppSnapshot& s) {
    s.join.error = "Der Raum ist voll (höchstens fünf Teilnehmer).";
    s.join.error_code = "err.roomFull";
  });
  const auto before = f.locked([](CallState& s) { return s.generation; });
  // The number of published snapshots before the leave. It has to grow, because a leave that only
  // changed the internal state would leave the old error on the screen.
  const auto emitted = f.recorder->seen().size();
  f.run(leave_call(f.app, f.calls));
  EXPECT_EQ(f.locked([](CallState& s) { return s.generation; }), before + 1);
  EXPECT_GT(f.recorder->seen().size(), emitted);
  EXPECT_EQ(f.snap().join.state, forms::JoinState::Idle);
  EXPECT_EQ(f.snap().join.error, std::nullopt);
  EXPECT_EQ(f.snap().join.error_code, std::nullopt);
}

// In the call `me` shows the session's name; after it, the profile's again
// (empty without one), not the emptied name of the rebuilt snapshot.
TEST(CallEnd, TheOwnNameIsTheProfilesAgainAfterTheCall) {
  // Both ways out of a call must give the name back, so each is combined with and without a
  // profile name: four runs in all.
  const std::vector<std::pair<const char*, std::function<void(Running&)>>> ends = {
      {"left", [](Running& f) { f.run(leave_call(f.app, f.calls)); }},
      {"the session ended",
       [](Running& f) {
         f.push(engine::ev::Ended{engine::CallEnd::left()});
         ASSERT_TRUE(f.eventually([](CallState& s) { return !s.engine && s.generation == 2; }));
       }},
  };
  for (const auto& [how, end] : ends) {
    for (const std::optional<std::string>& profile :
         {std::optional<std::string>("Ada"), std::optional<std::string>()}) {
      SCOPED_TRACE(std::string(how) + ", profile name " + profile.value_or("(none)"));
      Running f;
      f.state->update([&](state::AppSnapshot& s) {
        auto settings = s.settings;
        settings.profile.display_name = profile;
        state::apply_settings(s, std::move(settings));
      });
      // Copied because view() returns a pointer to a constant view, and the name has to be
      // changed.
      auto in_call = std::make_shared<engine::SessionView>(*view(1));
      in_call->own_name = "Ada am Laptop";
      f.push(engine::ev::StateView{in_call});
      ASSERT_TRUE(f.eventually([](CallState& s) { return s.last_view == 1; }));
      EXPECT_EQ(f.snap().me.name, "Ada am Laptop");
      // Before either way out, since both of them wait for the session's task.
      f.end_session();
      end(f);
      const auto s = f.snap();
      EXPECT_EQ(s.join.state, forms::JoinState::Idle);
      // The name comes from the profile in the settings and falls back to an empty text. The own
      // id belongs to the session and is empty again.
      EXPECT_EQ(s.me.name, profile.value_or(""));
      EXPECT_EQ(s.me.id, "");
    }
  }
}

TEST(CallEnd, ASessionThatDoesNotEndIsAwaitedWithoutALimitAndLoggedAsItWaits) {
  log::Capture capture;
  Running f;
  while (f.commands_rx.try_pop()) {
  }
  // Runs as a future, because with the session still open this leave does not return until the
  // test ends it further down.
  auto left = boost::asio::co_spawn(f.runtime.executor(), leave_call(f.app, f.calls),
                                    boost::asio::use_future);
  // Turns each warning into the name of the wait and its seconds, so the list can be compared as a
  // whole.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events_for(kCallTarget))
      if (e.message == "the call's end still waits")
        out.push_back(e.value("wait").value_or("") + " " + e.value("seconds").value_or(""));
    return out;
  };
  // The waits before the session's (the share release) arm a warning alarm of
  // their own for a moment: only after the Leave is sent is the armed one the
  // session's, timed from the instant the clock has not yet moved from.
  bool leave_sent = false;
  for (int i = 0; i < 2000 && !leave_sent; ++i) {
    while (auto c = f.commands_rx.try_pop()) leave_sent |= engine::debug_text(*c) == "Leave";
    if (!leave_sent) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(leave_sent);
  for (int i = 0; i < 2000 && f.clock->armed() == 0; ++i) std::this_thread::sleep_for(2ms);
  // Exactly one alarm must be pending here. Advancing the clock earlier could fire the alarm of
  // another wait, and the times below would no longer fit.
  ASSERT_EQ(f.clock->armed(), 1u) << "the warning's alarm";
  f.clock->advance(4s);
  EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(warnings().empty()) << "quiet for the first 5 s";
  // 4 s and 2 s put the clock at 6 s, past the first warning at 5 s.
  f.clock->advance(2s);
  for (int i = 0; i < 2000 && warnings().empty(); ++i) std::this_thread::sleep_for(2ms);
  // The next warning's alarm is armed after the first one is logged.
  for (int i = 0; i < 2000 && f.clock->armed() == 0; ++i) std::this_thread::sleep_for(2ms);
  f.clock->advance(30s);
  for (int i = 0; i < 2000 && warnings().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  // The logged seconds are the planned times, not the clock's: it stands at 6 s for the first
  // warning and at 36 s for the second, while the log says 5 and 35.
  EXPECT_EQ(warnings(), (Steps{"session 5", "session 35"}));
  EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout) << "the wait has no limit";
  f.end_session();
  EXPECT_EQ(left.wait_for(10s), std::future_status::ready);
  std::size_t routes = 0;
  for (const auto& e : capture.events_for(log::kDiagnosticsTarget)) {
    if (e.message != "audio route state") continue;
    ++routes;
    EXPECT_EQ(e.value("state"), "inactive") << "a safe release logs both routes inactive";
  }
  // One line for the input and one for the output.
  EXPECT_EQ(routes, 2u);
}

// The confirmation box of a test: records each question, answers with
// `choice`, or, with `hold` set, keeps it open until `answer_held`.
class FakeConfirmer final : public surface::Confirmer {
 public:
  void ask(std::string, std::string message, std::vector<std::string> buttons,
           std::function<void(surface::ChoiceResult)> done) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(message);
      this->buttons = buttons;
      if (hold) {
        held.push_back(std::move(done));
        return;
      }
    }
    // Called after the mutex is released. The answer continues the code that asked, and if that
    // code came back to this object under the lock it would block on itself.
    done(choice);
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mu);
    return asked;
  }
  void answer_held(const surface::ChoiceResult& answer) {
    std::vector<std::function<void(surface::ChoiceResult)>> open;
    {
      // The held answers are moved out under the lock and called outside it, for the same reason
      // as in ask(). The swap also makes sure that none is answered twice.
      std::lock_guard lock(mu);
      open.swap(held);
    }
    for (auto& done : open) done(answer);
  }
  // An empty choice stands for a box closed without pressing a button.
  surface::ChoiceResult choice = std::optional<std::string>();
  std::vector<std::string> buttons;
  std::atomic<bool> hold{false};

 private:
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::function<void(surface::ChoiceResult)>> held;
};

struct Link : Life {
  // The services are registered here because these tests let the link start the join itself and do
  // not go through the fixture's join(), which would otherwise do it.
  Link() : Life(data_dir_env()) {
    app.managed().manage<surface::Confirmer>(confirmer);
    install();
  }
  void open(const std::string& url) { run(deeplink::confirm_join(app, url)); }
  std::shared_ptr<FakeConfirmer> confirmer = std::make_shared<FakeConfirmer>();
};

TEST(DeepLink, AskedFirstThenJoinsMuted) {
  Link f;
  // The answer is compared by the button's text, so it has to match one of the three labels
  // checked below.
  f.confirmer->choice = std::optional<std::string>("Beitreten");
  // The scheme is in capitals, and the link must work all the same.
  f.open("QEV://room/" + code().grouped());
  EXPECT_EQ(f.confirmer->questions(), (Steps{std::string(deeplink::kJoinQuestion)}));
  EXPECT_EQ(f.confirmer->buttons, (Steps{"Bleiben", "Beitreten", "Abbrechen"}));
  EXPECT_EQ(f.muted, (std::vector<bool>{true})) << "a link's call starts muted";
  EXPECT_EQ(f.snap().join.state, forms::JoinState::Joining);
}

TEST(DeepLink, ALaterLaunchWithARoomLinkAsksAndJoinsMuted) {
  Link f;
  f.confirmer->choice = std::optional<std::string>("Beitreten");
  deeplink::DeeplinkModule module;
  // Imitates the arguments of a second launch: program name, a flag, a web link that is no room
  // link, and a room link. Only the last one may lead to a question.
  module.on_launch(
      f.app,
      {"qev", "--background", "https://example.com/call#x", "qev://room/" + code().grouped()}, "/");
  // The launch hook only starts the work and returns, so the test has to wait until the call
  // exists.
  ASSERT_TRUE(f.eventually([](CallState& s) { return s.engine.has_value(); }));
  EXPECT_EQ(f.confirmer->questions().size(), 1u) << "only the room link asks";
  EXPECT_EQ(f.muted, (std::vector<bool>{true}));
  // In the isolated test environment no link is handled at all.
  Life locked({{"QEV_NO_REAL_DEVICES", "1"}, {"QEV_DATA_DIR", "/tmp/qev-call-life"}});
  auto never = std::make_shared<FakeConfirmer>();
  locked.app.managed().manage<surface::Confirmer>(never);
  // (The launch hook returns without starting a task there.)
  module.on_launch(locked.app, {"qev", "qev://room/" + code().grouped()}, "/");
  EXPECT_TRUE(never->questions().empty());
}

TEST(DeepLink, DeclinedClosedOrAlreadyThereJoinsNothing) {
  // The two buttons that do not join, and the box closed without a choice. All of them must end
  // without a session start.
  for (const auto& answer : {surface::ChoiceResult(std::optional<std::string>("Bleiben")),
                             surface::ChoiceResult(std::optional<std::string>("Abbrechen")),
                             surface::ChoiceResult(std::optional<std::string>())}) {
    Link f;
    f.confirmer->choice = answer;
    f.open("qev://room/" + code().grouped());
    EXPECT_EQ(f.confirmer->questions().size(), 1u);
    EXPECT_TRUE(f.muted.empty());
    EXPECT_EQ(f.snap().join.state, forms::JoinState::Idle);
  }
  Link f;
  // The snapshot alone says that the user is in this room; no real call is needed. The link below
  // uses the web form, so the comparison is by code and not by the text of the link.
  f.state->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::InCall;
    s.join.code = code().grouped();
  });
  f.open("https://qev.app/call#" + code().grouped());
  EXPECT_TRUE(f.confirmer->questions().empty()) << "already in the linked room";
}

TEST(DeepLink, ABrokenCodeShowsItsJoinErrorWithoutAQuestion) {
  Link f;
  std::string broken = code().grouped();
  // Swaps the last character for another one: an A becomes B, and anything else becomes A. The
  // code keeps its length and form, but its check no longer fits.
  broken.back() = broken.back() == 'A' ? 'B' : 'A';
  f.open("qev://room/" + broken);
  EXPECT_TRUE(f.confirmer->questions().empty());
  EXPECT_EQ(f.snap().join.error_code, "err.join.badCheck");
  EXPECT_TRUE(f.snap().join.error.has_value());
  EXPECT_TRUE(f.muted.empty());
}

// A question waits for its answer without a thread, so calls start and end
// while links ask; of many links only the first asks, those for other rooms are
// refused with a word to the user, and the same room again is let be.
TEST(DeepLink, OneQuestionAtATimeAndNoneHoldsTheCallStart) {
  // Two links are the smallest case with a refusal. Ten would show whether waiting questions use
  // up the runtime's threads, which two might not.
  for (std::size_t links : {2u, 10u}) {
    log::Capture capture;
    // Counts refusals in the log, because the snapshot only keeps the latest error and cannot tell
    // one refusal from nine.
    auto refused = [&] {
      std::size_t n = 0;
      for (const auto& e : capture.events_for(deeplink::kTarget))
        n += e.value("error") == std::string(deeplink::kQuestionOpen);
      return n;
    };
    Link f;
    f.confirmer->hold = true;
    const std::string first = "qev://room/" + code().grouped();
    auto asked = boost::asio::co_spawn(f.runtime.executor(), deeplink::confirm_join(f.app, first),
                                       boost::asio::use_future);
    // The first question must be open before the other links arrive, or one of them could take its
    // place.
    for (int i = 0; i < 2000 && f.confirmer->questions().empty(); ++i)
      std::this_thread::sleep_for(2ms);
    // Starts at 1 because the first link is already asking. Each of the others gets a new code and
    // so names another room.
    for (std::size_t i = 1; i < links; ++i)
      deeplink::handle_url(f.app, "qev://room/" + core::InviteCode::generate().value().grouped());
    for (int i = 0; i < 2000 && refused() < links - 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(refused(), links - 1) << links;
    EXPECT_EQ(f.snap().join.error, std::string(deeplink::kQuestionOpen)) << links;

    auto again = boost::asio::co_spawn(f.runtime.executor(), deeplink::confirm_join(f.app, first),
                                       boost::asio::use_future);
    // join() blocks its caller, so it runs on a thread of its own and the test can give up after
    // 20 s.
    auto started = std::async(std::launch::async, [&f] { return f.join(); });
    if (again.wait_for(20s) != std::future_status::ready ||
        started.wait_for(20s) != std::future_status::ready) {
      // On failure the open question is answered before returning. The waiting work can then end,
      // and the future of std::async, which waits for its thread when destroyed, does not hang the
      // test.
      f.confirmer->hold = false;
      f.confirmer->answer_held(std::optional<std::string>("Bleiben"));
      ADD_FAILURE() << links << " links: no call started while the question was open";
      return;
    }
    EXPECT_TRUE(started.get());
    EXPECT_EQ(f.confirmer->questions().size(), 1u) << links << ": the same room asks once";

    // Nor its end: the leave tears the call down while the question is open.
    f.end_session();
    // While the question is still open the call is left. The engine must be gone and the view idle
    // before anybody answers.
    auto left = boost::asio::co_spawn(f.runtime.executor(), leave_call(f.app, f.calls),
                                      boost::asio::use_future);
    if (left.wait_for(20s) != std::future_status::ready) {
      f.confirmer->hold = false;
      f.confirmer->answer_held(std::optional<std::string>("Bleiben"));
      ADD_FAILURE() << links << " links: the call did not end while the question was open";
      return;
    }
    EXPECT_TRUE(f.locked([](CallState& s) { return !s.engine.has_value(); })) << links;
    EXPECT_EQ(f.snap().join.state, forms::JoinState::Idle) << links;

    // Answered, the question is gone: the next link asks again.
    f.confirmer->hold = false;
    // With `hold` already off, this answers the first question, and the next link's question is
    // answered at once with the default choice, so the blocking run below can return.
    f.confirmer->answer_held(std::optional<std::string>("Bleiben"));
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
    f.run(deeplink::confirm_join(f.app,
                                 "qev://room/" + core::InviteCode::generate().value().grouped()));
    EXPECT_EQ(f.confirmer->questions().size(), 2u) << links;
  }
}

TEST(DeepLink, ThePayloadOfNewLinksIsAnArrayOfTextsOrNothing) {
  struct Case {
    std::string_view name;
    std::string payload;
    // Nothing means that the whole payload is refused, while an empty list is a valid payload
    // without links.
    std::optional<Steps> want;
  };
  // One bad element drops the good ones beside it too, so a payload is taken whole or not at all.
  // The last row is longer than the limit by its brackets and quotes alone.
  const Case cases[] = {
      {"array then whitespace", "[\"qev://room/a\", \"https://x\"] \n",
       Steps{"qev://room/a", "https://x"}},
      {"empty array", "[]", Steps{}},
      {"trailing text drops all", "[\"qev://room/a\"] x", std::nullopt},
      {"not an array", "{\"url\":\"qev://room/a\"}", std::nullopt},
      {"an element not text", "[\"qev://room/a\", 1]", std::nullopt},
      {"an element not a URL", "[\"qev://room/a\", \"not a url\"]", std::nullopt},
      {"a web link without a host", "[\"https://\"]", std::nullopt},
      {"schemes in lower case", "[\"QEV://room/a\"]", Steps{"qev://room/a"}},
      {"over the limit", "[\"" + std::string(deeplink::kPayloadLimit, 'a') + "\"]", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deeplink::parse_new_url_payload(c.payload), c.want) << c.name;
}

// Recordings in capture as the recordings library counts them.
class Captures final : public RecordingCaptures {
 public:
  std::size_t in_capture() const override { return count.load(); }
  void watch_captures(std::weak_ptr<async::WakerBell> bell) override {
    std::lock_guard lock(mu);
    // Only weak pointers are kept, so a wait that has already ended is skipped in set() and not
    // kept alive here.
    watchers.push_back(std::move(bell));
  }
  void set(std::size_t n) {
    // The number is stored before the bells ring, so a waiter that wakes up reads the new count
    // and not the old one.
    count = n;
    std::lock_guard lock(mu);
    for (auto& w : watchers)
      if (auto bell = w.lock()) bell->notify();
  }
  std::atomic<std::size_t> count{0};
  std::mutex mu;
  std::vector<std::weak_ptr<async::WakerBell>> watchers;
};

// The quit ends the running call's meeting recording under the Calls lock,
// then waits until no recording is in capture; its limit runs on the call
// service's clock, also while the lock is busy.
TEST(CallLife, TheQuitEndsTheRecordingAndWaitsWithinItsLimitUntilNoneIsInCapture) {
  test::Fixture f;
  auto clock = std::make_shared<engine::VirtualClock>();
  // The limit of the stop runs on the service's clock, so this must be in place before the first
  // finalize.
  f.calls->deps().clock = clock;
  auto captures = std::make_shared<Captures>();
  f.app.managed().manage<RecordingCaptures>(captures);
  auto quit = f.app.managed().get<surface::Calls>();
  ASSERT_TRUE(quit);
  const auto finalize = [&] {
    // Shared because the callback may run after this helper has returned, and because a
    // std::function needs captures that can be copied.
    auto done = std::make_shared<std::promise<bool>>();
    quit->finalize_recording(std::chrono::milliseconds(3000),
                             [done](bool ok) { done->set_value(ok); });
    return done->get_future();
  };
  // The stop waits once its deadline is armed on the clock.
  const auto armed = [&] {
    // Waits in real time for the alarm. If the clock were advanced before the deadline is set, the
    // limit would be counted from the later time and would not run out as planned.
    for (int i = 0; i < 5000 && clock->armed() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock->armed() > 0;
  };
  EXPECT_TRUE(finalize().get()) << "no call and nothing in capture";

  Steps steps;
  auto recorders = std::make_shared<FakeRecorders>(steps);
  {
    // The recorder belongs to the call state, which is changed under the Calls lock here as in the
    // service.
    auto guard = f.calls->lock_blocking();
    f.calls->state().recorders = recorders;
  }
  captures->set(2);  // the one it ends and one of an earlier call
  auto waiting = finalize();
  ASSERT_TRUE(armed());
  // One capture is left, from an earlier call. The quit must wait for that one too and not only
  // for the recording it ended itself.
  captures->set(1);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  captures->set(0);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(steps, (Steps{"recording finish"}));

  // A capture that never ends: the stop gives up at the limit.
  captures->set(1);
  auto stuck = finalize();
  ASSERT_TRUE(armed());
  // 2999 ms is one short of the limit of 3000, so the answer must still be open. The last
  // millisecond brings the false.
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(stuck.get());

  // A Calls lock that stays busy: nothing is ended, the limit still holds.
  captures->set(0);
  steps.clear();
  {
    // This thread holds the lock for the whole block, so the stop can never reach the recorder. It
    // must still answer once 3000 ms have passed instead of waiting for the lock.
    auto busy = f.calls->lock_blocking();
    auto blocked = finalize();
    ASSERT_TRUE(armed());
    clock->advance(std::chrono::milliseconds(3000));
    EXPECT_FALSE(blocked.get());
  }
  // Checked after the lock is free again: a stop that gave up must not finish a recording
  // afterwards.
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace qev::app::calls
