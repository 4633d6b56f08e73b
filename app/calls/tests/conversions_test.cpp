// The call event conversions as tables.
#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"
#include "qev/app/calls/conversions.hpp"
#include "qev/app/calls/session_view.hpp"

namespace qev::app::calls {
namespace {

// Fills just the four fields the directory test varies and leaves the rest of the view at its
// defaults. The key goes into card_contact.
engine::ParticipantView view(std::string id, std::string name, bool verified,
                             std::optional<std::string> key) {
  engine::ParticipantView p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.verified = verified;
  p.card_contact = std::move(key);
  return p;
}

TEST(Conversions, RosterEntriesAndReactionItemsKeepTheViewsOrder) {
  engine::ParticipantView a = view("b", "Bea", true, std::nullopt),
                          b = view("a", "Al", false, std::nullopt);
  // Link state 1 together with verified == false has to come out as Connecting, so both fields are
  // set by hand here.
  a.link_state = 1;  // connected, link not verified below
  a.verified = false;
  b.link_state = 3;
  // b has no card key, so the contact_available expected below cannot come from one.
  b.door_challenge = std::make_pair(std::string("k"), std::string("c"));
  const std::vector<engine::ParticipantView> views{a, b};
  // The second argument is the id of the participant who shares. The views come in as b, a, so a
  // conversion that sorted by id would fail the checks below.
  const auto roster = roster_records(views, std::string("a"));
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].id, "b");
  EXPECT_EQ(roster[0].state, forms::ParticipantState::Connecting)
      << "connected only once the link is";
  EXPECT_FALSE(roster[0].sharing);
  EXPECT_EQ(roster[1].state, forms::ParticipantState::Failed);
  EXPECT_TRUE(roster[1].sharing);
  EXPECT_TRUE(roster[1].contact_available);
  EXPECT_TRUE(roster_records({}, std::nullopt).empty());

  // The ids run backwards for the same reason. The trailing numbers 1 and 2 have no counterpart in
  // a ReactionItem and are dropped.
  const std::vector<engine::ReactionView> reactions{{"r2", "a", "x", 1}, {"r1", "b", "y", 2}};
  EXPECT_EQ(reaction_items(reactions),
            (std::vector<forms::ReactionItem>{{"r2", "a", "x"}, {"r1", "b", "y"}}));
}

TEST(Conversions, ParticipantDirectory) {
  ParticipantDirectory d;
  // No view below has the id "old", so its survival shows that an update merges into the directory
  // and does not rebuild it.
  d["old"] = {"k0", "Gone"};
  const std::vector<engine::ParticipantView> views{
      view("p1", "  Alice  ", true, "k1"),    // verified with a key: in
      view("p2", "Bob", true, std::nullopt),  // verified, no key: never
      view("p3", "Cara", false, "k3"),        // not verified: never
      view("p4", "   ", true, "k4"),          // a blank name is a guest
  };
  update_participant_directory(d, views);
  EXPECT_EQ(d, (ParticipantDirectory{
                   {"old", {"k0", "Gone"}}, {"p1", {"k1", "Alice"}}, {"p4", {"k4", "Guest"}}}));
  // A later view of a known id replaces key and name together.
  update_participant_directory(d, std::vector{view("p1", "Alicia", true, "k9")});
  EXPECT_EQ(d.at("p1"), (DirectoryEntry{"k9", "Alicia"}));
}

TEST(Conversions, ChatMessageTimeSaturates) {
  // The offset is cut to whole milliseconds before it is added: 2'500'000 ns gives 2, so 1'000
  // becomes 1'002. A sum past kMax stays at kMax. The largest offset divided by 1'000'000 still
  // fits a signed 64-bit value, so the last case adds up exactly.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t start;
    std::uint64_t offset_ns;
    std::int64_t want;
  } cases[] = {
      {1'000, 2'500'000, 1'002},  // whole milliseconds only
      {0, 0, 0},
      {kMax - 5, 10'000'000, kMax},  // would pass the largest value
      {kMax, std::numeric_limits<std::uint64_t>::max(), kMax},
      {5, std::numeric_limits<std::uint64_t>::max(),
       5 + static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1'000'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_message_time(c.start, c.offset_ns), c.want) << c.start;
}

TEST(Conversions, ARecordingKeepsEachCoveredMessageOnce) {
  // The recording starts at 10'000 and covers p1. With the call start 5'000 passed below, m1 lands
  // at 5'000 + 20'000 = 25'000, while m5 lands at 6'000 and is too early. "me" is not in the
  // covered set, yet own messages are taken.
  RecordingChat rec(10'000, {"p1"});
  const std::vector<CallChatMessage> messages{
      {"m1", "me", "ignored", "hallo", 20'000'000'000},  // own: the local name
      {"m2", "p1", "Bea", "hi", 30'000'000'000},
      {"m2", "p1", "Bea", "hi again", 31'000'000'000},  // the same id: once
      {"m3", "p2", "Cem", "nicht erfasst", 32'000'000'000},
      {"m4", "p1", "Bea", "  \t ", 33'000'000'000},   // blank
      {"m5", "p1", "Bea", "zu früh", 1'000'000'000},  // before the recording started
  };
  record_chat_messages(&rec, messages, "me", "Mia", 5'000);
  EXPECT_EQ(rec.messages(), (std::vector<RecordedChatMessage>{{"m1", "me", "Mia", "hallo", 25'000},
                                                              {"m2", "p1", "Bea", "hi", 35'000}}));
  // Ids are remembered across calls, so passing the whole chat again adds nothing.
  record_chat_messages(&rec, messages, "me", "Mia", 5'000);  // reported again
  EXPECT_EQ(rec.messages().size(), 2u);
  rec.stop();
  record_chat_messages(&rec,
                       std::vector<CallChatMessage>{{"m9", "me", "", "later", 40'000'000'000}},
                       "me", "", 5'000);
  EXPECT_EQ(rec.messages().size(), 2u) << "a stopped recording takes nothing";
  // A null recording must be accepted and ignored.
  record_chat_messages(nullptr, messages, "me", "Mia", 0);
}

// A peer that floods the chat fills the recording's share of the manifest and
// no more: the first messages stay, later ones are refused, by count or by
// bytes; a resumed round's consenters are covered from then on.
TEST(Conversions, AFloodedChatFillsTheRecordingOnlyToItsBound) {
  struct Case {
    const char* name;
    std::size_t text_bytes;
    std::size_t kept;
  };
  // With texts of 4096 bytes the byte limit is reached after kTextBytesKept / 4096 messages,
  // before the count limit can apply.
  for (const Case c : {Case{"short texts, by count", 3, RecordingChat::kMessagesKept},
                       Case{"long texts, by bytes", 4096, RecordingChat::kTextBytesKept / 4096}}) {
    SCOPED_TRACE(c.name);
    RecordingChat rec(0, {"p1"});
    std::vector<CallChatMessage> flood;
    // Ten messages more than the count limit, each with its own id, so the duplicate check cannot
    // be what holds the number down.
    for (std::size_t i = 0; i < RecordingChat::kMessagesKept + 10; ++i)
      flood.push_back({"m" + std::to_string(i), "p1", "Bea", std::string(c.text_bytes, 'x'), i});
    record_chat_messages(&rec, flood, "me", "Mia", 1);
    ASSERT_EQ(rec.messages().size(), c.kept);
    EXPECT_EQ(rec.messages().front().id, "m0");
    EXPECT_EQ(rec.messages().back().id, "m" + std::to_string(c.kept - 1));
    EXPECT_TRUE(rec.full());
  }
  RecordingChat rec(0, {"p1"});
  const std::vector<CallChatMessage> from_p2{{"m1", "p2", "Cem", "hallo", 0}};
  record_chat_messages(&rec, from_p2, "me", "Mia", 1);
  EXPECT_TRUE(rec.messages().empty());
  // The message refused above was not remembered as seen, so the same id is taken once p2 is
  // covered.
  rec.cover({"p1", "p2"});
  record_chat_messages(&rec, from_p2, "me", "Mia", 1);
  EXPECT_EQ(rec.messages().size(), 1u);
  EXPECT_FALSE(rec.full());
}

TEST(Conversions, UnreadCountsAndCameraEntries) {
  std::vector<forms::ContactItem> items(3);
  items[0].id = "a";
  items[1].id = "b";
  items[2].id = "c";
  // A stale 9 shows that a reported count of 0 is written and not skipped. The count for "z"
  // matches no item and is ignored.
  items[2].unread = 9;
  apply_unread_counts({{"a", 2}, {"c", 0}, {"z", 5}}, items);
  EXPECT_EQ(items[0].unread, 2u);
  EXPECT_EQ(items[1].unread, 0u);
  EXPECT_EQ(items[2].unread, 0u);
  items[0].unread = 4;
  // An id missing from the counts means zero unread, so an empty map clears every item.
  apply_unread_counts({}, items);
  EXPECT_EQ(items[0].unread, 0u);

  const std::vector<media::CameraDevice> cameras{{"/dev/video0", "Front"}, {"/dev/video2", "USB"}};
  EXPECT_EQ(camera_list_entries(cameras),
            (std::vector<forms::DeviceEntry>{{"/dev/video0", "Front", true},
                                             {"/dev/video2", "USB", true}}));
}

TEST(Conversions, RemovingAMeetingRecordingEmitsEvenWhenNothingMatched) {
  test::Fixture f(false);
  // This update is not emitted, so the recorder holds just the two snapshots of the removals. "a"
  // appears twice because one call has to remove each match.
  f.state->update([](state::AppSnapshot& s) {
    s.meeting_recordings = {{.id = "a"}, {.id = "b"}, {.id = "a"}, {.id = "c"}};
  });
  const auto r0 = f.state->snapshot().revision;
  remove_meeting_recording_entry(f.app, "a");
  remove_meeting_recording_entry(f.app, "A");  // byte for byte
  const auto seen = f.recorder->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The call for "A" matches nothing but still raises the revision, hence r0 + 2.
  EXPECT_EQ(seen.back().revision, r0 + 2);
  ASSERT_EQ(seen.back().meeting_recordings.size(), 2u);
  EXPECT_EQ(seen.back().meeting_recordings[0].id, "b");
  EXPECT_EQ(seen.back().meeting_recordings[1].id, "c");
}

}  // namespace
}  // namespace qev::app::calls
