// Chat sessions on the real engine: a contact's session, started by the
// service, meets the contact's door session in the contact's room on the
// loopback signaling server, and texts go both ways over real WebRTC.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/app/contact_chat/engine_sessions.hpp"
#include "qev/app/contact_chat/history.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/signal_server/server.hpp"
#include "runtime.hpp"

namespace qev::app::contact_chat {
namespace {

using namespace std::chrono_literals;

const std::string kBeaId = "4f1e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c11";
const std::string kAdaId = "6a1e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c13";
const std::string kBeaRoom = "ABCD-EFGH-JKLM-NPQR-STUV";
const std::string kAdaRoom = "BCDE-FGHJ-KLMN-PQRS-TUVW";

// An empty own_room leaves the side without a personal room, and a null signer leaves it without
// an identity key to prove.
ChatSessionContext context_for(const std::string& name, const std::string& url,
                               std::optional<std::string> own_room,
                               std::shared_ptr<const crypto::IdentityKey> signer) {
  ChatSessionContext c;
  c.settings.signaling.url = url;
  c.display_name = name;
  c.app_version = "0.19.2";
  c.own_room = std::move(own_room);
  c.contact_signer = std::move(signer);
  return c;
}

// One user's session starter with its surroundings replaced by fixed answers. Without an engine
// the factory pointer is null, and the factory callback turns that into kNoMediaEngine.
struct Side {
  Side(boost::asio::any_io_executor ex, ChatSessionContext context, bool with_engine = true,
       std::optional<fs::path> files = std::nullopt)
      : factory(with_engine ? rtc::native::NativeRtcFactory::create_for_tests(ex, {{"127.0.0.1"}})
                            : nullptr) {
    EngineSessionDeps d;
    d.executor = ex;
    d.context = [context]() -> tavro::support::Result<ChatSessionContext, std::string> {
      return context;
    };
    // One contact has a room here. Any other id gets the empty answer, which the refusal test
    // relies on for its contact that is no longer stored.
    d.contact_room = [](const StoredContact& c) -> std::optional<std::string> {
      if (c.id == kBeaId) return kBeaRoom;
      return std::nullopt;
    };
    d.factory =
        [f = factory]() -> tavro::support::Result<std::shared_ptr<rtc::RtcFactory>, std::string> {
      if (!f) return tavro::support::err(std::string(kNoMediaEngine));
      return f;
    };
    if (files)
      d.receive_folders =
          [files =
               *files](const core::Settings&) -> tavro::support::Result<SessionFiles, std::string> {
        return SessionFiles{files / "received" / proto::Uuid::random_v4().to_string(),
                            files / "staging", 1 << 20};
      };
    starter = std::make_shared<EngineSessionStarter>(std::move(d));
  }
  std::shared_ptr<rtc::RtcFactory> factory;
  std::shared_ptr<EngineSessionStarter> starter;
};

// A chat state's rows from others, as (sender, text).
std::vector<std::pair<std::string, std::string>> inbound_rows(const engine::SessionEvent& e) {
  std::vector<std::pair<std::string, std::string>> out;
  auto* chat = std::get_if<engine::ev::Chat>(&e);
  if (!chat) return out;
  // The event is held through a base type; the cast gives null for one that is not a ChatEvent.
  auto* ce = dynamic_cast<const engine::ChatEvent*>(chat->event.get());
  if (!ce) return out;
  if (auto* s = std::get_if<engine::ChatEvent::State>(&ce->value))
    for (const auto& row : s->view.rows)
      if (row.sender) out.emplace_back(*row.sender, row.text);
  return out;
}

// The server and the engines run on rt, the services on one thread of their own, and file work on
// a third pool. The test thread looks into a service through requests and does not touch its state
// directly.
class EngineChat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = signal_server::SignalServer::start(rt.executor(), {});
    ASSERT_TRUE(s);
    server = std::move(*s);
    const char* base = std::getenv("TMPDIR");
    // The process id keeps runs at the same time apart, and leftovers of an earlier run with the
    // same id are removed first.
    dir = fs::path(base ? base : "/tmp") / ("chat-engine-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override {
    // The server is null when SetUp failed to start it.
    if (server) server->stop();
    fs::remove_all(dir);
  }
  // A user's contact chat service on its own task, with its history files
  // in `chats`.
  std::shared_ptr<ContactChatsHandle> start_service(Side& side, std::vector<StoredContact> contacts,
                                                    fs::path chats) {
    ServiceDeps d;
    auto snapshot = state::AppSnapshot::make(core::Settings{}, "0.0.0-test", state::ShellInfo{});
    forms::ContactItem bea;
    bea.id = kBeaId;
    // An Available status makes the service start the session at once. Without it the service
    // would turn to a presence probe, and none is set up here.
    bea.status = forms::ContactStatus::Available;  // her door answered the status look
    snapshot.contacts.items.push_back(bea);
    d.app_state = std::make_shared<state::AppState>(std::move(snapshot));
    d.clock = clock;
    d.blocking = blocking.get_executor();
    d.chats_folder = std::move(chats);
    d.load_contacts =
        [contacts]() -> tavro::support::Result<std::vector<StoredContact>, std::string> {
      return contacts;
    };
    d.sessions = side.starter;
    // The ids count up from 1 in the last byte, so the first 255 are distinct across both services
    // of a test.
    d.new_id = [this] {
      proto::Uuid id;
      id.bytes[15] = static_cast<std::uint8_t>(++ids);
      return id;
    };
    // Time moves on with the ids handed out: after three ids it reads 30. Entries made later thus
    // do not get an earlier time, without any use of the real clock.
    d.unix_millis = [this] { return static_cast<std::int64_t>(ids) * 10; };
    auto made = make_contact_chats(std::move(d));
    // The starter learns where to deliver before the service runs, so the first session it starts
    // already has a receiver for its events.
    side.starter->deliver_to(made.handle);
    services.push_back(boost::asio::co_spawn(
        service_runtime, ContactChats::run(made.service, std::move(made.requests)),
        boost::asio::use_future));
    return made.handle;
  }
  // The service of Ada, who has Bea as a contact.
  std::shared_ptr<ContactChatsHandle> start_ada(Side& ada) {
    auto handle = start_service(ada, {{kBeaId, "Bea", bea_key->public_key().str()}}, dir / "chats");
    done = std::move(services.back());
    services.pop_back();
    return handle;
  }
  template <class T>
  std::optional<T> answer(std::shared_ptr<async::OneShot<T>> shot) {
    auto f = boost::asio::co_spawn(service_runtime, shot->wait(), boost::asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  template <class T>
  T inspect(ContactChatsHandle& h, std::function<T(ContactChats&)> read) {
    auto promise = std::make_shared<std::promise<T>>();
    h.push(req::Resume{[promise, read](ContactChats& s) { promise->set_value(read(s)); }});
    return promise->get_future().get();
  }
  // Polls every 20 ms against the real clock, apart from the VirtualClock the services use. The
  // condition is evaluated on the service's thread, so anything it captures has to outlive the
  // call.
  bool until(ContactChatsHandle& h, std::function<bool(ContactChats&)> pred,
             std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (inspect<bool>(h, pred)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared before the server so that it is destroyed after it; the server runs on its executor.
  signal::testing::Runtime rt{4};
  std::unique_ptr<signal_server::SignalServer> server;
  fs::path dir;
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  // The service pool has a single thread, so the services on it do not run at the same moment.
  // Blocking steps go to the other pool and leave that thread free.
  boost::asio::thread_pool service_runtime{1}, blocking{2};
  std::shared_ptr<ContactChats> service;
  std::future<void> done;
  std::vector<std::future<void>> services;
  std::atomic<int> ids{0};
  // The same key signs for Bea's side and gives the identity stored in Ada's contact, which is
  // what lets Ada's session recognise her.
  std::shared_ptr<const crypto::IdentityKey> bea_key =
      std::make_shared<const crypto::IdentityKey>(crypto::IdentityKey::generate());
};

TEST_F(EngineChat, AContactsSessionMeetsTheDoorSessionAndTextsGoBothWays) {
  Side ada(rt.executor(), context_for("Ada", server->url(), kAdaRoom, nullptr));
  Side bea(rt.executor(), context_for("Bea", server->url(), kBeaRoom, bea_key));

  // Bea's door session in her own room; her events land in a plain queue.
  auto [bea_tx, bea_rx] = async::make_queue<Request>();
  auto bea_events = std::make_shared<ContactChatsHandle>(bea_tx);
  bea.starter->deliver_to(bea_events);
  auto prepared = bea.starter->prepare(std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  // The 7 is an arbitrary session number; the events read below must carry it back.
  auto door = bea.starter->start(7, prepared.value());
  ASSERT_TRUE(door) << door.error();
  EXPECT_EQ(door->participant_id.size(), 32u);
  EXPECT_FALSE(door->door_link) << "a door session shares no room";

  auto ada_chats = start_ada(ada);
  // Loading has to be finished before the text is sent, so the test waits for it instead of
  // relying on the order of the two requests.
  ada_chats->push(req::LoadAll{});
  ASSERT_TRUE(until(*ada_chats, [](ContactChats& s) { return s.loaded(); }));
  auto [tx, shot] = async::make_reply<Answer>();
  // The text becomes outgoing work, and with the contact listed as Available that leads to a
  // session. The reply shows that the service took the text; its arrival is checked in the loop
  // below.
  ada_chats->push(req::Send{kBeaId, "Hallo Bea", std::move(tx)});
  auto sent = boost::asio::co_spawn(service_runtime, shot->wait(), boost::asio::use_future).get();
  ASSERT_TRUE(sent && *sent);

  // Bea's door session receives Ada's text, as every event, under its number.
  std::string ada_id;
  const auto end = std::chrono::steady_clock::now() + 90s;
  // Events of the connection come before the text, so the loop reads on until one has a row with
  // it. Both the loop and each single wait have a limit, so a silent queue fails the test instead
  // of hanging it.
  while (ada_id.empty() && std::chrono::steady_clock::now() < end) {
    auto r = boost::asio::co_spawn(rt.executor(), bea_rx.next(), boost::asio::use_future);
    ASSERT_EQ(r.wait_for(90s), std::future_status::ready);
    auto request = r.get();
    ASSERT_TRUE(request);
    auto* e = std::get_if<req::SessionEventReceived>(&*request);
    ASSERT_NE(e, nullptr) << "only session events reach the service while it runs";
    EXPECT_EQ(e->session, 7u);
    for (const auto& [sender, text] : inbound_rows(e->event))
      if (text == "Hallo Bea") ada_id = sender;
  }
  ASSERT_FALSE(ada_id.empty()) << "Ada's text never reached Bea";

  // Ada's session proved Bea's identity, so the answer lands in Bea's
  // conversation, and Ada's own text came back confirmed.
  door->port->send_text(proto::Uuid{}, "Hallo Ada");
  ASSERT_TRUE(until(*ada_chats,
                    [](ContactChats& s) {
                      auto& entries = s.book().conversations[kBeaId].entries;
                      // The size is tested first, so the two entries are read only when they
                      // exist.
                      return entries.size() == 2 && entries[0].state == ChatEntryState::Sent &&
                             entries[1].state == ChatEntryState::Received;
                    }))
      << "Ada's history: the text sent and the answer received; "
      << inspect<std::string>(*ada_chats, [](ContactChats& s) {
           std::string out;
           for (const auto& [key, c] : s.book().conversations)
             for (const auto& e : c.entries)
               out += key + ":" + e.text.value_or("") + ":" +
                      std::to_string(static_cast<int>(e.state)) + " ";
           return out;
         });
  // A copy taken on the service's thread, so the checks below can read it freely.
  const auto entries = inspect<std::vector<Entry>>(
      *ada_chats, [](ContactChats& s) { return s.book().conversations[kBeaId].entries; });
  EXPECT_EQ(entries[0].text, "Hallo Bea");
  EXPECT_EQ(entries[0].dir, ChatEntryDir::Out);
  EXPECT_EQ(entries[1].text, "Hallo Ada");
  EXPECT_EQ(entries[1].dir, ChatEntryDir::In);
  const auto path = chat_history_path(dir / "chats", kBeaId);
  ASSERT_TRUE(path);
  // The file is written apart from the change in memory, so it is polled too. Loading it anew
  // shows that both entries and their states survive on disk.
  ASSERT_TRUE(until(*ada_chats, [&](ContactChats&) {
    const auto on_disk = load_history_file(*path).history.entries;
    return on_disk.size() == 2 && on_disk[0].state == ChatEntryState::Sent &&
           on_disk[1].state == ChatEntryState::Received;
  })) << "the history file shows the text sent and the answer received";

  // Bea leaves: her door session's end comes back once its task is done, and
  // Ada's session ends with its emptied room.
  door->port->leave();
  bool ended = false;
  while (!ended) {
    auto r = boost::asio::co_spawn(rt.executor(), bea_rx.next(), boost::asio::use_future);
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    auto request = r.get();
    ASSERT_TRUE(request);
    if (auto* e = std::get_if<req::SessionEnded>(&*request)) {
      EXPECT_EQ(e->session, 7u);
      ended = true;
    }
  }
  EXPECT_TRUE(until(*ada_chats, [](ContactChats& s) { return s.book().sessions.empty(); }));

  // The order matters: closing and releasing the handle lets the service's task end, and done
  // confirms it. Joining a pool waits for its outstanding work and would hang on a service still
  // running.
  ada_chats->close();
  ada_chats.reset();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  service_runtime.join();
  blocking.join();
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Ada offers two files named "a.txt" to Bea (one queued before any session,
// one picked while they are connected). Bea's door session receives both
// once she accepts them; each is found where it was stored, and both
// histories record them.
TEST_F(EngineChat, FilesGoFromAContactsSessionToTheDoorSession) {
  // Unlike in the test above, this side has a key too. Bea's service stores it with its contact,
  // so the files are filed under that contact and not under a door visitor.
  auto ada_key = std::make_shared<const crypto::IdentityKey>(crypto::IdentityKey::generate());
  Side ada(rt.executor(), context_for("Ada", server->url(), kAdaRoom, ada_key), true, dir / "ada");
  Side bea(rt.executor(), context_for("Bea", server->url(), kBeaRoom, bea_key), true, dir / "bea");
  auto ada_chats = start_ada(ada);
  // The history folder lies under this side's own directory, apart from the other side's "chats".
  auto bea_chats =
      start_service(bea, {{kAdaId, "Ada", ada_key->public_key().str()}}, dir / "bea" / "chats");

  // Someone at Bea's door: her service starts the door session.
  bea_chats->push(req::LoadAll{});
  // The name is one the service has not acted on, and no earlier door session holds it back, so
  // the door rule starts one.
  bea_chats->push(req::DoorPresence{{"visitor"}});
  std::optional<SessionFiles> door_files;
  ASSERT_TRUE(until(*bea_chats, [&](ContactChats& s) {
    for (const auto& [number, session] : s.book().sessions)
      if (!session.contact_key) door_files = session.files;
    return door_files.has_value();
  })) << "Bea's door session with its receive folder";

  // Equal names from different folders force a clash in the receive folder.
  const auto first = dir / "out1" / "a.txt", second = dir / "out2" / "a.txt";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  // 40000 bytes and four more, against four bytes for the second file, so sizes and contents both
  // differ.
  std::ofstream(first, std::ios::binary) << std::string(40000, 'x') << "eins";
  std::ofstream(second, std::ios::binary) << "zwei";
  ada_chats->push(req::LoadAll{});
  ASSERT_TRUE(until(*ada_chats, [](ContactChats& s) { return s.loaded(); }));
  auto [tx, shot] = async::make_reply<Answer>();
  // No session exists yet. The queued file is outgoing work and brings one about, as a text would.
  ada_chats->push(req::QueueFile{kBeaId, first.string(), std::move(tx)});
  auto queued = answer(shot);
  ASSERT_TRUE(queued && *queued);

  // Bea accepts each file once her service lists it under Ada.
  auto accept_next = [&](std::size_t count) -> std::optional<proto::Uuid> {
    std::optional<proto::Uuid> tid;
    EXPECT_TRUE(until(*bea_chats,
                      [&](ContactChats& s) {
                        // Looked up with find because operator[] would create the conversation
                        // just by polling for it.
                        auto c = s.book().conversations.find(kAdaId);
                        if (c == s.book().conversations.end() || c->second.entries.size() != count)
                          return false;
                        tid = c->second.entries.back().id;
                        return true;
                      }))
        << "file " << count << " never reached Bea's conversation with Ada";
    if (!tid) return std::nullopt;
    auto [tx, shot] = async::make_reply<bool>();
    bea_chats->push(req::TransferCommand{engine::files_cmd::Accept{*tid}, std::move(tx)});
    EXPECT_EQ(answer(shot), true);
    return tid;
  };
  // The received file as `find_transfer` asks for it, once it finished.
  auto find = [&](const proto::Uuid& tid) -> std::optional<req::FoundTransfer> {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      // Each round needs a new reply pair, since the sending half is moved into the request.
      auto [tx, shot] = async::make_reply<std::optional<req::FoundTransfer>>();
      bea_chats->push(req::FindTransfer{tid, std::move(tx)});
      if (auto found = answer(shot); found && *found) return *found;
      std::this_thread::sleep_for(20ms);
    }
    // The fatal ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded and an empty result returned. The caller then stops on it.
    ADD_FAILURE() << "the file never finished";
    return std::nullopt;
  };
  const auto tid1 = accept_next(1);
  ASSERT_TRUE(tid1);
  const auto found1 = find(*tid1);
  ASSERT_TRUE(found1);
  EXPECT_EQ(read_bytes(found1->path), read_bytes(first));

  // The second, picked while connected: prepared for the session that carries Bea.
  auto [ctx_tx, ctx_shot] = async::make_reply<req::FileContextAnswer>();
  // The answer names the session that carries the contact and its staging folder. The file is
  // prepared in that folder, and the offer passes the session number along, so both refer to the
  // same session.
  ada_chats->push(req::FileContext{kBeaId, std::move(ctx_tx)});
  auto context = answer(ctx_shot);
  ASSERT_TRUE(context && *context);
  ASSERT_TRUE(context->value().files);
  auto prepared = engine::prepare_offer_files(second, context->value().files->staging, 1 << 20);
  ASSERT_TRUE(prepared);
  auto [offer_tx, offer_shot] = async::make_reply<Answer>();
  ada_chats->push(
      req::OfferFiles{kBeaId, {prepared.value()}, context->value().session, std::move(offer_tx)});
  auto offered = answer(offer_shot);
  ASSERT_TRUE(offered && *offered);
  const auto tid2 = accept_next(2);
  ASSERT_TRUE(tid2);
  const auto found2 = find(*tid2);
  ASSERT_TRUE(found2);
  EXPECT_EQ(read_bytes(found2->path), "zwei");
  EXPECT_EQ(found2->name, "a.txt");
  // Both files lie in one folder, the one noted when the door session appeared. The second
  // therefore had to be stored under another file name, while the name shown stays "a.txt".
  EXPECT_EQ(found2->path.parent_path(), found1->path.parent_path());
  EXPECT_NE(found2->path, found1->path) << "the second a.txt has a name of its own";
  EXPECT_EQ(found2->folder, door_files->folder);

  auto [off_tx, off_shot] = async::make_reply<bool>();
  // Asked with the path of the first file, which still counts as offered after its transfer is
  // complete.
  ada_chats->push(req::IsFileOffered{kBeaId, first.string(), std::move(off_tx)});
  EXPECT_EQ(answer(off_shot), true);
  // The size check comes first because all_of is true for an empty list, which would let a missing
  // history pass.
  auto on_disk = [](const fs::path& path, ChatEntryDir dir, ChatEntryState state) {
    const auto entries = load_history_file(path).history.entries;
    return entries.size() == 2 && std::all_of(entries.begin(), entries.end(), [&](const Entry& e) {
             return e.file && e.file->name == "a.txt" && e.dir == dir && e.state == state;
           });
  };
  EXPECT_TRUE(until(*ada_chats, [&](ContactChats&) {
    return on_disk(*chat_history_path(dir / "chats", kBeaId), ChatEntryDir::Out,
                   ChatEntryState::Sent);
  })) << "Ada's history shows both files sent";
  EXPECT_TRUE(until(*bea_chats, [&](ContactChats&) {
    return on_disk(*chat_history_path(dir / "bea" / "chats", kAdaId), ChatEntryDir::In,
                   ChatEntryState::Received);
  })) << "Bea's history shows both files received";

  // Both handles are closed and released before any waiting, so neither service is kept going by
  // the other's wait. The pools are joined last, when the tasks have ended.
  for (auto* h : {&ada_chats, &bea_chats}) {
    (*h)->close();
    h->reset();
  }
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  for (auto& s : services) EXPECT_EQ(s.wait_for(30s), std::future_status::ready);
  service_runtime.join();
  blocking.join();
}

// The refusals come from prepare, so no session is started and no service is needed.
TEST_F(EngineChat, AStartIsRefusedWithItsText) {
  struct Row {
    const char* what;
    std::optional<std::string> own_room;
    bool contact;
    StoredContact stored;
    std::string text;
    // The default lets the rows that have an engine leave this out. The stored contact is used in
    // a row whose contact flag is set and ignored in the others.
    bool no_engine = false;
  };
  const std::vector<Row> rows{
      {"a door session without a personal room",
       std::nullopt,
       false,
       {},
       std::string(kNoPersonalRoom)},
      {"a contact no longer stored",
       kAdaRoom,
       true,
       {"5f1e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c12", "Kim", {}},
       std::string(kNotStored)},
      {"no media engine", kAdaRoom, false, {}, std::string(kNoMediaEngine), true},
  };
  for (const auto& row : rows) {
    Side side(rt.executor(), context_for("Ada", server->url(), row.own_room, nullptr),
              !row.no_engine);
    // An empty contact asks for a door session, as it does in the service.
    auto r = side.starter->prepare(row.contact ? std::optional(row.stored) : std::nullopt);
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error(), row.text) << row.what;
  }
}

}  // namespace
}  // namespace qev::app::contact_chat
