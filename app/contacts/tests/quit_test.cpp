// The quit's contacts step on a real application handle and a real contact
// chat service over a slow disk: a text confirmed just before the quit is on
// disk as sent once the step is done, so it does not go out again after the
// restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <latch>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fixture.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contact_chat/history.hpp"
#include "qev/app/contacts/module.hpp"

namespace qev::app::contacts {
namespace {

namespace cc = contact_chat;
using namespace std::chrono_literals;

struct QuietPort final : cc::ChatSessionPort {
  void send_text(const proto::Uuid&, const std::string&) override {}
  void share_contact(const std::string&, const std::string&) override {}
  void files(engine::FilesRequest::Value) override {}
  void leave() override {}
  boost::asio::awaitable<void> ended() override { co_return; }
  void remember_contact(const std::string&, const std::string&) override {}
};

TEST(ContactsQuit, WaitsForTheContactChatsLastHistoryWrite) {
  const std::string bo = "0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01";
  const char* base = std::getenv("TMPDIR");
  const auto chats =
      std::filesystem::path(base ? base : "/tmp") / ("quit-chats-" + std::to_string(::getpid()));
  std::filesystem::remove_all(chats);
  std::latch disk(1);  // outlives the pool's thread that waits on it
  calls::test::Fixture f(false);
  boost::asio::thread_pool blocking(1);
  auto clock = std::make_shared<engine::VirtualClock>();
  cc::ServiceDeps deps;
  deps.app_state = f.state;
  deps.clock = clock;
  deps.blocking = blocking.get_executor();
  deps.chats_folder = chats;
  cc::spawn_contact_chats(f.app, std::move(deps));
  auto on_service = [&](std::function<void(cc::ContactChats&)> step) {
    std::promise<void> done;
    f.app.managed().get<cc::ContactChatsHandle>()->push(cc::req::Resume{[&](cc::ContactChats& s) {
      step(s);
      done.set_value();
    }});
    done.get_future().wait();
  };
  // Bo's session carries a text of ours that it has not confirmed yet.
  proto::Uuid text;
  text.bytes[0] = 7;
  on_service([&](cc::ContactChats& s) {
    s.book().contacts = {{bo, "Bo", "bo-identity"}};
    auto& c = s.book().conversations[bo];
    c.name = "Bo";
    c.contact_id = bo;
    c.history_version = 1;
    c.entries.push_back(cc::Entry{text, cc::ChatEntryDir::Out, "Bis gleich", std::nullopt, 1,
                                  cc::ChatEntryState::Pending});
    c.handed_over.insert(text);
    engine::ParticipantView p;
    p.id = "pb";
    p.name = "Bo";
    p.link_state = 1;
    p.verified = true;
    p.card_contact = "bo-identity";
    cc::ChatSession session;
    session.number = 1;
    session.contact_key = bo;
    session.roster = {p};
    session.handed = {{bo, text}};
    session.port = std::make_shared<QuietPort>();
    session.last_activity = clock->now();
    s.book().sessions.emplace(1, std::move(session));
  });
  // A slow disk: the write of its confirmation waits until the test lets go.
  std::latch busy(1);
  boost::asio::post(blocking, [&busy, held = &disk] {
    busy.count_down();
    held->wait();
  });
  busy.wait();
  auto let_go = std::shared_ptr<void>(nullptr, [&](void*) {
    if (!disk.try_wait()) disk.count_down();
  });
  f.app.managed().get<cc::ContactChatsHandle>()->push(cc::req::TextSent{1, text});

  std::promise<void> saved;
  contacts_lifecycle(f.app, {})->save_on_quit([&] { saved.set_value(); });
  auto quit = saved.get_future();
  on_service([](cc::ContactChats&) {});
  EXPECT_EQ(quit.wait_for(100ms), std::future_status::timeout) << "the write is not done";
  disk.count_down();
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
  const auto load = cc::load_history_file(*cc::chat_history_path(chats, bo));
  ASSERT_EQ(load.history.entries.size(), 1u);
  EXPECT_EQ(load.history.entries[0].state, cc::ChatEntryState::Sent);
  on_service([](cc::ContactChats& s) {
    EXPECT_TRUE(s.book().sessions.empty()) << "the quit ended the session";
  });

  f.app.managed().get<cc::ContactChatsHandle>()->close();
  blocking.join();
  std::filesystem::remove_all(chats);
}

}  // namespace
}  // namespace qev::app::contacts
