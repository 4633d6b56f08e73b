// The contact chat service's loop and requests, with sessions from a test
// starter, a virtual clock, a real blocking pool and history files in a
// temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "counting_factory.hpp"
#include "qev/app/contact_chat/engine_sessions.hpp"
#include "qev/app/contact_chat/keys.hpp"
#include "qev/app/contact_chat/service.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::contact_chat {
namespace {

using namespace std::chrono_literals;

const std::string kSvcAnna = "0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01";
const std::string kSvcBo = "1c8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c02";
const std::string kSvcAnnaKey = "anna-identity-key";
const std::string kSvcNew = "2d8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c03";
const std::string kSvcCleo = "3e8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c04";
const std::string kSvcDan = "4f8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c05";
const std::string kSvcCy = "5a8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c06";
const std::string kSvcCyKey = "cy-identity-key";

struct FakeChatPort final : ChatSessionPort {
  std::uint64_t number = 0;
  std::shared_ptr<ContactChatsHandle> handle;
  std::mutex mu;
  std::vector<std::string> log;
  bool end_reports = true;
  void send_text(const proto::Uuid&, const std::string& text) override { note("text " + text); }
  void share_contact(const std::string& p, const std::string&) override { note("card " + p); }
  void remember_contact(const std::string& identity, const std::string& name) override {
    note("remember " + identity + " " + name);
  }
  void files(engine::FilesRequest::Value command) override {
    if (auto* o = std::get_if<engine::files_cmd::Offer>(&command))
      return note("offer " + o->source->display_name);
    if (auto* a = std::get_if<engine::files_cmd::Accept>(&command))
      return note("accept " + a->tid.to_string());
    if (auto* d = std::get_if<engine::files_cmd::Decline>(&command))
      return note("decline " + d->tid.to_string());
    note("cancel");
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  void leave() override {
    note("leave");
    if (!hold_end) end->complete(true);
    if (end_reports) handle->push(req::SessionEnded{number});
  }
  boost::asio::awaitable<void> ended() override { (void)co_await end->wait(); }
  // Its task finishes only when the test says so.
  std::atomic<bool> hold_end{false};
  std::shared_ptr<async::OneShot<bool>> end = std::make_shared<async::OneShot<bool>>();
  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return log;
  }
};

struct FakePrepared final : PreparedStart {
  std::optional<StoredContact> contact;
  int ordinal = 0;  // which prepare made it
};

struct FakeStarter final : SessionStarter {
  std::optional<SessionFiles> files;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeChatPort>> ports;
  std::vector<std::optional<std::string>> started_for;  // contact ids, none for the door
  std::shared_ptr<ContactChatsHandle> handle;
  std::atomic<int> prepares{0};
  std::function<void()> first_prepare_gate;  // holds the first prepare on the pool
  std::vector<int> ordinals;                 // of the prepares that started
  tavro::support::Result<std::shared_ptr<PreparedStart>, std::string> prepare(
      std::optional<StoredContact> contact) override {
    auto p = std::make_shared<FakePrepared>();
    p->contact = std::move(contact);
    p->ordinal = ++prepares;
    if (p->ordinal == 1 && first_prepare_gate) first_prepare_gate();
    return std::shared_ptr<PreparedStart>(p);
  }
  tavro::support::Result<StartedSession, std::string> start(
      std::uint64_t n, std::shared_ptr<PreparedStart> prepared) override {
    auto port = std::make_shared<FakeChatPort>();
    port->number = n;
    port->handle = handle;
    const auto& contact = static_cast<FakePrepared&>(*prepared).contact;
    std::lock_guard lock(mu);
    ports.push_back(port);
    ordinals.push_back(static_cast<FakePrepared&>(*prepared).ordinal);
    started_for.push_back(contact ? std::optional(contact->id) : std::nullopt);
    return StartedSession{
        port, contact ? std::optional<std::string>("MYDO-ORLI-NKCO-DEAB-CDEF") : std::nullopt,
        "own-" + std::to_string(n), files};
  }
  std::shared_ptr<FakeChatPort> port(std::size_t i) {
    std::lock_guard lock(mu);
    return i < ports.size() ? ports[i] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return ports.size();
  }
};

engine::ParticipantView proven(std::string id, std::string name, std::string key) {
  engine::ParticipantView p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.link_state = 1;
  p.verified = true;
  p.card_contact = std::move(key);
  return p;
}
engine::ParticipantView proven_anna() {
  return proven("pa", "Anna", kSvcAnnaKey);
}

class ServiceFixture {
 public:
  explicit ServiceFixture(std::function<void()> contacts_gate = {},
                          std::shared_ptr<SessionStarter> sessions = nullptr) {
    const char* base = std::getenv("TMPDIR");
    dir = fs::path(base ? base : "/tmp") / ("chat-service-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ServiceDeps d;
    d.app_state = app;
    d.clock = clock;
    d.blocking = blocking.get_executor();
    d.chats_folder = dir / "chats";
    d.load_contacts = [this, gate = std::move(contacts_gate)]()
        -> tavro::support::Result<std::vector<StoredContact>, std::string> {
      if (gate) gate();
      std::vector<StoredContact> list{{kSvcAnna, "Anna", kSvcAnnaKey},
                                      {kSvcBo, "Bo", std::nullopt},
                                      {kSvcCleo, "Cleo", std::nullopt},
                                      {kSvcDan, "Dan", std::nullopt},
                                      {kSvcCy, "Cy", kSvcCyKey}};
      std::lock_guard lock(removed_mu);
      std::erase_if(list, [&](const StoredContact& c) { return removed.contains(c.id); });
      return list;
    };
    d.load_history = [this](const fs::path& path) {
      if (history_fails) throw std::runtime_error("the disk went away");
      return load_history_file(path);
    };
    d.sessions = sessions ? sessions : starter;
    d.probe = [this](std::string id) -> boost::asio::awaitable<std::optional<std::uint8_t>> {
      auto [tx, shot] = async::make_reply<std::optional<std::uint8_t>>();
      {
        std::lock_guard lock(probes_mu);
        probes.emplace_back(id, std::move(tx));
      }
      co_return (co_await shot->wait()).value_or(std::nullopt);
    };
    // Every contact answered the status look as available.
    set_statuses({{kSvcAnna, forms::ContactStatus::Available},
                  {kSvcBo, forms::ContactStatus::Available},
                  {kSvcCleo, forms::ContactStatus::Available},
                  {kSvcDan, forms::ContactStatus::Available}});
    d.remember_contact = [this](const std::string& name, const PartnerCard& card)
        -> tavro::support::Result<std::vector<StoredContact>, std::string> {
      remembered.push_back(name + " " + card.key + " " + card.code);
      return std::vector<StoredContact>{
          {kSvcAnna, "Anna", kSvcAnnaKey}, {kSvcBo, "Bo", std::nullopt}, {kSvcNew, name, card.key}};
    };
    d.new_id = [this] {
      proto::Uuid id;
      id.bytes[15] = static_cast<std::uint8_t>(++ids);
      return id;
    };
    d.unix_millis = [this] { return static_cast<std::int64_t>(ids) * 10; };
    auto made = make_contact_chats(std::move(d));
    handle = made.handle;
    starter->handle = handle;
    starter->files = SessionFiles{dir / "received", dir / "staging", 1 << 20};
    done = boost::asio::co_spawn(runtime, ContactChats::run(made.service, std::move(made.requests)),
                                 boost::asio::use_future);
  }
  ~ServiceFixture() {
    {
      std::lock_guard lock(probes_mu);
      probes.clear();  // unanswered probes end
    }
    handle->close();
    done.wait_for(10s);
    runtime.join();
    blocking.join();
    fs::remove_all(dir);
  }

  void set_statuses(
      std::vector<std::pair<std::string, std::optional<forms::ContactStatus>>> statuses) {
    app->update([&](state::AppSnapshot& s) {
      s.contacts.items.clear();
      for (const auto& [id, status] : statuses) {
        forms::ContactItem item;
        item.id = id;
        item.status = status;
        s.contacts.items.push_back(item);
      }
    });
  }
  // The i-th session started, once its start went through the pool.
  std::shared_ptr<FakeChatPort> started(std::size_t i) {
    until([&](ContactChats&) { return starter->port(i) != nullptr; });
    return starter->port(i);
  }
  // Loads, opens `key`'s conversation and returns the first session's port;
  // none when a step failed.
  std::shared_ptr<FakeChatPort> open_first(const std::string& key) {
    handle->push(req::LoadAll{});
    if (!until([](ContactChats& s) { return s.loaded(); })) return nullptr;
    if (!ask<req::Open>([&](auto r) { return req::Open{key, std::move(r)}; })) return nullptr;
    return started(0);
  }
  // The store no longer lists `id` (the service still does until it reads again).
  void contacts_without(const std::string& id) {
    std::lock_guard lock(removed_mu);
    removed.insert(id);
  }
  // The contact ids of the probes asked so far.
  std::vector<std::string> probed() {
    std::lock_guard lock(probes_mu);
    std::vector<std::string> out;
    for (const auto& p : probes) out.push_back(p.first);
    return out;
  }
  void answer_probe(std::size_t i, std::optional<std::uint8_t> status) {
    std::lock_guard lock(probes_mu);
    probes.at(i).second.send(status);
  }

  template <class T>
  std::optional<T> wait(std::shared_ptr<async::OneShot<T>> shot) {
    return boost::asio::co_spawn(runtime, shot->wait(), boost::asio::use_future).get();
  }
  template <class R>
  Answer ask(std::function<Request(async::ReplySender<Answer>)> make) {
    auto [tx, shot] = async::make_reply<Answer>();
    handle->push(make(std::move(tx)));
    auto out = wait(shot);
    return out ? std::move(*out) : Answer(tavro::support::err(std::string(kNotReady)));
  }
  Answer send(std::string key, std::string text) {
    return ask<req::Send>([&](auto r) { return req::Send{key, text, std::move(r)}; });
  }
  // Reads the service's state on its own task.
  template <class T>
  T inspect(std::function<T(ContactChats&)> read) {
    auto promise = std::make_shared<std::promise<T>>();
    handle->push(req::Resume{[promise, read](ContactChats& s) { promise->set_value(read(s)); }});
    return promise->get_future().get();
  }
  // Until the service shows `pred` (it works on its own task).
  bool until(std::function<bool(ContactChats&)> pred) {
    for (int i = 0; i < 500; ++i) {
      if (inspect<bool>(pred)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<ChatEntryState> states(const std::string& key) {
    return inspect<std::vector<ChatEntryState>>([key](ContactChats& s) {
      std::vector<ChatEntryState> out;
      for (const auto& e : s.book().conversations[key].entries) out.push_back(e.state);
      return out;
    });
  }

  fs::path dir;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.0.0-test", state::ShellInfo{}));
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  boost::asio::thread_pool runtime{1}, blocking{2};
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<ContactChatsHandle> handle;
  std::future<void> done;
  std::atomic<int> ids{0};
  std::atomic<bool> history_fails{false};
  std::vector<std::string> remembered;
  std::mutex removed_mu;
  std::set<std::string> removed;
  std::mutex probes_mu;
  std::vector<std::pair<std::string, async::ReplySender<std::optional<std::uint8_t>>>> probes;
};

TEST(ContactChatService, SendsArePacedConfirmedOrFailedAndWrittenToTheHistory) {
  ServiceFixture f;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  for (const char* t : {"eins", "zwei", "drei"}) ASSERT_TRUE(f.send(kSvcAnna, t)) << t;
  auto port = f.started(0);
  ASSERT_TRUE(port) << "a session for the conversation with work";
  EXPECT_TRUE(port->seen().empty()) << "nobody proved Anna's identity yet";
  f.handle->push(req::RosterChanged{1, {proven_anna()}});
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->seen().size() == 2; }));
  EXPECT_EQ(port->seen(), (std::vector<std::string>{"card pa", "text eins"}));
  f.clock->advance(100ms);
  for (int i = 0; i < 3; ++i) f.inspect<bool>([](ContactChats&) { return true; });
  EXPECT_EQ(port->seen().size(), 2u) << "the next one waits for its 250 ms";
  f.clock->advance(150ms);
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->seen().size() == 3; }));
  f.clock->advance(250ms);
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->seen().size() == 4; }));
  EXPECT_EQ(port->seen().back(), "text drei");

  proto::Uuid first;
  first.bytes[15] = 1;
  f.handle->push(req::TextSent{1, first});
  f.handle->push(req::TextFailed{1});
  EXPECT_EQ(f.states(kSvcAnna),
            (std::vector<ChatEntryState>{ChatEntryState::Sent, ChatEntryState::Failed,
                                         ChatEntryState::Pending}));
  const auto path = *chat_history_path(f.dir / "chats", kSvcAnna);
  ASSERT_TRUE(f.until([&](ContactChats&) {
    const auto load = load_history_file(path);
    return load.history.entries.size() == 3 &&
           load.history.entries[1].state == ChatEntryState::Failed;
  }));
}

TEST(ContactChatService, InboundMessagesRaiseUnreadAndANoticeThatLeavesAfterSixSeconds) {
  ServiceFixture f;
  ASSERT_TRUE(f.open_first(kSvcAnna));
  f.handle->push(req::RosterChanged{1, {proven_anna()}});
  ASSERT_TRUE(f.ask<req::Open>([](auto r) { return req::Open{std::nullopt, std::move(r)}; }));
  proto::Uuid id;
  id.bytes[0] = 0x42;
  f.handle->push(req::InboundText{1, "pa", "Anna", id, "Hallo"});
  ASSERT_TRUE(
      f.until([](ContactChats& s) { return s.book().conversations[kSvcAnna].unread == 1; }));
  ASSERT_TRUE(f.until([&](ContactChats&) { return f.handle->unread()->get()[kSvcAnna] == 1; }))
      << "the contacts section reads the count through the handle";
  auto glimt = f.app->snapshot().contact_chats.glimt;
  ASSERT_TRUE(glimt);
  EXPECT_EQ(glimt->key, kSvcAnna);
  EXPECT_EQ(glimt->text, "Hallo");
  EXPECT_TRUE(f.app->snapshot().contact_chats.attention);
  EXPECT_EQ(f.app->snapshot().contact_chats.conversations.at(0).entries.at(0).state,
            ChatEntryState::Received);
  f.clock->advance(6s);
  ASSERT_TRUE(f.until([&](ContactChats&) { return !f.app->snapshot().contact_chats.glimt; }));
  EXPECT_EQ(f.ask<req::DismissMessageNotice>([&](auto r) {
               return req::DismissMessageNotice{id.to_string(), std::move(r)};
             }).error(),
            kNoticeStale);
  ASSERT_TRUE(f.ask<req::MarkRead>([](auto r) { return req::MarkRead{kSvcAnna, std::move(r)}; }));
  ASSERT_TRUE(f.until([&](ContactChats&) { return !f.app->snapshot().contact_chats.attention; }));
}

TEST(ContactChatService, AnIdleSessionEndsAfterTwoMinutesAndCloseForCallWaitsForTheEnd) {
  ServiceFixture f;
  auto port = f.open_first(kSvcAnna);
  ASSERT_TRUE(port);
  f.clock->advance(119s);
  EXPECT_TRUE(f.until([](ContactChats& s) { return s.book().sessions.size() == 1; }));
  EXPECT_TRUE(port->seen().empty());
  f.clock->advance(1s);
  ASSERT_TRUE(
      f.until([&](ContactChats&) { return port->seen() == std::vector<std::string>{"leave"}; }));

  // A session whose end has not come back holds the call's start until it does.
  ASSERT_TRUE(f.ask<req::Open>([](auto r) { return req::Open{kSvcAnna, std::move(r)}; }));
  auto second = f.started(1);
  ASSERT_TRUE(second);
  second->end_reports = false;
  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::CloseForCall{kSvcAnna, std::move(tx)});
  ASSERT_TRUE(
      f.until([&](ContactChats&) { return second->seen() == std::vector<std::string>{"leave"}; }));
  EXPECT_FALSE(shot->done());
  f.handle->push(req::SessionEnded{2});
  EXPECT_EQ(f.wait(shot), true);
}

// The quit waits for the histories being written: a text confirmed just
// before it is on disk as sent (else it would go out again after the
// restart); a write that hangs holds the quit `kWindDownLimit` at most, and
// from the quit on no session starts.
TEST(ContactChatService, TheQuitWaitsForTheHistoryWritesUnderWay) {
  std::latch release(1), stuck(1);  // outlive the pool's threads that wait on them
  ServiceFixture f;
  log::Capture logs;
  auto port = f.open_first(kSvcAnna);
  ASSERT_TRUE(port);
  f.handle->push(req::RosterChanged{1, {proven_anna()}});
  ASSERT_TRUE(f.send(kSvcAnna, "eins"));
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->count("text eins") == 1; }));
  // A slow disk: both threads of the blocking pool are taken, writes wait behind them.
  auto hold_pool = [&f](std::latch& release) {
    std::latch busy(2);
    for (int i = 0; i < 2; ++i)
      boost::asio::post(f.blocking, [&busy, held = &release] {
        busy.count_down();
        held->wait();
      });
    busy.wait();
  };
  // Let go before the fixture joins the pool, also when an assertion failed.
  auto let_go = std::shared_ptr<void>(nullptr, [&](void*) {
    if (release.try_wait() == false) release.count_down();
    if (stuck.try_wait() == false) stuck.count_down();
  });
  hold_pool(release);
  proto::Uuid eins;
  eins.bytes[15] = 1;
  f.handle->push(req::TextSent{1, eins});
  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::WindDown{std::move(tx)});
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->count("leave") == 1; }));
  for (int i = 0; i < 3; ++i) f.inspect<bool>([](ContactChats&) { return true; });
  EXPECT_FALSE(shot->done()) << "the confirmation is still being written";
  release.count_down();
  EXPECT_EQ(f.wait(shot), true);
  const auto path = *chat_history_path(f.dir / "chats", kSvcAnna);
  const auto load = load_history_file(path);
  ASSERT_EQ(load.history.entries.size(), 1u);
  EXPECT_EQ(load.history.entries[0].state, ChatEntryState::Sent);

  // A write that never ends: the quit goes on after the limit, and says so.
  hold_pool(stuck);
  ASSERT_TRUE(f.send(kSvcAnna, "zwei"));
  auto [tx2, shot2] = async::make_reply<bool>();
  f.handle->push(req::WindDown{std::move(tx2)});
  f.inspect<bool>([](ContactChats&) { return true; });  // taken before the clock moves
  f.clock->advance(kWindDownLimit - 1ms);
  for (int i = 0; i < 3; ++i) f.inspect<bool>([](ContactChats&) { return true; });
  EXPECT_FALSE(shot2->done());
  f.clock->advance(1ms);
  EXPECT_EQ(f.wait(shot2), false);
  const auto events = logs.events_for(kChatLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "contact-chat histories were still being written at the quit");
  EXPECT_EQ(f.starter->count(), 1u) << "a pending text starts no session during the quit";
  EXPECT_TRUE(f.probed().empty());
}

// Blocking work never holds the service: while a contact read waits for a
// lock the test holds (as a call start holds the Calls lock), the service
// still answers the call start's CloseForCall.
TEST(ContactChatService, BlockedWorkOnThePoolDoesNotHoldTheService) {
  std::latch release(1);
  ServiceFixture f([&] { release.wait(); });
  f.handle->push(req::LoadAll{});
  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::CloseForCall{std::nullopt, std::move(tx)});
  EXPECT_EQ(f.wait(shot), true);
  EXPECT_FALSE(f.inspect<bool>([](ContactChats& s) { return s.loaded(); }));
  release.count_down();
  EXPECT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
}

TEST(ContactChatService, AnUnreadableHistoryIsUsedButNeverOverwritten) {
  ServiceFixture f;
  const auto path = *chat_history_path(f.dir / "chats", kSvcBo);
  fs::create_directories(path.parent_path());
  const std::string newer = R"({"version":2,"unread":0,"entries":[]})";
  std::ofstream(path) << newer;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  EXPECT_TRUE(f.until([&](ContactChats&) {
    return f.app->snapshot().contact_chats.error == std::string(kHistoryUnreadable);
  }));
  ASSERT_TRUE(f.send("{" + kSvcBo + "}", "hallo"));
  EXPECT_EQ(f.states(kSvcBo), std::vector<ChatEntryState>{ChatEntryState::Pending});
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), newer);
  // Removing the contact deletes its file; a folder in its place is kept and reported.
  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::ContactRemoved{kSvcBo, std::move(tx)});
  EXPECT_EQ(f.wait(shot), true);
  EXPECT_FALSE(fs::exists(path));
  fs::create_directories(*chat_history_path(f.dir / "chats", kSvcAnna));
  auto [tx2, shot2] = async::make_reply<bool>();
  f.handle->push(req::ContactRemoved{kSvcAnna, std::move(tx2)});
  EXPECT_EQ(f.wait(shot2), true);
  EXPECT_TRUE(f.until(
      [&](ContactChats& s) { return s.book().last_error == std::string(kHistoryNotDeleted); }));
}

// A door visitor's card is saved as a contact, running sessions learn it and
// the door conversation moves under it; a card that a namesake contradicted
// is not saved.
TEST(ContactChatService, SavingADoorVisitorMovesItsConversationUnderTheNewContact) {
  ServiceFixture f;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  auto save = [&](std::string key) {
    return f.ask<req::SaveContact>([&](auto r) { return req::SaveContact{key, std::move(r)}; });
  };
  EXPECT_EQ(save("door:Cleo").error(), kGone);
  f.inspect<bool>([](ContactChats& s) {
    for (const char* name : {"Cleo", "Dora"}) {
      Conversation door;
      door.name = name;
      door.unverified = true;
      door.history_untouched = true;
      door.entries.push_back(
          Entry{proto::Uuid{}, ChatEntryDir::In, "hi", std::nullopt, 5, ChatEntryState::Received});
      s.book().conversations[std::string("door:") + name] = std::move(door);
    }
    s.book().conversations["door:Cleo"].partner_card =
        PartnerCard{"cleo-key", "CODE", std::nullopt};
    s.book().conversations["door:Dora"].partner_card =
        PartnerCard{"dora-key", "CODE2", std::nullopt};
    s.book().conversations["door:Dora"].card_conflict = true;
    return true;
  });
  EXPECT_EQ(save("door:Dora").error(), kNoCardShared);
  f.handle->push(req::DoorPresence{{"visitor"}});
  auto door = f.started(0);
  ASSERT_TRUE(door);
  ASSERT_TRUE(save("door:Cleo"));
  EXPECT_EQ(f.remembered, std::vector<std::string>{"Cleo cleo-key CODE"});
  EXPECT_EQ(door->seen(), std::vector<std::string>{"remember cleo-key Cleo"})
      << "running sessions know the new contact";
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) {
    const auto& c = s.book().conversations;
    return !c.contains("door:Cleo") && c.contains(kSvcNew) && c.at(kSvcNew).entries.size() == 1 &&
           !c.at(kSvcNew).unverified;
  }));
  const auto path = *chat_history_path(f.dir / "chats", kSvcNew);
  EXPECT_TRUE(
      f.until([&](ContactChats&) { return load_history_file(path).history.entries.size() == 1; }));
}

engine::SessionEvent roster_event(std::vector<engine::ParticipantView> participants) {
  auto view = std::make_shared<engine::SessionView>();
  view->participants = std::move(participants);
  return engine::ev::StateView{view};
}

engine::SessionEvent chat_event(std::vector<session::ChatRow> rows) {
  session::ChatView view;
  view.rows = std::move(rows);
  return engine::ev::Chat{std::make_shared<engine::ChatEvent>(engine::ChatEvent::State{view})};
}

// A session's own chat event: its own items confirm the texts handed to it in
// order, a contact's items become inbound entries, a repeated batch adds
// nothing, and an empty roster after a partner was there ends the session.
TEST(ContactChatService, SessionEventsBecomeEntriesAndDeliveryStates) {
  ServiceFixture f;
  auto port = f.open_first(kSvcAnna);
  ASSERT_TRUE(port);
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna()})});
  ASSERT_TRUE(f.send(kSvcAnna, "eins"));
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->seen().size() == 2; }));  // card, text

  session::ChatRow own{*proto::Uuid::parse("00000000-0000-4000-8000-0000000000aa"), 1, std::nullopt,
                       "", "eins"};
  session::ChatRow hers{*proto::Uuid::parse("00000000-0000-4000-8000-0000000000bb"), 2,
                        std::string("pa"), "Anna", "Hallo"};
  for (int i = 0; i < 2; ++i) f.handle->push(req::SessionEventReceived{1, chat_event({own, hers})});
  EXPECT_EQ(f.states(kSvcAnna),
            (std::vector<ChatEntryState>{ChatEntryState::Sent, ChatEntryState::Received}));
  f.handle->push(req::SessionEventReceived{1, chat_event({})});
  f.handle->push(req::SessionEventReceived{1, chat_event({hers})});
  EXPECT_EQ(f.states(kSvcAnna).size(), 3u) << "only the previous batch is remembered";

  f.handle->push(req::SessionEventReceived{1, roster_event({})});
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->seen().back() == "leave"; }));
}

// A proven contact's text whose history cannot be read stays under the
// contact's key, in memory only and unverified; it never goes to a door
// conversation that anyone of that name could share.
TEST(ContactChatService, ATextWhoseHistoryFailsToLoadStaysUnderTheContactsKey) {
  ServiceFixture f;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  f.history_fails = true;
  f.handle->push(req::DoorPresence{{"pa"}});
  ASSERT_TRUE(f.started(0));
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna()})});
  session::ChatRow hers{*proto::Uuid::parse("00000000-0000-4000-8000-0000000000aa"), 1,
                        std::string("pa"), "Anna", "Hallo"};
  f.handle->push(req::SessionEventReceived{1, chat_event({hers})});
  ASSERT_TRUE(f.until([](ContactChats& s) {
    auto c = s.book().conversations.find(kSvcAnna);
    return c != s.book().conversations.end() && c->second.entries.size() == 1;
  }));
  const auto c =
      f.inspect<Conversation>([](ContactChats& s) { return s.book().conversations.at(kSvcAnna); });
  EXPECT_EQ(c.name, kSvcAnna);
  EXPECT_FALSE(c.contact_id);
  EXPECT_TRUE(c.unverified);
  EXPECT_TRUE(c.history_untouched);
  EXPECT_EQ(c.entries.at(0).state, ChatEntryState::Received);
  EXPECT_FALSE(f.inspect<bool>(
      [](ContactChats& s) { return s.book().conversations.contains("door:Anna"); }));
  EXPECT_FALSE(fs::exists(*chat_history_path(f.dir / "chats", kSvcAnna)));
}

TEST(ContactChatService, QueuedFilesWaitOnceAndFinishedTransfersAreFound) {
  ServiceFixture f;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(f.ask<req::QueueFile>([](auto r) {
      return req::QueueFile{"{" + kSvcBo + "}", "/srv/paket.zip", std::move(r)};
    }));
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) {
    return s.book().conversations[kSvcBo].file_queue == std::vector<fs::path>{"/srv/paket.zip"};
  }));
  EXPECT_TRUE(f.started(0)) << "a queued file wants a session";
  auto offered = [&](std::string path) {
    auto [tx, shot] = async::make_reply<bool>();
    f.handle->push(req::IsFileOffered{kSvcBo, std::move(path), std::move(tx)});
    return f.wait(shot).value_or(false);
  };
  EXPECT_FALSE(offered("/srv/paket.zip"));

  proto::Uuid tid;
  tid.bytes[0] = 7;
  auto find = [&] {
    auto [tx, shot] = async::make_reply<std::optional<req::FoundTransfer>>();
    f.handle->push(req::FindTransfer{tid, std::move(tx)});
    return f.wait(shot).value_or(std::nullopt);
  };
  EXPECT_FALSE(find());
  f.inspect<bool>([&](ContactChats& s) {
    s.book().transfer_index[tid] =
        ContactTransfer{kSvcBo, "a.txt", 3, "/home/u/Empfangen/a-2.txt", "/home/u/Empfangen"};
    s.book().offered_files.insert({kSvcBo, "/srv/paket.zip"});
    return true;
  });
  auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fs::path("/home/u/Empfangen/a-2.txt"));
  EXPECT_TRUE(offered("/srv/paket.zip"));
}

engine::SessionEvent files_event(std::vector<engine::TransferView> list) {
  return engine::ev::Files{
      std::make_shared<engine::FilesEvent>(engine::FilesEvent::Transfers{std::move(list)})};
}

engine::SessionEvent files_notice(std::string text) {
  return engine::ev::Files{
      std::make_shared<engine::FilesEvent>(engine::FilesEvent::Notice{std::move(text)})};
}

proto::Uuid tid_of(std::uint8_t a, std::uint8_t b = 0) {
  proto::Uuid id;
  id.bytes[0] = a;
  id.bytes[1] = b;
  id.bytes[6] = 0x40;
  return id;
}

engine::TransferView transfer(proto::Uuid tid, std::string sender, std::string name,
                              files::StateKind state = files::StateKind::Offered,
                              std::optional<fs::path> saved_as = std::nullopt) {
  engine::TransferView v;
  v.tid = tid;
  v.incoming = !sender.empty();
  v.sender = std::move(sender);
  v.name = std::move(name);
  v.size = 3;
  v.state = files::TransferState{state, {}, {}, {}};
  v.saved_as = std::move(saved_as);
  return v;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files queued for a contact wait for a session that carries the
// conversation, are prepared one after the other (one that cannot be is
// dropped), and an offer the session refuses comes back after a second.
TEST(ContactChatService, QueuedFilesAreOfferedOnceASessionCarriesTheConversation) {
  ServiceFixture f;
  const auto a = f.dir / "out" / "a.txt", b = f.dir / "out" / "b.txt";
  write_file(a, "aaa");
  write_file(b, "bbb");
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  for (const auto& path : {a, f.dir / "out" / "gone.txt", b})
    ASSERT_TRUE(f.ask<req::QueueFile>([&](auto r) {
      return req::QueueFile{kSvcAnna, path.string(), std::move(r)};
    }));
  auto port = f.started(0);
  ASSERT_TRUE(port) << "queued files want a session";
  f.inspect<bool>([](ContactChats&) { return true; });
  EXPECT_EQ(port->count("offer"), 0u) << "nobody in the session is Anna yet";

  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna()})});
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->count("offer") == 2; }));
  EXPECT_EQ(port->seen(), (std::vector<std::string>{"offer a.txt", "offer b.txt"}));
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) {
    return s.book().conversations[kSvcAnna].file_queue.empty();
  })) << "the file that could not be prepared is not queued again";

  auto offered = [&](const fs::path& path) {
    auto [tx, shot] = async::make_reply<bool>();
    f.handle->push(req::IsFileOffered{kSvcAnna, path.string(), std::move(tx)});
    return f.wait(shot).value_or(false);
  };
  f.handle->push(req::SessionEventReceived{1, files_event({transfer(tid_of(1), "", "a.txt")})});
  EXPECT_TRUE(offered(a));
  EXPECT_FALSE(offered(b));
  f.handle->push(req::SessionEventReceived{1, files_notice("busy")});
  EXPECT_TRUE(f.inspect<bool>([&](ContactChats& s) {
    return s.book().conversations[kSvcAnna].file_queue == std::vector<fs::path>{b};
  }));
  f.clock->advance(999ms);
  for (int i = 0; i < 3; ++i) f.inspect<bool>([](ContactChats&) { return true; });
  EXPECT_EQ(port->count("offer"), 2u) << "the refused offer waits a second";
  f.clock->advance(1ms);
  ASSERT_TRUE(f.until([&](ContactChats&) { return port->count("offer") == 3; }));
  EXPECT_EQ(port->seen().back(), "offer b.txt");

  const auto path = *chat_history_path(f.dir / "chats", kSvcAnna);
  ASSERT_TRUE(f.until([&](ContactChats&) {
    const auto entries = load_history_file(path).history.entries;
    return entries.size() == 1 && entries[0].file == FileRef{"a.txt", 3} &&
           entries[0].dir == ChatEntryDir::Out && entries[0].state == ChatEntryState::Sent &&
           entries[0].id == tid_of(1);
  }));
}

// A queued file the session reported on offer: whether it counts as offered
// and as sent to the contact.
struct QueuedOffer {
  ServiceFixture f;
  fs::path path = f.dir / "out" / "meeting.zip";

  // The file queued while the contacts are read, and offered in the first session.
  bool start() {
    write_file(path, "zip");
    f.handle->push(req::LoadAll{});
    return f.until([](ContactChats& s) { return s.loaded(); }) && offer_in(1, 0);
  }
  // Queues the file and lets session `number` (the `index`th started) offer it.
  bool offer_in(std::uint64_t number, std::size_t index, std::size_t offers_before = 0) {
    if (!f.ask<req::QueueFile>([&](auto r) {
          return req::QueueFile{kSvcAnna, path.string(), std::move(r)};
        }))
      return false;
    auto port = f.started(index);
    if (!port) return false;
    f.handle->push(req::SessionEventReceived{number, roster_event({proven_anna()})});
    return f.until([&](ContactChats&) { return port->count("offer") == offers_before + 1; });
  }
  void report(std::uint64_t number, files::StateKind state) {
    f.handle->push(req::SessionEventReceived{
        number, files_event({transfer(tid_of(1), "", "meeting.zip", state)})});
  }
  template <class R>
  bool ask_file() {
    auto [tx, shot] = async::make_reply<bool>();
    f.handle->push(R{kSvcAnna, path.string(), std::move(tx)});
    return f.wait(shot).value_or(false);
  }
  bool offered() { return ask_file<req::IsFileOffered>(); }
  bool sent() { return ask_file<req::IsFileSent>(); }
  bool session_runs(std::uint64_t number) {
    return f.inspect<bool>([&](ContactChats& s) { return s.book().sessions.contains(number); });
  }
};

// The contact may take a queued file long after it was offered: the session
// stays while the offer is open, and its idle time runs from the offer's end.
TEST(ContactChatService, AnOpenOfferOfAQueuedFileKeepsItsSession) {
  QueuedOffer q;
  ASSERT_TRUE(q.start());
  q.report(1, files::StateKind::Offered);
  EXPECT_TRUE(q.offered());
  EXPECT_FALSE(q.sent()) << "offered is not yet sent";

  q.f.clock->advance(kIdleEnd + 5min);
  EXPECT_TRUE(q.session_runs(1));
  q.report(1, files::StateKind::Transferring);
  q.f.clock->advance(kIdleEnd);
  EXPECT_TRUE(q.session_runs(1));
  EXPECT_EQ(q.f.started(0)->count("leave"), 0u);

  q.report(1, files::StateKind::Done);
  EXPECT_TRUE(q.sent());
  EXPECT_TRUE(q.offered());
  q.f.clock->advance(kIdleEnd - 1s);
  EXPECT_TRUE(q.session_runs(1));
  q.f.clock->advance(1s);
  ASSERT_TRUE(q.f.until([](ContactChats& s) { return s.book().sessions.empty(); }))
      << "idle once the file arrived";
  EXPECT_TRUE(q.sent()) << "a sent file stays sent after its session";
}

// An offer that ends without the file arriving no longer counts as offered,
// so queueing the file again (the meeting delivery's next sweep) offers it anew.
TEST(ContactChatService, AQueuedFileIsOfferedAgainWhenItsOfferEndsUntaken) {
  struct Case {
    const char* name;
    std::optional<files::StateKind> end;  // none: the session itself ends
  };
  for (const Case& c :
       {Case{"declined", files::StateKind::Declined},
        Case{"cancelled", files::StateKind::Cancelled}, Case{"expired", files::StateKind::Expired},
        Case{"failed", files::StateKind::Failed}, Case{"peer left", files::StateKind::PeerLeft},
        Case{"session ended", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    QueuedOffer q;
    ASSERT_TRUE(q.start());
    q.report(1, files::StateKind::Offered);
    q.report(1, files::StateKind::Accepted);
    ASSERT_TRUE(q.offered());

    if (c.end)
      q.report(1, *c.end);
    else
      q.f.handle->push(req::SessionEnded{1});
    EXPECT_FALSE(q.offered());
    EXPECT_FALSE(q.sent());
    if (c.end) {
      EXPECT_TRUE(q.session_runs(1));
      ASSERT_TRUE(q.offer_in(1, 0, 1)) << "offered again in the same session";
    } else {
      ASSERT_TRUE(q.offer_in(2, 1)) << "offered again in the next session";
    }
  }
}

// Picked files go only to the session the command prepared them for; an
// answer to a transfer goes to the session that holds it.
TEST(ContactChatService, OffersAndTransferAnswersGoToTheirSession) {
  ServiceFixture f;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  auto context = [&] {
    auto [tx, shot] = async::make_reply<req::FileContextAnswer>();
    f.handle->push(req::FileContext{kSvcAnna, std::move(tx)});
    return *f.wait(shot);
  };
  EXPECT_EQ(context().error(), kNotConnected);
  ASSERT_TRUE(f.ask<req::Open>([](auto r) { return req::Open{kSvcAnna, std::move(r)}; }));
  auto port = f.started(0);
  ASSERT_TRUE(port);
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna()})});
  auto got = context();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().session, 1u);
  EXPECT_EQ(got.value().files, f.starter->files);

  const auto c = f.dir / "out" / "c.txt";
  write_file(c, "ccc");
  auto offer = [&](std::uint64_t session) {
    auto prepared = engine::prepare_offer_files(c, f.dir / "staging", 1 << 20);
    EXPECT_TRUE(prepared);
    return f.ask<req::OfferFiles>([&](auto r) {
      return req::OfferFiles{"{" + kSvcAnna + "}", {prepared.value()}, session, std::move(r)};
    });
  };
  EXPECT_EQ(offer(2).error(), kConnectionLost) << "prepared for a session that is not Anna's";
  EXPECT_EQ(port->count("offer"), 0u);
  ASSERT_TRUE(offer(1));
  EXPECT_EQ(port->seen(), std::vector<std::string>{"offer c.txt"});

  auto command = [&](engine::FilesRequest::Value value) {
    auto [tx, shot] = async::make_reply<bool>();
    f.handle->push(req::TransferCommand{std::move(value), std::move(tx)});
    return f.wait(shot).value_or(false);
  };
  f.handle->push(req::SessionEventReceived{
      1, files_event({transfer(tid_of(2), "pa", "bild.png"), transfer(tid_of(3), "", "c.txt")})});
  EXPECT_TRUE(command(engine::files_cmd::Accept{tid_of(2)}));
  EXPECT_TRUE(command(engine::files_cmd::Cancel{tid_of(3)}));
  EXPECT_FALSE(command(engine::files_cmd::Decline{tid_of(9)})) << "no contact chat holds it";
  EXPECT_EQ(port->seen(),
            (std::vector<std::string>{"offer c.txt", "accept " + tid_of(2).to_string(), "cancel"}));
  const auto entries = f.inspect<std::vector<Entry>>(
      [](ContactChats& s) { return s.book().conversations[kSvcAnna].entries; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].dir, ChatEntryDir::In);
  EXPECT_EQ(entries[0].file, (FileRef{"bild.png", 3}));
  EXPECT_EQ(entries[1].dir, ChatEntryDir::Out);
  EXPECT_EQ(entries[1].file, (FileRef{"c.txt", 3}));
}

// A file offered before its sender's identity binding arrived waits for it
// (at most 2 s), so a contact's file is not taken for a stranger's.
TEST(ContactChatService, AFileWaitsForItsSendersBinding) {
  ServiceFixture f;
  ASSERT_TRUE(f.open_first(kSvcAnna));
  auto unbound = [](std::string id, std::string name) {
    auto p = proven(std::move(id), std::move(name), "");
    p.verified = false;
    p.card_contact.reset();
    return p;
  };
  auto files_in = [](ContactChats& s) {
    std::vector<std::string> out;
    for (const auto& [key, c] : s.book().conversations)
      for (const auto& e : c.entries)
        if (e.file) out.push_back(key);
    return out;
  };
  auto keys_with_files = [&] { return f.inspect<std::vector<std::string>>(files_in); };
  f.handle->push(req::SessionEventReceived{1, roster_event({unbound("pa", "Anna")})});
  f.handle->push(req::SessionEventReceived{1, files_event({transfer(tid_of(1), "pa", "a.txt")})});
  EXPECT_TRUE(keys_with_files().empty());
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna()})});
  EXPECT_EQ(keys_with_files(), std::vector<std::string>{kSvcAnna});

  const auto zoe = unbound("pz", "Zoe");
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna(), zoe})});
  f.handle->push(req::SessionEventReceived{
      1, files_event({transfer(tid_of(1), "pa", "a.txt"), transfer(tid_of(2), "pz", "z.txt")})});
  EXPECT_EQ(keys_with_files(), std::vector<std::string>{kSvcAnna}) << "Zoe is not bound yet";
  f.clock->advance(1999ms);
  EXPECT_EQ(keys_with_files(), std::vector<std::string>{kSvcAnna});
  f.clock->advance(1ms);
  ASSERT_TRUE(f.until([&](ContactChats& s) { return files_in(s).size() == 2; }));
  EXPECT_EQ(keys_with_files(), (std::vector<std::string>{kSvcAnna, "door:Zoe"}));
}

// Two contacts send "a.txt" into one session: the second is stored as
// "a-2.txt", and each transfer is found under the name it was stored as.
TEST(ContactChatService, FinishedFilesAreFoundWhereTheyWereStored) {
  ServiceFixture f;
  ASSERT_TRUE(f.open_first(kSvcAnna));
  const auto folder = f.dir / "received";
  const auto cy = proven("pc", "Cy", kSvcCyKey);
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna(), cy})});
  f.handle->push(req::SessionEventReceived{
      1, files_event({transfer(tid_of(1), "pa", "a.txt"), transfer(tid_of(2), "pc", "a.txt")})});
  ASSERT_TRUE(f.until([](ContactChats& s) {
    return s.book().conversations[kSvcAnna].entries.size() == 1 &&
           s.book().conversations.contains(kSvcCy) &&
           s.book().conversations[kSvcCy].entries.size() == 1;
  })) << "each sender's file in its own conversation";

  auto find = [&](proto::Uuid tid) {
    auto [tx, shot] = async::make_reply<std::optional<req::FoundTransfer>>();
    f.handle->push(req::FindTransfer{tid, std::move(tx)});
    return f.wait(shot).value_or(std::nullopt);
  };
  EXPECT_FALSE(find(tid_of(1))) << "not finished yet";
  const auto done = files_event({
      transfer(tid_of(1), "pa", "a.txt", files::StateKind::Done, folder / "a.txt"),
      transfer(tid_of(2), "pc", "a.txt", files::StateKind::Done, folder / "a-2.txt"),
  });
  for (int i = 0; i < 2; ++i) f.handle->push(req::SessionEventReceived{1, done});
  const auto first = find(tid_of(1)), second = find(tid_of(2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path, folder / "a.txt");
  EXPECT_EQ(second->path, folder / "a-2.txt");
  EXPECT_EQ(second->name, "a.txt");
  EXPECT_EQ(second->folder, folder);
  EXPECT_EQ(f.inspect<std::size_t>([](ContactChats& s) { return s.book().transfer_order.size(); }),
            2u)
      << "a file reported done twice is indexed once";
  ASSERT_TRUE(f.until([](ContactChats& s) {
    const auto& rows = s.book().conversations;
    return rows.at(kSvcCy).transfer_states.at(tid_of(2)).kind == files::StateKind::Done;
  }));

  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::ContactRemoved{kSvcCy, std::move(tx)});
  ASSERT_TRUE(f.wait(shot));
  EXPECT_FALSE(find(tid_of(2))) << "a removed contact's files are forgotten";
  EXPECT_TRUE(find(tid_of(1)));
}

// A peer offering file after file (offering and cancelling in a loop) gets
// 64 files into one session's history; the rest are declined once each.
// Names are cleaned whatever the engine passed on, and the index of finished
// files keeps the newest 1024.
TEST(ContactChatService, WhatPeersOfferIsBounded) {
  ServiceFixture f;
  auto port = f.open_first(kSvcAnna);
  ASSERT_TRUE(port);
  f.handle->push(req::SessionEventReceived{1, roster_event({proven_anna()})});
  std::vector<engine::TransferView> flood;
  for (std::uint8_t i = 0; i < 70; ++i)
    flood.push_back(transfer(tid_of(7, i), "pa", "x.bin",
                             i % 2 ? files::StateKind::Offered : files::StateKind::Cancelled));
  for (int i = 0; i < 2; ++i) f.handle->push(req::SessionEventReceived{1, files_event(flood)});
  EXPECT_EQ(f.inspect<std::size_t>(
                [](ContactChats& s) { return s.book().conversations[kSvcAnna].entries.size(); }),
            kMaxSessionInboundOffers);
  EXPECT_EQ(port->count("decline"), 3u) << "the open ones past the bound, once each";
  EXPECT_EQ(f.inspect<std::size_t>(
                [](ContactChats& s) { return s.book().sessions.at(1).transfers.size(); }),
            kMaxSessionInboundOffers)
      << "what is past the bound is not kept";

  const std::string long_name = std::string(5000, 'n') + ".txt";
  const struct {
    std::string offered;
    std::string shown;
  } names[] = {
      {"../../etc/passwd", "datei-"},
      {"", "datei-"},
      {"\x01\x02", "datei-"},
      {long_name, ""},
  };
  std::vector<engine::TransferView> odd;
  for (std::uint8_t i = 0; i < std::size(names); ++i)
    odd.push_back(transfer(tid_of(8, i), "pa", names[i].offered));
  f.inspect<bool>([](ContactChats& s) {
    s.book().sessions.at(1).inbound_offers = 0;
    return true;
  });
  f.handle->push(req::SessionEventReceived{1, files_event(odd)});
  const auto entries = f.inspect<std::vector<Entry>>(
      [](ContactChats& s) { return s.book().conversations[kSvcAnna].entries; });
  ASSERT_EQ(entries.size(), kMaxSessionInboundOffers + std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto& shown = entries[kMaxSessionInboundOffers + i].file->name;
    EXPECT_TRUE(shown.starts_with(names[i].shown)) << shown;
    EXPECT_LE(shown.size(), 200u);
    EXPECT_EQ(shown.find('/'), std::string::npos);
  }

  Conversations book(nullptr, {}, Instant{});
  for (std::uint16_t i = 0; i < kMaxTransferIndex + 6; ++i)
    book.index_transfer(tid_of(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
                        ContactTransfer{kSvcAnna, "f", 1, "/r/f", "/r"});
  EXPECT_EQ(book.transfer_index.size(), kMaxTransferIndex);
  EXPECT_FALSE(book.transfer_index.contains(tid_of(0, 5)));
  EXPECT_TRUE(book.transfer_index.contains(tid_of(0, 6)));
}

TEST(ContactChatService, OnlyAChangeOfTheContactsStatusesIsAnnounced) {
  async::Sender<Request> sender;
  ContactChatsHandle handle(sender);
  using S = std::vector<std::pair<std::string, std::uint8_t>>;
  EXPECT_TRUE(handle.statuses_changed(S{{kSvcAnna, 0}, {kSvcBo, 255}}));
  EXPECT_FALSE(handle.statuses_changed(S{{kSvcAnna, 0}, {kSvcBo, 255}}));
  EXPECT_TRUE(handle.statuses_changed(S{{kSvcBo, 255}, {kSvcAnna, 0}})) << "the order counts";
  EXPECT_TRUE(handle.statuses_changed(S{{kSvcBo, 255}, {kSvcAnna, 3}}));
}

Answer open_key(ServiceFixture& f, const std::string& key) {
  return f.ask<req::Open>([&](auto r) { return req::Open{key, std::move(r)}; });
}

std::optional<std::string> last_error(ServiceFixture& f) {
  return f.inspect<std::optional<std::string>>([](ContactChats& s) { return s.book().last_error; });
}

// At most four sessions, the door session among them: a fifth start leaves
// its text without a log line, and the next start that goes through clears it.
TEST(ContactChatSessions, AFifthSessionIsRefusedQuietlyAndALaterStartClearsTheText) {
  ServiceFixture f;
  log::Capture logs;
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  const std::string keys[] = {kSvcAnna, kSvcBo, kSvcCleo, kSvcDan};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(open_key(f, keys[i]));
    ASSERT_TRUE(f.started(i)) << keys[i];
  }
  f.handle->push(req::DoorPresence{{"visitor"}});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.book().last_error == kTooManyChats; }));
  EXPECT_EQ(f.starter->count(), 4u);
  EXPECT_TRUE(logs.events_for(kChatLogTarget).empty());
  // Opening a contact whose session runs changes nothing, not even the text.
  ASSERT_TRUE(open_key(f, kSvcAnna));
  EXPECT_EQ(last_error(f), std::string(kTooManyChats));

  f.handle->push(req::SessionEnded{1});
  f.handle->push(req::DoorPresence{{"visitor"}});
  ASSERT_TRUE(f.started(4));
  EXPECT_EQ(f.starter->started_for.back(), std::nullopt) << "the door session";
  EXPECT_FALSE(last_error(f));
}

// Refused starts through the engine's starter on a fake media engine: each
// is logged once and shown with its text; nothing is left running.
TEST(ContactChatSessions, RefusedStartsAreLoggedAndShownWithTheirText) {
  const struct {
    const char* what;
    bool door;                       // else a contact session for Anna
    bool contact_gone;               // Anna vanished from the store before the start
    std::optional<std::string> own;  // the personal room
    std::uint64_t kept;              // the engine's kept connections
    bool calls;                      // a call service to lend the engine
    std::string_view text;
  } rows[] = {
      {"a contact removed before its start", false, true, "ABCD-EFGH-JKLM-NPQR-STUV", 0, true,
       kNotStored},
      {"a door session without a personal room", true, false, std::nullopt, 0, true,
       kNoPersonalRoom},
      {"an engine that keeps 512 connections", true, false, "ABCD-EFGH-JKLM-NPQR-STUV", 512, true,
       kConnectionLimit},
      {"no call service", false, false, "ABCD-EFGH-JKLM-NPQR-STUV", 0, false, kNoMediaEngine},
  };
  for (const auto& row : rows) {
    // The engine's starter; its sessions would run on a pool of their own.
    boost::asio::thread_pool engine_pool{1};
    EngineSessionDeps d;
    d.executor = engine_pool.get_executor();
    d.context = [&]() -> tavro::support::Result<ChatSessionContext, std::string> {
      ChatSessionContext c;
      c.display_name = "Ada";
      c.own_room = row.own;
      return c;
    };
    d.contact_room = [](const StoredContact&) -> std::optional<std::string> {
      return "BCDE-FGHJ-KLMN-PQRS-TUVW";
    };
    auto engine = std::make_shared<rtc::testing::CountingFactory>(row.kept);
    d.factory =
        [&, engine]() -> tavro::support::Result<std::shared_ptr<rtc::RtcFactory>, std::string> {
      if (!row.calls) return tavro::support::err(std::string(kNoMediaEngine));
      return std::shared_ptr<rtc::RtcFactory>(engine);
    };
    ServiceFixture f({}, std::make_shared<EngineSessionStarter>(std::move(d)));
    log::Capture logs;
    f.handle->push(req::LoadAll{});
    ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); })) << row.what;
    if (row.contact_gone) f.contacts_without(kSvcAnna);
    if (row.door)
      f.handle->push(req::DoorPresence{{"visitor"}});
    else
      ASSERT_TRUE(open_key(f, kSvcAnna)) << row.what;
    ASSERT_TRUE(f.until([&](ContactChats& s) { return s.book().last_error == row.text; }))
        << row.what << ": " << last_error(f).value_or("none");
    EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) { return s.book().sessions.empty(); }));
    const auto events = logs.events_for(kChatLogTarget);
    ASSERT_EQ(events.size(), 1u) << row.what;
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "a contact-chat session could not start");
  }
}

// The door session: started when someone new is at the door, never for its
// own presence; one that met nobody holds the next back until 120 s after
// its own start, one that met somebody does not.
TEST(ContactChatSessions, TheDoorSessionRuleAndItsRetry) {
  ServiceFixture f;
  f.handle->push(req::DoorPresence{{"v1"}});
  auto first = f.started(0);
  ASSERT_TRUE(first);
  // Its own presence is acted on: listing it starts nothing, also once it ended.
  f.handle->push(req::DoorPresence{{"v1", "own-1"}});
  f.clock->advance(30s);
  f.handle->push(req::SessionEnded{1});
  f.handle->push(req::DoorPresence{{"own-1"}});
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) { return s.book().sessions.empty(); }));
  EXPECT_EQ(f.starter->count(), 1u);

  // It met nobody: a newcomer 30 s after its start waits for the retry at 120 s.
  const Instant start = f.clock->now() - 30s;
  f.handle->push(req::DoorPresence{{"own-1", "v2"}});
  EXPECT_EQ(f.inspect<std::optional<Instant>>([](ContactChats& s) { return s.door_retry(); }),
            start + 120s);
  f.clock->advance(89s);
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) { return s.book().sessions.empty(); }));
  EXPECT_EQ(f.starter->count(), 1u);
  f.clock->advance(1s);
  auto second = f.started(1);
  ASSERT_TRUE(second) << "the retry deadline ran the rule again";

  // This one meets its visitor, so the next newcomer after its end starts one at once.
  engine::ParticipantView visitor;
  visitor.id = "v2";
  visitor.name = "Vera";
  visitor.link_state = 1;
  auto view = std::make_shared<engine::SessionView>();
  view->participants = {visitor};
  f.handle->push(req::SessionEventReceived{2, engine::ev::StateView{view}});
  f.handle->push(req::SessionEnded{2});
  f.handle->push(req::DoorPresence{{"v3"}});
  EXPECT_TRUE(f.started(2));

  // A call start clears the door: the retry deadline too.
  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::CloseForCall{std::nullopt, std::move(tx)});
  EXPECT_EQ(f.wait(shot), true);
  EXPECT_EQ(f.starter->count(), 3u);
}

// A contact not known to be reachable gets one presence probe, not a
// session; an available answer starts the session, a busy one does not.
TEST(ContactChatSessions, AnUnknownContactIsProbedOnceBeforeASessionStarts) {
  ServiceFixture f;
  f.set_statuses({{kSvcAnna, std::nullopt}, {kSvcBo, forms::ContactStatus::Busy}});
  f.handle->push(req::LoadAll{});
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.loaded(); }));
  ASSERT_TRUE(open_key(f, kSvcAnna));
  ASSERT_TRUE(f.send(kSvcAnna, "hallo"));
  ASSERT_TRUE(f.until([&](ContactChats&) { return f.probed().size() == 1; }));
  ASSERT_TRUE(open_key(f, kSvcAnna));
  EXPECT_EQ(f.inspect<std::set<std::string>>([](ContactChats& s) { return s.pending_probes(); }),
            std::set<std::string>{kSvcAnna})
      << "one probe at a time per contact";
  ASSERT_TRUE(open_key(f, kSvcBo));
  ASSERT_TRUE(f.until([&](ContactChats&) { return f.probed().size() == 2; }));
  EXPECT_EQ(f.probed(), (std::vector<std::string>{kSvcAnna, kSvcBo}));
  EXPECT_EQ(f.starter->count(), 0u);

  f.answer_probe(1, 2);  // Bo is busy
  f.answer_probe(0, 0);  // Anna is available and has a text waiting
  auto port = f.started(0);
  ASSERT_TRUE(port);
  EXPECT_EQ(f.starter->started_for, (std::vector<std::optional<std::string>>{kSvcAnna}));
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) { return s.pending_probes().empty(); }));
  // Cleo's text waits; her probe finds nothing. The start pass skips contacts
  // whose status is unknown: it probes nobody.
  ASSERT_TRUE(f.send(kSvcCleo, "hallo"));
  ASSERT_TRUE(f.until([&](ContactChats&) { return f.probed().size() == 3; }));
  f.answer_probe(2, std::nullopt);
  ASSERT_TRUE(f.until([](ContactChats& s) { return s.pending_probes().empty(); }));
  f.handle->push(req::ContactsChanged{});
  EXPECT_TRUE(f.inspect<bool>([](ContactChats& s) { return s.pending_probes().empty(); }));
}

// A text that comes before its sender's identity binding (the engine reports
// a turn's texts before its roster) waits for it, and for the stored
// contacts that the service had not read yet, and lands in the contact's
// conversation; a sender who never binds is put at the door after 2 s.
TEST(ContactChatSessions, ATextWaitsForItsSendersBindingAtMostTwoSeconds) {
  ServiceFixture f;
  f.handle->push(req::DoorPresence{{"pa"}});
  ASSERT_TRUE(f.started(0));
  auto unbound = proven_anna();
  unbound.card_contact.reset();
  engine::ParticipantView guest;
  guest.id = "pg";
  guest.name = "Gast";
  guest.link_state = 1;
  f.handle->push(req::SessionEventReceived{1, roster_event({unbound, guest})});
  session::ChatRow hers{*proto::Uuid::parse("00000000-0000-4000-8000-0000000000aa"), 1,
                        std::string("pa"), "Anna", "Hallo"};
  session::ChatRow guests{*proto::Uuid::parse("00000000-0000-4000-8000-0000000000bb"), 2,
                          std::string("pg"), "Gast", "Hi"};
  f.handle->push(req::SessionEventReceived{1, chat_event({hers, guests})});
  const auto has = [&](std::string key) {
    return f.inspect<bool>([key](ContactChats& s) { return s.book().conversations.contains(key); });
  };
  EXPECT_FALSE(has("door:Anna"));
  EXPECT_FALSE(has("door:Gast"));
  auto known = proven_anna();
  known.contact_known = true;  // the session's contact book knows her
  f.handle->push(req::SessionEventReceived{1, roster_event({known, guest})});
  ASSERT_TRUE(f.until([](ContactChats& s) {
    return s.book().conversations.contains(kSvcAnna) &&
           s.book().conversations[kSvcAnna].entries.size() == 1;
  }));
  EXPECT_FALSE(has("door:Anna"));
  EXPECT_FALSE(has("door:Gast")) << "the guest's two seconds are not over";
  f.clock->advance(2s);
  EXPECT_TRUE(
      f.until([](ContactChats& s) { return s.book().conversations.contains("door:Gast"); }));
}

// A peer that sends faster than its binding can arrive holds back no more
// than the bound: past it the oldest texts are placed at once, in order.
TEST(ContactChatSessions, HeldTextsAreBounded) {
  ServiceFixture f;
  f.handle->push(req::DoorPresence{{"pg"}});
  ASSERT_TRUE(f.started(0));
  engine::ParticipantView guest;
  guest.id = "pg";
  guest.name = "Gast";
  guest.link_state = 1;
  f.handle->push(req::SessionEventReceived{1, roster_event({guest})});
  constexpr std::size_t kSent = kMaxHeldTexts + 44;
  std::vector<session::ChatRow> rows;
  for (std::size_t i = 0; i < kSent; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", i + 1);
    rows.push_back(
        {*proto::Uuid::parse(id), i + 1, std::string("pg"), "Gast", "t" + std::to_string(i)});
  }
  f.handle->push(req::SessionEventReceived{1, chat_event(rows)});
  ASSERT_TRUE(f.until([](ContactChats& s) {
    return s.book().conversations.contains("door:Gast") &&
           s.book().conversations["door:Gast"].entries.size() == 44;
  })) << "the guest's two seconds are not over: only the texts past the bound are placed";
  EXPECT_EQ(f.inspect<std::string>([](ContactChats& s) {
    return s.book().conversations["door:Gast"].entries.front().text.value_or("");
  }),
            "t0");
  f.clock->advance(2s);
  EXPECT_TRUE(f.until([&](ContactChats& s) {
    return s.book().conversations["door:Gast"].entries.size() == kSent;
  }));
}

// A start whose blocking part is still on the pool when a call starts never
// runs: the door stays shut until the door service reports presence again.
TEST(ContactChatSessions, AStartUnderWayWhenACallStartsNeverRuns) {
  std::latch release(1);
  ServiceFixture f;
  f.starter->first_prepare_gate = [&] { release.wait(); };
  f.handle->push(req::DoorPresence{{"v1"}});
  ASSERT_TRUE(f.until([&](ContactChats&) { return f.starter->prepares == 1; }));
  auto [tx, shot] = async::make_reply<bool>();
  f.handle->push(req::CloseForCall{std::nullopt, std::move(tx)});
  EXPECT_EQ(f.wait(shot), true);
  release.count_down();
  f.handle->push(req::DoorPresence{{"v2"}});
  ASSERT_TRUE(f.started(0));
  EXPECT_EQ(f.starter->ordinals, std::vector<int>{2}) << "only the start after the call's";
  EXPECT_EQ(f.inspect<std::size_t>([](ContactChats& s) { return s.book().sessions.size(); }), 1u);
}

// The service's end leaves its sessions one after the other, each awaited
// before the next, and finishes only after the last.
TEST(ContactChatService, TheEndWaitsForEachSessionInTurn) {
  ServiceFixture f;
  auto anna = f.open_first(kSvcAnna);
  ASSERT_TRUE(anna);
  ASSERT_TRUE(open_key(f, kSvcBo));
  auto bo = f.started(1);
  ASSERT_TRUE(bo);
  anna->hold_end = true;
  bo->hold_end = true;
  const auto soon = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  };
  f.handle->close();
  ASSERT_TRUE(soon([&] { return anna->count("leave") == 1; }));
  EXPECT_EQ(f.done.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(bo->count("leave"), 0u) << "the first session is still ending";
  anna->end->complete(true);
  ASSERT_TRUE(soon([&] { return bo->count("leave") == 1; }));
  EXPECT_EQ(f.done.wait_for(50ms), std::future_status::timeout);
  bo->end->complete(true);
  EXPECT_EQ(f.done.wait_for(10s), std::future_status::ready);
}

TEST(ContactChatCommands, KeyAndMessageTables) {
  std::string four_byte_name;
  for (int i = 0; i < 64; ++i) four_byte_name += "\xF0\x9F\x98\x80";
  const struct {
    std::string key;
    bool ok;
  } keys[] = {
      {"door:" + four_byte_name, true},  // 261 bytes: the longest door key the service makes
      {"door:" + four_byte_name + "a", false},
      {"door:" + std::string(64, 'a'), true},
      {"door:" + std::string(65, 'a'), false},
      {"door:", false},
      {"door:Guest", true},
      {"door: Anna", false},
      {kSvcAnna, true},
      {"{" + kSvcAnna + "}", true},
      {"urn:uuid:" + kSvcAnna, true},
      {"URN:UUID:" + kSvcAnna, true},
      {"Urn:Uuid:" + kSvcAnna, true},
      {"urn:uuid " + kSvcAnna, false},
      {kSvcAnna.substr(1), false},
      {"Anna", false},
  };
  for (const auto& k : keys) EXPECT_EQ(validate_conversation_key(k.key).ok(), k.ok) << k.key;

  std::string three_byte;
  for (int i = 0; i < 1366; ++i) three_byte += "\xE2\x82\xAC";
  EXPECT_EQ(validate_chat_message(" \t\n").error(), kMessageEmpty);
  EXPECT_EQ(validate_chat_message("  " + std::string(4096, 'x') + "  ").value(),
            std::string(4096, 'x'));
  EXPECT_EQ(validate_chat_message(three_byte).error(), kMessageTooLong);
  EXPECT_EQ(door_conversation_key("  Anna "), "door:Anna");
}

// A contact that is not among those read last is read once more; a read
// that fails answers the contacts' text, one that finds nobody the gone one.
TEST(ContactChatCommands, AReloadOfTheContactsAnswersWithItsOwnText) {
  std::atomic<bool> fail{false};
  ServiceFixture f([&] {
    if (fail) throw std::runtime_error("the store went away");
  });
  const std::string stranger = "9d8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c99";
  EXPECT_EQ(open_key(f, stranger).error(), kNotStored);
  fail = true;
  EXPECT_EQ(open_key(f, stranger).error(), kContactsNotRead);
  EXPECT_EQ(f.send(stranger, "hallo").error(), kContactsNotRead);
}

TEST(ContactChatCommands, ABadKeyIsReportedBeforeAnEmptyText) {
  ServiceFixture f;
  EXPECT_EQ(f.send("door: Anna", "   ").error(), kKeyInvalid);
  // A contact key behind the URN prefix in capitals is a key like any other.
  EXPECT_EQ(f.send("URN:UUID:" + kSvcAnna, "   ").error(), kMessageEmpty);
  EXPECT_EQ(f.send("door:Anna", "   ").error(), kMessageEmpty);
  EXPECT_EQ(f.send("door:Anna", "hallo").error(), kGone) << "no visitor of that name";
}

}  // namespace
}  // namespace qev::app::contact_chat
