// The contact chat's file commands on a real application handle and a real
// contact chat service whose one session is a recorder: the picker opens
// only for a conversation that can take files, picked and dropped files are
// vetted like files for a call and offered to the conversation's session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "command_answers.hpp"
#include "fixture.hpp"
#include "qev/app/calls/file_picker.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contacts/commands.hpp"

namespace qev::app::contacts {
namespace {

namespace fs = std::filesystem;
namespace cc = contact_chat;
using namespace std::chrono_literals;

// Stands in for the system's file dialog and counts how often it was asked.
struct Picker final : calls::FilePicker {
  std::mutex mu;
  std::optional<calls::PickAnswer> answer;
  std::size_t asked = 0;
  void ask(calls::PickRequest, calls::PickDone done) override {
    std::lock_guard lock(mu);
    ++asked;
    // Answers from another thread, so done does not run inside ask. The answer is copied while mu
    // is held; a later pick may replace it without touching this one.
    std::thread([done = std::move(done), a = answer] { done(a); }).detach();
  }
};

// Records the display names of offered files and ignores the session's other commands, so seen()
// shows just what passed the vetting.
struct Port final : cc::ChatSessionPort {
  std::mutex mu;
  std::vector<std::string> offered;
  void send_text(const proto::Uuid&, const std::string&) override {}
  void share_contact(const std::string&, const std::string&) override {}
  void files(engine::FilesRequest::Value command) override {
    std::lock_guard lock(mu);
    if (auto* o = std::get_if<engine::files_cmd::Offer>(&command))
      offered.push_back(o->source->display_name);
  }
  void leave() override {}
  boost::asio::awaitable<void> ended() override { co_return; }
  void remember_contact(const std::string&, const std::string&) override {}
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return offered;
  }
};

// The folder is named after the process id, so both tests share a path when they run in one
// process; it is emptied first. The home holds one ordinary file and one in a hidden folder that
// must be refused.
fs::path temp_root() {
  const char* base = std::getenv("TMPDIR");
  auto root = fs::path(base ? base : "/tmp") / ("chat-files-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home" / "data");
  fs::create_directories(root / "home" / ".ssh");
  std::ofstream(root / "home" / "data" / "a.txt") << "hallo";
  std::ofstream(root / "home" / ".ssh" / "id") << "secret";
  return root;
}

struct ChatFiles : ::testing::Test {
  // root is declared before f and so exists when f's HOME is built from it. The picker has to be
  // managed before commands look it up.
  ChatFiles()
      : root(temp_root()),
        f(false, 1, {{"QEV_NO_REAL_DEVICES", "0"}, {"HOME", (root / "home").string()}}) {
    f.app.managed().manage<calls::FilePicker>(picker);
    calls::file_picks_register(f.app);
    bind_contact_chat_commands(f.app, dispatch);
  }
  // The service is closed before its blocking pool is joined, and the folder goes last, when no
  // pool thread can still write to it.
  ~ChatFiles() override {
    if (auto h = f.app.managed().get<cc::ContactChatsHandle>()) h->close();
    blocking.join();
    fs::remove_all(root);
  }
  // The service, with a session in which Kim, a visitor at the door, is connected.
  void start_service() {
    cc::ServiceDeps deps;
    deps.clock = clock;
    deps.blocking = blocking.get_executor();
    cc::spawn_contact_chats(f.app, std::move(deps));
    std::promise<void> ready;
    // The book belongs to the service, so the session is put in by a step pushed to it. The step
    // captures locals by reference, which is why this method must wait for ready before it
    // returns.
    f.app.managed().get<cc::ContactChatsHandle>()->push(cc::req::Resume{[&](cc::ContactChats& s) {
      engine::ParticipantView kim;
      kim.id = "pk";
      kim.name = "Kim";
      kim.link_state = 1;
      cc::ChatSession session;
      session.number = 3;
      session.port = port;
      session.roster = {kim};
      session.last_activity = clock->now();
      session.files = cc::SessionFiles{root / "received", root / "staging", 4096};
      s.book().sessions.emplace(3, std::move(session));
      cc::Conversation door;
      door.name = "Kim";
      door.unverified = true;
      // The conversation's key joins "door:" and the name; the tests pass the same key, and the
      // session's roster holds a Kim to match it.
      s.book().conversations.emplace("door:Kim", std::move(door));
      ready.set_value();
    }});
    ready.get_future().wait();
  }
  // A page command's answer: "null" or "error: " and the text.
  std::string command(std::string name, nlohmann::json args) {
    return commands::testing::invoke_and_wait(dispatch, name, std::move(args));
  }
  // Sets the answer before the command runs, because the picker copies it as soon as it is asked.
  std::string pick(calls::PickAnswer::Kind kind, std::vector<std::string> paths = {}) {
    {
      std::lock_guard lock(picker->mu);
      picker->answer = calls::PickAnswer{kind, std::move(paths)};
    }
    return command("pick_contact_files", {{"key", "door:Kim"}, {"directory", false}});
  }
  std::size_t asked() {
    std::lock_guard lock(picker->mu);
    return picker->asked;
  }

  fs::path root;
  calls::test::Fixture f;
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  boost::asio::thread_pool blocking{1};
  std::shared_ptr<Picker> picker = std::make_shared<Picker>();
  std::shared_ptr<Port> port = std::make_shared<Port>();
  // Jobs go to the fixture's runtime, while command blocks the test's thread until the answer is
  // there.
  commands::Dispatch dispatch{
      [this](std::function<void()> job) { f.runtime.spawn(std::move(job)); }};
};

TEST_F(ChatFiles, ThePickerOpensOnlyForAConversationThatCanTakeFiles) {
  EXPECT_EQ(pick(calls::PickAnswer::Kind::Cancelled),
            "error: Der Kontaktchat ist noch nicht bereit.");
  // The pick above was refused because no service ran yet; from here on refusals come from the
  // conversation itself.
  start_service();
  EXPECT_EQ(command("pick_contact_files", {{"key", "door:Bo"}, {"directory", true}}),
            "error: " + std::string(cc::kNotConnected));
  // The blank after the colon makes the key itself invalid, unlike door:Bo, which is well formed
  // but has nobody connected.
  EXPECT_EQ(command("pick_contact_files", {{"key", "door: Kim"}, {"directory", true}}),
            "error: Die Unterhaltung ist ungültig.");
  // All three refusals came before the picker was opened.
  EXPECT_EQ(asked(), 0u);

  EXPECT_EQ(pick(calls::PickAnswer::Kind::Cancelled), "null");
  const auto a = (root / "home" / "data" / "a.txt").string();
  EXPECT_EQ(pick(calls::PickAnswer::Kind::Chosen, {a}), "null");
  EXPECT_EQ(pick(calls::PickAnswer::Kind::Chosen, {(root / "home" / ".ssh" / "id").string()}),
            "error: Dieser Ort enthält Zugangsdaten oder versteckte Dateien und wird nicht "
            "gesendet.");
  // Three picks reached the picker: one cancelled, one sent and one refused. The file under .ssh
  // is vetted after the choice, so it counts here but does not reach the port.
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(port->seen(), std::vector<std::string>{"a.txt"});
}

TEST_F(ChatFiles, ADroppedFileIsOfferedOnce) {
  start_service();
  const auto a = (root / "home" / "data" / "a.txt").string();
  // A relative path is refused for its form, before the question whether it was dropped.
  EXPECT_EQ(command("offer_contact_file", {{"key", "door:Kim"}, {"path", "data/a.txt"}}),
            "error: Der Dateipfad ist ungültig.");
  EXPECT_EQ(command("offer_contact_file", {{"key", "door:Kim"}, {"path", a}}),
            "error: " + std::string(calls::kNotDroppedText));
  // The window's drop event is what permits the path. The permission is used up by the first
  // offer, so the same path is refused the second time and the port sees one file.
  calls::file_picks_on_window_event(f.app, {"panel", surface::WindowEventKind::FilesDropped, {a}},
                                    session::MonotonicClock::now());
  EXPECT_EQ(command("offer_contact_file", {{"key", "door:Kim"}, {"path", a}}), "null");
  EXPECT_EQ(command("offer_contact_file", {{"key", "door:Kim"}, {"path", a}}),
            "error: " + std::string(calls::kNotDroppedText));
  EXPECT_EQ(port->seen(), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace qev::app::contacts
