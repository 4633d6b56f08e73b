// The contacts service, the identity and the contact commands on a real
// application handle and state, a memory secret store, and peeks that the
// test answers one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_shell.hpp"
#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/contacts/commands.hpp"
#include "qev/app/contacts/identity.hpp"
#include "qev/app/contacts/input.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/engine/door_listener.hpp"
#include "qev/signal_server/server.hpp"

namespace qev::app::contacts {
namespace {

using forms::ContactStatus;
using namespace std::chrono_literals;

// Peeks that wait until the test releases them, in the order they started.
class HeldPeeks {
 public:
  HeldPeeks() {
    auto [tx, rx] = async::make_watch<std::size_t>(0);
    released_tx_ = std::move(tx);
    released_rx_ = std::move(rx);
  }
  PeekRoom peek() {
    return
        [this](std::string,
               crypto::SecretString code) -> boost::asio::awaitable<std::optional<ContactStatus>> {
          std::size_t ticket = 0;
          std::optional<ContactStatus> answer;
          {
            std::lock_guard lock(mu_);
            ticket = started_++;
            max_running_ = std::max(max_running_, ++running_);
            if (auto it = statuses_.find(std::string(code.view())); it != statuses_.end())
              answer = it->second;
          }
          co_await released_rx_.wait_for([ticket](std::size_t n) { return n > ticket; });
          {
            std::lock_guard lock(mu_);
            --running_;
          }
          co_return answer;
        };
  }
  void set_status(const core::InviteCode& code, std::optional<ContactStatus> s) {
    std::lock_guard lock(mu_);
    statuses_[code.str()] = s;
  }
  void release(std::size_t n) { released_tx_.send(released_rx_.get() + n); }
  std::size_t started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::size_t max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::size_t started_ = 0, running_ = 0, max_running_ = 0;
  std::map<std::string, std::optional<ContactStatus>> statuses_;
  async::WatchSender<std::size_t> released_tx_;
  async::WatchReceiver<std::size_t> released_rx_;
};

// The engine bridge's sync hook: the service sees every emitted snapshot.
class Observer final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "observer"; }
  void sync(surface::App& app, const state::AppSnapshot& s) override {
    if (auto service = Contacts::get(app)) service->observe_snapshot(s);
  }
};

struct Fixture {
  explicit Fixture(std::map<std::string, std::string> env_values = {},
                   std::function<PeekRoom(Fixture&)> make_peek = {})
      : env(std::move(env_values)), app(runtime, env) {
    state = std::make_shared<state::AppState>(
        state::AppSnapshot::make(core::Settings{}, "0.0.0", state::ShellInfo{}));
    app.managed().manage(state);
    auto registry = std::make_shared<surface::ModuleRegistry>();
    registry->modules.push_back(std::make_shared<Observer>());
    app.managed().manage(registry);
    app.managed().manage(secrets);
    service = Contacts::register_service(app, make_peek ? make_peek(*this) : peeks.peek());
  }
  // The refresh loop runs on the runtime: it ends before the app it reads goes.
  ~Fixture() {
    peeks.release(1000);
    run(service->halt_refresh());
  }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(runtime.executor(), std::move(body), boost::asio::use_future)
        .get();
  }
  forms::ContactsSnapshot section() { return state->snapshot().contacts; }
  void emit(const std::function<void(state::AppSnapshot&)>& change) {
    app.events().emit_snapshot(state->update(change));
  }
  // Polls for something other threads do; fails after five seconds.
  template <class Pred>
  void until(Pred pred, const char* what) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << what;
      std::this_thread::sleep_for(2ms);
    }
  }
  std::vector<core::InviteCode> store(std::size_t n) {
    std::vector<core::InviteCode> codes;
    for (std::size_t i = 0; i < n; ++i) {
      codes.push_back(core::InviteCode::generate().value());
      EXPECT_TRUE(
          ContactsRecord(*secrets).add("C" + std::to_string(i), codes.back(), std::nullopt));
    }
    return codes;
  }
  // Stores `n` busy contacts and starts a refresh whose peeks are all held.
  void refresh_busy(std::size_t n, const char* what) {
    for (const auto& code : store(n)) peeks.set_status(code, ContactStatus::Busy);
    emit([](state::AppSnapshot&) {});
    service->start_refresh();
    until([&] { return peeks.started() == n; }, what);
  }

  HeldPeeks peeks;  // outlives the runtime's tasks
  surface::Runtime runtime{2};
  surface::testing::MapEnv env;
  surface::App app;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<secret_store::Secrets> secrets =
      std::make_shared<secret_store::Secrets>(secret_store::make_memory_backend());
  std::shared_ptr<Contacts> service;
};

TEST(ContactsRefresh, ShowsLoadingThenEachStatusWithAtMostFourPeeksAtOnce) {
  Fixture f;
  const auto codes = f.store(10);
  f.emit([](state::AppSnapshot&) {});  // the service's first view
  const std::optional<ContactStatus> want[] = {ContactStatus::Available,
                                               ContactStatus::Dnd,
                                               ContactStatus::Busy,
                                               std::nullopt,
                                               ContactStatus::Away,
                                               ContactStatus::Available,
                                               std::nullopt,
                                               ContactStatus::Busy,
                                               ContactStatus::Available,
                                               std::nullopt};
  for (std::size_t i = 0; i < codes.size(); ++i) f.peeks.set_status(codes[i], want[i]);
  ASSERT_TRUE(load_contacts(f.app));
  f.until([&] { return f.peeks.started() == 4; }, "four peeks");
  auto s = f.section();
  EXPECT_TRUE(s.loading);
  EXPECT_TRUE(s.loaded);
  ASSERT_EQ(s.items.size(), 10u);
  for (const auto& item : s.items) EXPECT_EQ(item.status, std::nullopt);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.peeks.started(), 4u);  // the fifth waits for a free place
  f.peeks.release(1);
  f.until([&] { return f.peeks.started() == 5; }, "the fifth peek");
  f.peeks.release(9);
  f.until([&] { return !f.section().loading; }, "the end of the refresh");
  s = f.section();
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(s.items[i].status, want[i]) << i;
  EXPECT_EQ(f.peeks.max_running(), 4u);
}

TEST(ContactsRefresh, ResultsOfASupersededRefreshNeverLand) {
  Fixture f;
  f.refresh_busy(3, "three peeks");

  // A changed signaling URL starts a refresh of its own once the old one has
  // waited for its peeks; their answers are dropped.
  f.emit([](state::AppSnapshot& s) { s.settings.signaling.url = "wss://127.0.0.1:9/other"; });
  f.peeks.release(3);
  f.until([&] { return f.peeks.started() == 6; }, "the new refresh's peeks");
  EXPECT_TRUE(f.section().loading);
  for (const auto& item : f.section().items) EXPECT_EQ(item.status, std::nullopt);

  // Hiding the panel ends it too, without clearing `loading`.
  f.service->stop_refresh();
  f.peeks.release(3);
  f.until([&] { return f.peeks.running() == 0; }, "the peeks' end");
  std::this_thread::sleep_for(20ms);
  const auto s = f.section();
  EXPECT_TRUE(s.loading);
  for (const auto& item : s.items) EXPECT_EQ(item.status, std::nullopt);

  // A call being joined is no free start view: nothing starts.
  f.emit([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; });
  f.service->start_refresh();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.peeks.started(), 6u);
  EXPECT_EQ(load_contacts(f.app).error(), kNotFreeView);
  // The call's end changes the view and the shown panel refreshes again.
  f.emit([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  f.until([&] { return f.peeks.started() == 9; }, "the refresh after the call");
}

TEST(ContactsRefresh, AnUnreadableListShowsTheFixedError) {
  Fixture f;
  ASSERT_TRUE(
      f.secrets->write_entry(secret_store::kContactsKey, "{\"version\":4,\"contacts\":[]}"));
  f.emit([](state::AppSnapshot&) {});
  ASSERT_TRUE(load_contacts(f.app));
  f.until([&] { return f.section().error.has_value(); }, "the error");
  EXPECT_EQ(f.section(), (forms::ContactsSnapshot{false, false, std::string(kListUnreadable), {}}));
}

// The list's read waits on the shared blocking pool; the refresh is halted
// and its runtime gone before the read even starts. What the read leaves
// behind when it ends belongs to no runtime any more.
TEST(ContactsRefresh, AReadThatEndsAfterItsRuntimeTouchesNothingOfIt) {
  auto& pool = calls::blocking_pool();
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::latch busy(2);
  for (int i = 0; i < 2; ++i)
    boost::asio::post(pool, [gate, &busy] {
      busy.count_down();
      gate.wait();
    });
  busy.wait();  // every thread of the pool waits: the read queues behind them
  {
    Fixture f;
    f.store(1);
    f.emit([](state::AppSnapshot&) {});
    f.service->start_refresh();
    f.until([&] { return f.section().loading; }, "the refresh's start");
    f.run(f.service->halt_refresh());
  }
  go.set_value();
  // Both threads past the read, done with all it held.
  std::latch drained(2);
  std::promise<void> done;
  for (int i = 0; i < 2; ++i)
    boost::asio::post(pool, [&drained, &done, i] {
      drained.arrive_and_wait();
      if (i == 0) done.set_value();
    });
  done.get_future().wait();
}

// A call attempt makes the status refresh step aside: the clear waits for
// the running peeks and stores the section without `loading`; a snapshot
// that does not show that attempt joining leaves the service alone.
TEST(ContactsRefresh, ACallAttemptEndsTheRefreshAndStoresTheSection) {
  Fixture f;
  f.refresh_busy(2, "two peeks");
  auto calls = calls::register_calls(f.app);
  auto cleared = boost::asio::co_spawn(
      f.runtime.executor(),
      [](std::shared_ptr<calls::Calls> c,
         surface::App& app) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
        auto g = co_await calls::clear_for_new_call(c, app, core::InviteCode::generate().value());
        if (!g) co_return std::nullopt;
        co_return g.value();
      }(calls, f.app),
      boost::asio::use_future);
  EXPECT_EQ(cleared.wait_for(50ms), std::future_status::timeout) << "waits for the peeks";
  EXPECT_TRUE(f.section().loading);
  f.peeks.release(2);
  auto generation = cleared.get();
  ASSERT_TRUE(generation);
  const auto s = f.state->snapshot();
  EXPECT_EQ(s.join.state, forms::JoinState::Joining);
  EXPECT_FALSE(s.contacts.loading);
  for (const auto& item : s.contacts.items) EXPECT_EQ(item.status, std::nullopt);

  // Another attempt's generation, or no joining view: nothing moves.
  const auto before = f.service->generation();
  f.run(f.service->step_aside_for_call(std::to_string(generation.value() + 1)));
  f.emit([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  f.run(f.service->step_aside_for_call(std::to_string(generation.value())));
  EXPECT_EQ(f.service->generation(), before + 1) << "only the idle view's own move";
}

TEST(ContactCommands, AddAndRemoveThroughTheService) {
  Fixture f;
  const auto code = core::InviteCode::generate().value();
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  const auto handle = core::PublicKeyHandle::encode(key);
  const std::string link = "qev://room/" + code.grouped();
  const std::string invitation = "Hallo!\n" + link + "#contact=" + handle.str() + "\nBis gleich";

  EXPECT_EQ(f.run(add_contact(f.app, "Ada", link + "#contact")).error(), kContactIdentityInvalid);
  EXPECT_EQ(f.run(add_contact(f.app, std::string(4097, 'a'), invitation)).error(),
            kContactInputTooLong);
  ASSERT_TRUE(f.run(add_contact(f.app, "Ada", invitation)));
  auto stored = ContactsRecord(*f.secrets).load().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].identity, handle);
  EXPECT_EQ(stored[0].code, code);
  auto s = f.section();
  EXPECT_TRUE(s.loaded);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].name, "Ada");
  EXPECT_EQ(f.run(add_contact(f.app, "Bo", code.str())).error(),
            secret_store::text(SecretStoreError::DoorAlreadyContact));

  // A change while another holds the contact data fails at once.
  {
    auto claim = f.secrets->begin_exclusive();
    ASSERT_TRUE(claim);
    EXPECT_EQ(f.run(remove_contact(f.app, stored[0].id)).error(),
              secret_store::text(SecretStoreError::ContactsBusy));
  }
  EXPECT_EQ(f.run(remove_contact(f.app, "nope")).error(), kContactIdInvalid);
  EXPECT_EQ(f.run(remove_contact(f.app, "7d4e2f10-3b5c-4a6d-8e9f-0a1b2c3d4e5f")).error(),
            secret_store::text(SecretStoreError::ContactGone));
  std::string braced = "{" + stored[0].id + "}";
  for (auto& ch : braced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(f.run(remove_contact(f.app, braced)));
  EXPECT_EQ(f.section(), (forms::ContactsSnapshot{true, false, std::nullopt, {}}));

  f.emit([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  EXPECT_EQ(f.run(add_contact(f.app, "Ada", invitation)).error(), kNotFreeView);
  EXPECT_TRUE(ContactsRecord(*f.secrets).load()->empty());
}

TEST(ContactCommands, TheTestEnvironmentRefusesStatusQueries) {
  Fixture f({{"QEV_NO_REAL_DEVICES", "1"}});
  f.store(2);
  EXPECT_EQ(load_contacts(f.app).error(), kTestEnvironment);
  f.service->start_refresh();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.peeks.started(), 0u);
  EXPECT_TRUE(f.section().items.empty());
}

TEST(ContactIdentity, AlwaysOnAndOnlyChangedBeforeACall) {
  Fixture f;
  // A stored, switched-off identity is switched on again at start with its seed.
  secret_store::ContactIdentityRecord record(*f.secrets);
  ASSERT_TRUE(record.set_enabled(true));
  const auto seed = std::string(record.read().value()->seed.view());
  ASSERT_TRUE(record.set_enabled(false));
  ASSERT_TRUE(load_identity_at_start(f.app));
  auto stored = record.read().value();
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->seed.view(), seed);
  auto id = f.state->snapshot().identity;
  EXPECT_TRUE(id.loaded && id.enabled);
  EXPECT_EQ(id.handle, secret_store::ContactIdentityRecord::identity(*stored)->public_key().str());

  EXPECT_EQ(f.run(set_identity_enabled(f.app, false)).error(), kIdentityAlwaysOn);
  // A later load clears what a failed one at start reported.
  const auto start_failed = [&] {
    f.emit([](state::AppSnapshot& s) {
      s.errors.push_back(forms::ErrorEntry{std::string(engine_bridge::kIdentityLoadEntry),
                                           forms::ErrorClass::Feature, forms::ErrorArea::App,
                                           "Der Secret-Store ist gesperrt.", std::nullopt});
    });
  };
  start_failed();
  EXPECT_TRUE(f.run(set_identity_enabled(f.app, true)));
  EXPECT_TRUE(f.state->snapshot().errors.empty());
  start_failed();
  EXPECT_TRUE(f.run(load_identity(f.app)));
  EXPECT_TRUE(f.state->snapshot().errors.empty());
  {
    auto claim = f.secrets->begin_exclusive();
    ASSERT_TRUE(claim);  // the steps before let go of theirs when they answered
    EXPECT_EQ(f.run(set_identity_enabled(f.app, true)).error(),
              secret_store::text(SecretStoreError::ContactsBusy));
    // A load while the records change, and still change at its second read:
    // reported, not answered as done.
    const auto revision = f.state->snapshot().revision;
    EXPECT_EQ(f.run(load_identity(f.app)).error(),
              secret_store::text(SecretStoreError::ContactsBusy));
    EXPECT_EQ(f.state->snapshot().revision, revision);
  }
  f.emit([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; });
  EXPECT_EQ(f.run(set_identity_enabled(f.app, true)).error(), kIdentityOnlyBeforeCall);
  EXPECT_EQ(f.run(load_identity(f.app)).error(), kIdentityOnlyBeforeCall);

  // A record of a newer version stays as it is, and the section too.
  Fixture g;
  ASSERT_TRUE(g.secrets->write_entry(secret_store::kContactIdentityKey,
                                     "{\"version\":2,\"enabled\":true,\"seed\":\"" + seed + "\"}"));
  EXPECT_EQ(load_identity_at_start(g.app).error(),
            secret_store::text(SecretStoreError::ContactIdentityInvalid));
  EXPECT_FALSE(g.state->snapshot().identity.loaded);
}

// The real peeks against the loopback signaling server: rooms with the
// owner at the door, one not to be disturbed, and empty ones.
TEST(ContactsRefresh, ReadsEachDoorFromTheLoopbackServer) {
  std::shared_ptr<engine::SignalingConnector> connector;
  Fixture f({}, [&](Fixture& fx) {
    connector = engine::websocket_connector(fx.runtime.executor());
    return door_peek(connector, std::make_shared<engine::VirtualClock>());
  });
  auto server = signal_server::SignalServer::start(f.runtime.executor(), {});
  ASSERT_TRUE(server);
  const auto codes = f.store(6);
  std::vector<std::unique_ptr<engine::DoorListener>> tenders;
  for (std::size_t i = 0; i < 3; ++i) {
    auto tender = engine::DoorListener::connect(*connector, (*server)->url(), codes[i].str(),
                                                engine::PresenceMode::Tender, "Owner", i == 2,
                                                engine::real_clock(f.runtime.executor()));
    ASSERT_TRUE(tender);
    (*tender)->resume();
    tenders.push_back(std::move(*tender));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto room = crypto::RoomKeys::derive(codes[i].str()).room_id.str();
    f.until([&] { return (*server)->members(room).size() == 1; }, "the tender in its room");
  }
  f.emit([&](state::AppSnapshot& s) { s.settings.signaling.url = (*server)->url(); });
  ASSERT_TRUE(load_contacts(f.app));
  f.until([&] { return f.section().loaded && !f.section().loading; }, "the refresh's end");
  const std::optional<ContactStatus> want[] = {ContactStatus::Available, ContactStatus::Available,
                                               ContactStatus::Dnd,       ContactStatus::Away,
                                               ContactStatus::Away,      ContactStatus::Away};
  const auto s = f.section();
  ASSERT_EQ(s.items.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s.items[i].status, want[i]) << i;
  tenders.clear();
  for (const auto& code : codes) {
    const auto room = crypto::RoomKeys::derive(code.str()).room_id.str();
    f.until([&] { return (*server)->members(room).empty(); }, "every client gone");
  }
  (*server)->stop();
}

}  // namespace
}  // namespace qev::app::contacts
