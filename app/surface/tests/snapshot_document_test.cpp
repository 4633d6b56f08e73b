// The whole snapshot document: golden texts of the idle and a busy state,
// what `get_snapshot` and "qev://snapshot" carry, and the revision that lets
// a page keep the newer of two documents that arrive out of order.
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/startup.hpp"
#include "snapshot_fixture.hpp"

namespace qev::app::state {
namespace {

// Read as binary so that the comparison is byte for byte. Newlines at the end of the file are
// dropped because the document has none; a missing file gives an empty text, which then fails the
// comparison.
std::string golden(const std::string& name) {
  std::ifstream in(QEV_SURFACE_GOLDEN_DIR + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string document(const AppSnapshot& s) {
  return s.to_json().value();
}

TEST(SnapshotDocument, IdleAndBusyGoldens) {
  const AppSnapshot idle = AppSnapshot::make(core::Settings::defaults(), "0.19.2", ShellInfo{});
  EXPECT_EQ(document(idle), golden("snapshot-idle.json"));
  const AppSnapshot busy = testing::in_call_snapshot();
  const std::string text = document(busy);
  EXPECT_EQ(text, golden("snapshot-in-call.json"));

  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["roster"].size(), 4u) << "four others and me: a call of five";
  EXPECT_EQ(doc["settings"]["theme"], "dark");
  // The fixture puts this key into the extra settings next to the theme. The key must be gone from
  // the settings, and its value must not turn up anywhere else in the text.
  EXPECT_FALSE(doc["settings"].contains("webhookToken"));
  EXPECT_EQ(text.find("never shown"), std::string::npos);
}

TEST(SnapshotDocument, TwoRevisionsDifferOnlyInTheirNumber) {
  AppSnapshot a = testing::in_call_snapshot();
  AppSnapshot b = a;
  // The largest 64-bit number has 20 digits, more than a double can hold exactly, so the prefix
  // below also proves that the revision is written as an integer.
  b.revision = std::numeric_limits<std::uint64_t>::max();
  std::string ta = document(a), tb = document(b);
  const std::string prefix_a = R"({"revision":42,)",
                    prefix_b = R"({"revision":18446744073709551615,)";
  // rfind with position 0 matches at the start only, so this asks whether the text begins with the
  // prefix. The revision must therefore be the first member of the document.
  ASSERT_EQ(ta.rfind(prefix_a, 0), 0u);
  ASSERT_EQ(tb.rfind(prefix_b, 0), 0u);
  EXPECT_EQ(ta.substr(prefix_a.size()), tb.substr(prefix_b.size()));
}

TEST(SnapshotDocument, TextThatIsNotUtf8IsReplacedNotFatal) {
  // A window title is whatever bytes its program set.
  AppSnapshot s = testing::in_call_snapshot();
  // The byte 0xFF occurs in no valid UTF-8. It has to come out as U+FFFD, the three bytes EF BF
  // BD, with the letters on both sides kept.
  s.curtain.apps[1].name = "Sig\xffnal";
  const auto text = s.to_json();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"name\":\"Sig\xEF\xBF\xBDnal\""), std::string::npos);
  EXPECT_NO_THROW((void)nlohmann::json::parse(*text));
}

// An App with a fake shell and the busy snapshot as managed state. The state starts at revision
// 42, so the first update in a test makes 43 and the second 44.
struct ShellFixture {
  surface::Runtime rt{2};
  surface::testing::MapEnv env;
  surface::App app{rt, env};
  surface::testing::FakeShell shell;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(testing::in_call_snapshot());
  ShellFixture() {
    app.attach_shell(&shell);
    app.managed().manage(state);
  }
};

TEST(SnapshotDocument, CommandAndEventCarryTheWholeDocument) {
  ShellFixture f;
  // Jobs run at once on the calling thread, so `reply` is filled by the time invoke() returns and
  // the test needs no waiting.
  commands::Dispatch dispatch([](std::function<void()> job) { job(); });
  surface::bind_shell_commands(f.app, dispatch);
  std::string reply;
  commands::Call call;
  call.name = "get_snapshot";
  call.window = "panel";
  call.reply = commands::Reply("get_snapshot", [&](commands::Answer a) {
    reply = a ? a.value().text : "error: " + a.error();
  });
  ASSERT_TRUE(dispatch.invoke(call));
  EXPECT_EQ(reply, golden("snapshot-in-call.json"));

  // update() returns the snapshot it made, and that one is emitted. Delivery goes through the
  // shell's main loop, hence the pump before the list is read.
  f.app.events().emit_snapshot(f.state->update([](AppSnapshot& s) { s.chat.unread = 1; }));
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.delivered.size() == 1; }));
  EXPECT_EQ(f.shell.delivered[0].first, "qev://snapshot");
  EXPECT_EQ(f.shell.delivered[0].second, document(f.state->snapshot()));
  EXPECT_EQ(nlohmann::json::parse(f.shell.delivered[0].second)["revision"], 43);
}

// What a page does with the documents it hears: keep the one of the highest revision.
std::string keep_newer(const std::vector<std::pair<std::string, std::string>>& heard) {
  std::string kept;
  std::uint64_t kept_revision = 0;
  // Starts from 0 and demands a strictly higher revision, so a repeated document changes nothing.
  // Heard as 44 and then 43, the text of 44 is kept.
  for (const auto& [name, payload] : heard) {
    const auto revision = nlohmann::json::parse(payload)["revision"].get<std::uint64_t>();
    if (revision > kept_revision) {
      kept_revision = revision;
      kept = payload;
    }
  }
  return kept;
}

TEST(SnapshotDocument, APageKeepsTheNewerOfTwoRacingUpdates) {
  ShellFixture f;
  // The first update's caller is held between its update and its emit while
  // the second update runs and emits: the older document arrives last.
  std::promise<void> second_emitted;
  std::thread first([&] {
    // Takes revision 43, with the chat closed but without the unread count, and keeps it in hand
    // until the other thread has emitted.
    const AppSnapshot mine = f.state->update([](AppSnapshot& s) { s.chat.open = false; });
    second_emitted.get_future().wait();
    f.app.events().emit_snapshot(mine);
  });
  while (f.state->snapshot().revision != 43) std::this_thread::yield();
  // Started only after revision 43 is visible, so its own update is certain to be 44 and to build
  // on the closed chat.
  std::thread second([&] {
    f.app.events().emit_snapshot(f.state->update([](AppSnapshot& s) { s.chat.unread = 9; }));
    second_emitted.set_value();
  });
  // The first thread waits for the promise that the second one sets.
  second.join();
  first.join();
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.delivered.size() == 2; }));
  // Arrival order is the order of the emits, not of the updates: 44 comes before 43.
  EXPECT_EQ(nlohmann::json::parse(f.shell.delivered[0].second)["revision"], 44);
  EXPECT_EQ(nlohmann::json::parse(f.shell.delivered[1].second)["revision"], 43);
  const AppSnapshot now = f.state->snapshot();
  EXPECT_FALSE(now.chat.open);
  EXPECT_EQ(now.chat.unread, 9u);
  EXPECT_EQ(keep_newer(f.shell.delivered), document(now)) << "the newer holds both changes";
}

}  // namespace
}  // namespace qev::app::state
