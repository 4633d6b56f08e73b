// The suite module: what a sequence of snapshots publishes, and the module on
// a real container that a second process (the store's helper tool) queues
// requests into.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "helper_process.hpp"
#include "qev/app/suite/host.hpp"
#include "qev/app/suite/module.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/log/capture.hpp"
#include "suite_fixture.hpp"
#include "tavro/graph/action_worker.hpp"
#include "tavro/graph/app_registry.hpp"

namespace qev::app::suite {
namespace {

namespace tg = tavro::graph;
using test::kAda;
using test::kAt;
using test::kBen;
using test::sqlite;
using namespace std::chrono_literals;

// One step of a scripted session: what changes in the snapshot, and what the
// step publishes.
struct Step {
  std::string label;
  std::function<void(state::AppSnapshot&)> change;
  // With false the content changes while the revision stays the same, and such a step must publish
  // nothing.
  bool bump = true;
  // An empty optional means that the step must publish no list at all, which is a different
  // expectation from an empty list.
  std::optional<ContactList> contacts = {};
  // An empty map and an empty optional differ here. The last step expects an empty map to go out
  // because Ada's status is gone, while a step without this field expects no status publication.
  std::optional<std::map<std::string, std::pair<std::string, std::string>>>
      statuses;                                       // id -> status, observedAt
  std::optional<std::vector<std::string>> call = {};  // participants of a finished call
};

// An item without a status is expected in the published list but not among the statuses, as Ben is
// in the script.
forms::ContactItem item(std::string_view id, std::string name,
                        std::optional<forms::ContactStatus> status = std::nullopt) {
  forms::ContactItem i;
  i.id = std::string(id);
  i.name = std::move(name);
  i.status = status;
  return i;
}

forms::ParticipantSnapshot person(std::string name) {
  forms::ParticipantSnapshot p;
  p.name = std::move(name);
  return p;
}

using Statuses = std::map<std::string, std::pair<std::string, std::string>>;

// The steps build on one another: each change edits the snapshot that the step before it left, so
// order and position count. ScriptedSnapshots moves its clock one second per step, so an inserted
// step shifts the expected times: the second step expects 09:30:02, the fifth 09:30:05, and the
// call runs from the ninth to the twelfth. The container test replays the same list and checks the
// end result.
std::vector<Step> script() {
  using forms::ContactStatus;
  using forms::JoinState;
  const std::string ada(kAda), ben(kBen);
  return {
      {.label = "contacts not loaded: nothing",
       .change =
           [](state::AppSnapshot& s) {
             // The contact already has a name and a status, yet neither may go out before the
             // loaded flag is set. The next step sets just that flag and expects both.
             s.contacts.items = {item(kAda, "Ada", ContactStatus::Available)};
           }},
      {.label = "loaded: list and status",
       .change = [](state::AppSnapshot& s) { s.contacts.loaded = true; },
       .contacts = ContactList{{ada, "Ada"}},
       .statuses = Statuses{{ada, {"available", "2025-03-04T09:30:02Z"}}}},
      {.label = "same revision, other content: nothing",
       .change = [](state::AppSnapshot& s) { s.contacts.items[0].name = "Changed"; },
       .bump = false},
      {.label = "renamed: list only",
       .change = [](state::AppSnapshot& s) { s.contacts.items[0].name = "Ada L"; },
       .contacts = ContactList{{ada, "Ada L"}}},
      {.label = "busy: a new observedAt",
       .change =
           [](state::AppSnapshot& s) {
             // Ada's status changes and Ben arrives without one, so the list holds two names while
             // the statuses hold Ada alone, with the time of this fifth step.
             s.contacts.items[0].status = ContactStatus::Busy;
             s.contacts.items.push_back(item(kBen, "Ben"));
           },
       .contacts = ContactList{{ada, "Ada L"}, {ben, "Ben"}},
       .statuses = Statuses{{ada, {"busy", "2025-03-04T09:30:05Z"}}}},
      {.label = "unchanged status keeps its time; unknown status skipped",
       .change = [](state::AppSnapshot& s) { s.contacts.items[0].status = ContactStatus::Busy; }},
      {.label = "joining without a call: nothing",
       .change = [](state::AppSnapshot& s) { s.join.state = JoinState::Joining; }},
      {.label = "back to idle without a call: nothing",
       .change = [](state::AppSnapshot& s) { s.join.state = JoinState::Idle; }},
      {.label = "in a call",
       .change = [](state::AppSnapshot& s) { s.join.state = JoinState::InCall; }},
      {.label = "roster names, blank and repeated ones once",
       .change =
           [](state::AppSnapshot& s) {
             // Surrounding blanks are trimmed and a name made of blanks is dropped, so this roster
             // adds Cleo and Dan to the call.
             s.roster = {person(" Cleo "), person("  "), person("Dan")};
           }},
      {.label = "roster changes",
       .change =
           [](state::AppSnapshot& s) {
             // Cleo and Dan come again in another order and Eve joins. The finished call holds the
             // union of the rosters, with a repeated name counted once.
             s.roster = {person("Dan"), person("Cleo"), person("Eve")};
           }},
      {.label = "Ada removed, call ended",
       .change =
           [](state::AppSnapshot& s) {
             // The roster is emptied in the same step that ends the call, so the participants
             // cannot be read from this snapshot; they have to be gathered while the call runs.
             s.join.state = JoinState::Idle;
             s.roster.clear();
             s.contacts.items.erase(s.contacts.items.begin());
           },
       .contacts = ContactList{{ben, "Ben"}},
       .statuses = Statuses{},
       .call = std::vector<std::string>{"Cleo", "Dan", "Eve"}},
  };
}

TEST(SuiteModule, ItsStateIsRegisteredOnce) {
  surface::Runtime runtime(1);
  surface::testing::MapEnv env;
  surface::App app(runtime, env);
  register_suite_state(app);
  auto first = app.managed().get<Suite>();
  ASSERT_TRUE(first);
  // Registration alone opens nothing: the container, the registration and the worker are still
  // empty before setup.
  EXPECT_FALSE(first->container);
  EXPECT_FALSE(first->registration);
  EXPECT_FALSE(first->worker);
  EXPECT_EQ(first->published.revision, 0u);
  try {
    register_suite_state(app);
    ADD_FAILURE() << "a second value was taken";
  } catch (const std::logic_error& e) {
    // The message spells the type in this fixed form, which is not its C++ name
    // qev::app::suite::Suite, so renaming the C++ namespace does not change the expected text.
    EXPECT_NE(std::string(e.what()).find("qev_app::surface::suite::Suite"), std::string::npos);
  }
  // The refused registration leaves the first value in place; this compares pointers, not
  // contents.
  EXPECT_EQ(app.managed().get<Suite>(), first);
}

TEST(SuitePublishedState, ScriptedSnapshots) {
  PublishedState published;
  auto snapshot = state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{});
  // The first step is seen at revision 2 and the second at 3. The third does not bump, so it
  // repeats revision 3 with other content.
  snapshot.revision = 1;
  int second = 0;
  for (const Step& step : script()) {
    SCOPED_TRACE(step.label);
    step.change(snapshot);
    if (step.bump) ++snapshot.revision;
    // The clock also moves for steps that publish nothing, which ties an expected time to the
    // step's position in the script.
    const Publication p = published.advance(snapshot, kAt + std::chrono::seconds(++second));
    EXPECT_EQ(p.contacts, step.contacts);
    if (step.statuses) {
      ASSERT_TRUE(p.statuses);
      std::map<std::string, std::pair<std::string, std::string>> got;
      for (const auto& [id, e] : *p.statuses)
        got[id] = {std::string(tg::text(e.status)), e.observed_at};
      EXPECT_EQ(got, *step.statuses);
    } else {
      EXPECT_FALSE(p.statuses);
    }
    if (step.call) {
      ASSERT_TRUE(p.finished_call);
      EXPECT_EQ(p.finished_call->participants, *step.call);
      // The call starts with the first InCall snapshot, in step nine, not with the Joining of step
      // seven, and it ends with the return to Idle in step twelve.
      EXPECT_EQ(p.finished_call->started_at, kAt + 9s);
      EXPECT_EQ(p.finished_call->ended_at, kAt + 12s);
      // The id is generated, so its form is checked instead of its value: a UUID has 36
      // characters, and the version digit, here 4, follows the second hyphen at index 14.
      EXPECT_EQ(p.finished_call->id.size(), 36u);
      EXPECT_EQ(p.finished_call->id[14], '4');
    } else {
      EXPECT_FALSE(p.finished_call);
    }
  }
}

// A tavro-graph-helper child (a sibling application); waits for it to end.
int run_helper(std::vector<std::string> args) {
  tg::test::HelperProcess helper(std::move(args));
  // A child that did not start gives -1, so a caller that expects 0 fails in that case too.
  return helper.started() ? helper.wait() : -1;
}

// The application handle with the suite module, a panel that records its
// showing, and the container in TAVRO_CONTAINER_DIR.
struct ModuleFixture {
  explicit ModuleFixture(std::map<std::string, std::string> env_values = {})
      : env(std::move(env_values)), app(runtime, env) {
    ::setenv("TAVRO_CONTAINER_DIR", dir.path().c_str(), 1);
    auto first = state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{});
    state = std::make_shared<state::AppState>(std::move(first));
    app.managed().manage(state);
    auto panel = std::make_shared<surface::PanelControl>();
    // The callback captures this and can run on a thread other than the test's, which is why the
    // counter is atomic and the tests poll it.
    panel->show = [this]() -> surface::VoidResult {
      ++shown;
      return tavro::support::Ok{};
    };
    app.managed().manage(panel);
    SuiteOptions options;
    options.version = "0.19.2";
    module = std::make_shared<SuiteModule>(std::move(options));
    // Setup is left to the tests, so that they can first block the store, take the writer lock,
    // start a log capture or put another module in place.
    module->register_state(app);
  }
  // The variable belongs to the whole process. It is cleared here, before the members and with
  // them the temporary directory are destroyed, so a later test does not inherit a stale path.
  ~ModuleFixture() { ::unsetenv("TAVRO_CONTAINER_DIR"); }

  std::shared_ptr<Suite> suite() { return app.managed().get<Suite>(); }
  void await_first_round() {
    auto s = suite();
    std::shared_future<void> round;
    {
      // The future is copied under the mutex and waited on after the lock is released, so the wait
      // does not keep other threads from the suite state.
      std::lock_guard lock(s->mutex);
      round = s->first_round;
    }
    // Waiting on a shared future without a state is undefined, so a suite that has no round yet
    // returns at once.
    if (round.valid()) round.wait();
  }
  // Polls the queue row until its state is no longer pending or running.
  std::string settled_row(const std::string& id, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The row is read before the deadline is checked, so even a limit of zero gives one reading.
      // Columns are joined by a bar, which makes a success "done|result|" and a failure
      // "failed||text".
      const std::string row =
          sqlite(tg::core_db_path(dir.container()),
                 "SELECT state, resultJSON, errorText FROM action_queue WHERE id = '" + id + "'");
      // At the deadline the last row is returned as it stands, so the caller's comparison fails
      // and shows the state in which the request got stuck.
      if ((row.rfind("done|", 0) == 0 || row.rfind("failed|", 0) == 0) ||
          std::chrono::steady_clock::now() > deadline)
        return row;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The order of these members matters: the application refers to the runtime and the environment,
  // so both are built before it and destroyed after it, and the directory outlives them all.
  test::TempContainer dir;
  surface::Runtime runtime{2};
  surface::testing::MapEnv env;
  surface::App app;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<SuiteModule> module;
  std::atomic<int> shown{0};
};

TEST(SuiteModule, AnnouncesQevAndRunsWhatASiblingQueues) {
  ModuleFixture f;
  ASSERT_TRUE(f.module->setup(f.app));
  f.await_first_round();
  const tg::AppRegistry registry(f.dir.container());
  const auto registration = registry.read(tg::SuiteApp::Qev);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->version, "0.19.2");
  EXPECT_TRUE(registry.is_running(tg::SuiteApp::Qev));
  // This is the complete set of announced actions. A new action changes this list and also the
  // count of 5 in the writer lock test.
  EXPECT_EQ(
      sqlite(tg::core_db_path(f.dir.container()),
             "SELECT actionId, app FROM action_registry ORDER BY actionId"),
      "qev.joinPersonalRoom|qev\nqev.knockContact|qev\nqev.open|qev\nqev.openContactChat|qev\n"
      "qev.refreshContactStatus|qev\n");
  const auto file =
      nlohmann::json::parse(std::ifstream(tg::contacts_export_path(f.dir.container())));
  EXPECT_TRUE(file["contacts"].empty());

  // The first field is the id that settled_row looks up; the second is the age, 0 for a new
  // request and 121 for the expired one below.
  ASSERT_EQ(run_helper({"enqueue", f.dir.path().string(), "qev.open", "fresh:0:text"}), 0);
  // Served on the helper's post: the worker's own round comes only every 60 s.
  EXPECT_EQ(f.settled_row("fresh", 5s), "done|{\"dialog\":\"Qev ist geöffnet.\"}|\n");
  // The row can be settled before the panel callback has run, so the counter gets up to one second
  // to move.
  for (int i = 0; i < 100 && f.shown == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.shown, 1);

  // A request older than the expiry age is failed, never run.
  ASSERT_EQ(run_helper({"enqueue", f.dir.path().string(), "qev.open", "old:121:text"}), 0);
  EXPECT_EQ(f.settled_row("old", 5s), "failed||" + std::string(tg::kExpiredRequestText) + "\n");
  // The fourth field carries the parameters. The request is fresh, so it fails on the contact id
  // and not on its age.
  ASSERT_EQ(run_helper({"enqueue", f.dir.path().string(), "qev.knockContact",
                        "bad:0:text:{\"contactId\":\"nope\"}"}),
            0);
  EXPECT_EQ(f.settled_row("bad", 5s), "failed||Die Kontaktkennung ist ungültig.\n");
  // Neither the expired request nor the invalid one has shown the card again.
  EXPECT_EQ(f.shown, 1);
}

TEST(SuiteModule, AHeldWriterLockDelaysTheActionsButNotTheSetup) {
  ModuleFixture f;
  tg::test::HelperProcess holder({"hold-lock", (f.dir.path() / "core.oslock").string()});
  // Setup must not begin before the child reports that it has the lock, or the module could
  // register first and the test would prove nothing.
  ASSERT_EQ(holder.read_line(), "held");
  SuiteOptions options;
  options.version = "0.19.2";
  options.registration_wait = 50ms;
  // The new module uses the Suite that the fixture's first module registered. It must not register
  // its own, since a second registration throws.
  f.module = std::make_shared<SuiteModule>(std::move(options));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.module->setup(f.app));
  // The bound is generous compared with the 50 ms wait; it shows that setup returns while the lock
  // is still held.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(tg::AppRegistry(f.dir.container()).is_running(tg::SuiteApp::Qev));
  // Several attempts pass while the sibling holds on.
  std::this_thread::sleep_for(300ms);
  {
    auto s = f.suite();
    std::lock_guard lock(s->mutex);
    // A zero wait just asks for the state: the first round is still unfinished, although the
    // container is already open.
    EXPECT_EQ(s->first_round.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(s->container);
  }
  // This line tells the child to let go of the lock and end, after which the pending first round
  // can complete.
  holder.send_line();
  EXPECT_EQ(holder.wait(), 0);
  f.await_first_round();
  EXPECT_EQ(sqlite(tg::core_db_path(f.dir.container()), "SELECT count(*) FROM action_registry"),
            "5\n");
  ASSERT_EQ(run_helper({"enqueue", f.dir.path().string(), "qev.open", "after:0:text"}), 0);
  EXPECT_EQ(f.settled_row("after", 5s), "done|{\"dialog\":\"Qev ist geöffnet.\"}|\n");
}

TEST(SuiteModule, SnapshotsArePublishedIntoTheContainer) {
  ModuleFixture f;
  ASSERT_TRUE(f.module->setup(f.app));
  f.await_first_round();
  auto snapshot = f.state->snapshot();
  for (const Step& step : script()) {
    step.change(snapshot);
    if (step.bump) ++snapshot.revision;
    // The edited local snapshot is handed to sync directly, so the application state itself stays
    // as it was.
    f.module->sync(f.app, snapshot);
  }
  std::shared_ptr<SerialPublisher> publisher;
  {
    auto s = f.suite();
    std::lock_guard lock(s->mutex);
    publisher = s->publisher;
  }
  ASSERT_TRUE(publisher);
  // Publishing goes on after sync returns, so the stores may be read only once the publisher has
  // worked off its queue. The pointer was copied out so that this wait does not hold the suite's
  // mutex.
  publisher->wait_idle();
  const auto store = tg::projection_db_path(f.dir.container(), tg::SuiteApp::Qev);
  // The store shows the end of the script: Ada was published earlier but has been removed, and Ben
  // is left.
  EXPECT_EQ(sqlite(store, "SELECT urn, title FROM nodes WHERE type = 'contact'"),
            "tavro:qev/contact/" + std::string(kBen) + "|Ben\n");
  EXPECT_EQ(sqlite(store,
                   "SELECT title, json_extract(propsJSON, '$.participants') FROM nodes "
                   "WHERE type = 'call'"),
            "Cleo, Dan, Eve|[\"Cleo\",\"Dan\",\"Eve\"]\n");
  const auto file =
      nlohmann::json::parse(std::ifstream(tg::contacts_export_path(f.dir.container())));
  // The export holds statuses, so it is an empty object even though Ben is still a contact: he has
  // none, and Ada's went with her.
  EXPECT_EQ(file["contacts"], nlohmann::json::object());
}

TEST(SuiteModule, TheTestEnvironmentStaysOutOfTheSuite) {
  ModuleFixture f({{"QEV_NO_REAL_DEVICES", "1"}});
  log::Capture logs;
  ASSERT_TRUE(f.module->setup(f.app));
  EXPECT_TRUE(logs.events_for(kSuiteLogTarget).empty());
  auto snapshot = f.state->snapshot();
  // This snapshot has a raised revision, loaded contacts and a known status, so outside the test
  // environment it would be published. The empty directory below therefore shows that sync held
  // back.
  snapshot.revision = 5;
  snapshot.contacts.loaded = true;
  snapshot.contacts.items = {item(kAda, "Ada", forms::ContactStatus::Busy)};
  f.module->sync(f.app, snapshot);
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
  // The temporary pointer ends with this statement, but the application still holds the Suite, so
  // the locked mutex stays alive.
  std::lock_guard lock(f.suite()->mutex);
  EXPECT_FALSE(f.suite()->container);
}

TEST(SuiteModule, AnUnusableCoreStoreReleasesThePresence) {
  ModuleFixture f;
  // A directory with an entry in it takes the place of the database file, so the store cannot be
  // opened there.
  std::filesystem::create_directories(tg::core_db_path(f.dir.container()) / "in-the-way");
  log::Capture logs;
  ASSERT_TRUE(f.module->setup(f.app));
  // A failed first round completes its future as well, so this wait returns and the warning can be
  // read afterwards.
  f.await_first_round();
  const auto events = logs.events_for(kSuiteLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  // Searching backwards from position 0 tests for a prefix; the reason that follows it is left
  // open.
  EXPECT_EQ(events[0].message.rfind("suite: Qev stays out of the suite: ", 0), 0u)
      << events[0].message;
  EXPECT_FALSE(tg::AppRegistry(f.dir.container()).is_running(tg::SuiteApp::Qev));
  std::lock_guard lock(f.suite()->mutex);
  EXPECT_FALSE(f.suite()->container);
}

}  // namespace
}  // namespace qev::app::suite
