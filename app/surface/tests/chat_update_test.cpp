// The in-call chat section rebuilt from the engine's chat state.
#include <limits>

#include <gtest/gtest.h>

#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/chat_update.hpp"

namespace qev::app::state {
namespace {

// Only the first and last bytes are set, so id(1) reads "00000000-0000-0000-0000-000000000001" in
// the snapshot. The expected lists below depend on that text form.
proto::Uuid id(std::uint8_t last, std::uint8_t first = 0) {
  proto::Uuid u;
  u.bytes[0] = first;
  u.bytes[15] = last;
  return u;
}

// The time is put on the last nanosecond of its millisecond, so the conversion has to cut, not
// round. For ms = 200 the field holds 200'999'999 ns, which must become 200; rounding would give
// 201 and upset the order checks.
EngineChatMessage from(std::string sender, std::uint8_t n, std::int64_t ms, bool mine = false) {
  return {id(n), std::move(sender),       "Name " + std::to_string(n), "text " + std::to_string(n),
          mine,  ms * 1'000'000 + 999'999};
}

std::vector<std::string> ids(const AppSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& m : s.chat.messages) out.push_back(m.id);
  return out;
}

// The own name matches none of the "Name n" texts that from() writes, so a test can tell whether a
// line took its name from the snapshot or from the engine.
AppSnapshot named_me() {
  AppSnapshot s = AppSnapshot::make(core::Settings::defaults(), "0.19.2", ShellInfo{});
  s.me.name = "Neuer Name";
  return s;
}

TEST(ChatUpdate, MessagesFollowTheEngineAndKeepSystemLines) {
  AppSnapshot s = named_me();
  forms::ChatMessage note;
  note.id = "zz-recording";
  note.text = "Aufnahme gespeichert";
  // System lines already carry the final time scale. With the offset of 1'000'000 used below, this
  // lies between the engine's messages at 100 and 200.
  note.at = 1'000'150;
  note.system = true;
  note.recording_path = "/rec/a.webm";
  s.chat.messages = {note};

  EngineChatState engine;
  engine.unread = 2;
  engine.open = true;
  // The list is deliberately out of time order: 200, 100, 200. Message 1 has to move to the front,
  // while 2 and 3 share a millisecond and keep their places relative to each other.
  engine.messages = {from("b", 2, 200), from("a", 1, 100, true), from("c", 3, 200)};
  engine.newest = EngineChatNotice{id(3), "Carla", ""};
  apply_chat_state(s, engine, 1'000'000);

  ASSERT_EQ(s.chat.messages.size(), 4u);
  EXPECT_EQ(ids(s),
            (std::vector<std::string>{"00000000-0000-0000-0000-000000000001", "zz-recording",
                                      "00000000-0000-0000-0000-000000000002",
                                      "00000000-0000-0000-0000-000000000003"}))
      << "by time (whole milliseconds plus the offset), system lines after the texts of "
         "their millisecond";
  // 100'999'999 ns is cut to 100 ms, and the offset of 1'000'000 is then added.
  EXPECT_EQ(s.chat.messages[0].at, 1'000'100);
  EXPECT_EQ(s.chat.messages[0].sender_name, "Neuer Name") << "own lines under today's name";
  EXPECT_EQ(s.chat.messages[2].sender_name, "Name 2");
  EXPECT_FALSE(s.chat.messages[2].recording_path);
  EXPECT_EQ(s.chat.unread, 2u);
  EXPECT_TRUE(s.chat.open);
  ASSERT_TRUE(s.chat.glimt);
  EXPECT_EQ(s.chat.glimt->text, "Dateiangebot") << "an incoming file offer has no text";
  EXPECT_EQ(s.chat.glimt->message_id, "00000000-0000-0000-0000-000000000003");

  // The next state drops the engine's old lines, not the system line.
  apply_chat_state(s, EngineChatState{}, 1'000'000);
  // An empty engine state removes the three texts taken from the previous one and clears the
  // notice too. What remains is the line the engine never supplied, with its recording path
  // intact.
  EXPECT_EQ(ids(s), std::vector<std::string>{"zz-recording"});
  EXPECT_EQ(s.chat.messages[0].recording_path, "/rec/a.webm");
  EXPECT_FALSE(s.chat.glimt);
}

// Texts that arrive within one millisecond (a queued text flushed with the
// next one) stay in the order they came, whatever their random ids.
TEST(ChatUpdate, TextsOfOneMillisecondKeepTheirOrder) {
  AppSnapshot s = named_me();
  forms::ChatMessage note;
  note.id = "00000000-0000-0000-0000-000000000000";
  note.text = "Aufnahme gespeichert";
  note.at = 200;
  note.system = true;
  s.chat.messages = {note};
  EngineChatState engine;
  // At 200 the ids arrive as 9, 3, 1, so breaking ties by id would reverse them. Message 7 is one
  // millisecond later and must also follow the system line.
  engine.messages = {from("a", 9, 200, true), from("b", 3, 200), from("a", 1, 200, true),
                     from("b", 7, 201)};
  apply_chat_state(s, engine, 0);
  EXPECT_EQ(ids(s),
            (std::vector<std::string>{
                "00000000-0000-0000-0000-000000000009", "00000000-0000-0000-0000-000000000003",
                "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000000",
                "00000000-0000-0000-0000-000000000007"}));
}

TEST(ChatUpdate, TheNewestFiveHundredStay) {
  AppSnapshot s = named_me();
  EngineChatState engine;
  // 600 messages over 300 distinct times, two per time with different ids.
  for (int i = 0; i < 600; ++i)
    engine.messages.push_back(
        {id(static_cast<std::uint8_t>(i % 2), static_cast<std::uint8_t>(i / 256)), "p", "P", "t",
         false, static_cast<std::int64_t>(i / 2) * 1'000'000});
  // The times run from 0 to 299 with two messages each. Cutting 600 down to 500 removes the pairs
  // at 0 to 49, so the first one left is at 50.
  apply_chat_state(s, engine, 0);
  ASSERT_EQ(s.chat.messages.size(), 500u);
  EXPECT_EQ(s.chat.messages.front().at, 50) << "the 100 oldest went";
  EXPECT_EQ(s.chat.messages.back().at, 299);
  // These two are the pair at time 50, entries 100 and 101 of the engine's list. Their ids differ
  // in the last byte, 0 and 1, so this holds only if the pair kept its order.
  EXPECT_LT(s.chat.messages[0].id, s.chat.messages[1].id);
}

TEST(ChatUpdate, ATimeBeyondTheRangeHoldsAtTheLargest) {
  AppSnapshot s = named_me();
  EngineChatState engine;
  engine.messages = {from("b", 1, 5)};
  // Even after division to milliseconds, this time plus the largest offset exceeds 64 bits. The
  // sum must stop at the maximum, since a wrapped negative time would sort before everything else.
  engine.messages[0].time_ns = std::numeric_limits<std::int64_t>::max();
  apply_chat_state(s, engine, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s.chat.messages[0].at, std::numeric_limits<std::int64_t>::max());
}

TEST(ChatUpdate, RunsAsAnUpdateOfTheState) {
  AppState state(named_me());
  EngineChatState engine;
  engine.messages = {from("b", 1, 5)};
  const AppSnapshot after = state.update([&](AppSnapshot& s) { apply_chat_state(s, engine, 0); });
  // The returned snapshot carries both the new revision and the change made inside the callback.
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.chat.messages.size(), 1u);
}

}  // namespace
}  // namespace qev::app::state
