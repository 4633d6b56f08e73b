// The conversation rules on a real application state, with sessions whose
// commands a test port records and instants the test sets.
#include <gtest/gtest.h>

#include "qev/app/contact_chat/conversations.hpp"

namespace qev::app::contact_chat {
namespace {

const std::string kAnnaId = "0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01";
const std::string kBoId = "1c8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c02";
// The identity key differs from the contact id on purpose: conversations are filed under the id,
// while a participant in a roster proves the key.
const std::string kAnnaKey = "anna-identity-key";

// Cards, texts and file commands share one log, so a test can check their order as well as their
// content.
struct Port final : SessionPort {
  std::vector<std::string> log;
  void send_text(const proto::Uuid& id, const std::string& text) override {
    // Four digits of the id are enough to tell entries apart here: uid(9) begins with the bytes 00
    // 09 and is logged as "0009".
    log.push_back("text " + text + " " + id.to_string().substr(0, 4));
  }
  void share_contact(const std::string& participant, const std::string& link) override {
    log.push_back("card " + participant + " " + link);
  }
  void files(engine::FilesRequest::Value) override { log.push_back("files"); }
};

// The number fills the first two bytes, high byte first, so values up to 65535 give distinct ids:
// 1399 is 0x0577 and becomes 05 77. The last byte keeps uid(0) different from the all-zero id.
proto::Uuid uid(std::uint32_t n) {
  proto::Uuid id;
  id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[1] = static_cast<std::uint8_t>(n);
  id.bytes[15] = 1;
  return id;
}

Entry text(std::uint32_t n, std::int64_t at, ChatEntryState state = ChatEntryState::Pending) {
  return Entry{uid(n), ChatEntryDir::Out, "t" + std::to_string(n), std::nullopt, at, state};
}

// Passing a proven identity sets both the verified mark and the contact card; leaving it out gives
// a participant known by the shown name alone.
engine::ParticipantView participant(std::string id, std::string name,
                                    std::optional<std::string> proven = std::nullopt) {
  engine::ParticipantView p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.link_state = 1;
  p.verified = proven.has_value();
  p.card_contact = std::move(proven);
  return p;
}

// The members before book are its constructor arguments or are used by its callback, so they have
// to be declared first. The callback captures this, so a Fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.0.0-test", state::ShellInfo{}));
  std::vector<state::AppSnapshot> emitted;
  Instant t0 = Instant{} + std::chrono::hours(1);
  Conversations book{app, [this](const state::AppSnapshot& s) { emitted.push_back(s); }, t0};

  Fixture() {
    book.contacts = {{kAnnaId, "Anna", kAnnaKey}, {kBoId, "Bo", std::nullopt}};
    for (const auto& c : book.contacts) {
      Conversation conv;
      conv.name = c.name;
      conv.contact_id = c.id;
      conv.history_version = 1;
      book.conversations[c.id] = std::move(conv);
    }
  }
  // Puts a session straight into the book without any start, and hands back its port so that the
  // test can read what was sent. A second call with the same number replaces the first session.
  std::shared_ptr<Port> session(std::uint64_t n, std::optional<std::string> contact,
                                std::vector<engine::ParticipantView> roster) {
    auto port = std::make_shared<Port>();
    ChatSession s;
    s.number = n;
    s.contact_key = std::move(contact);
    // Door sessions get the link here as well, so a log without a "card" line shows that the book
    // chose not to send it.
    s.door_link = "MYDO-ORLI-NKCO-DEAB-CDEF";
    s.roster = std::move(roster);
    s.port = port;
    book.sessions[n] = std::move(s);
    return port;
  }
};

TEST(ContactChatOutbox, OneHandOverPerQuarterSecondAcrossSessionsThenSentOrFailed) {
  Fixture f;
  auto anna = f.session(1, kAnnaId, {participant("pa", "Anna", kAnnaKey)});
  // A door visitor's conversation carried by the door session.
  auto door = f.session(2, std::nullopt, {participant("pv", " Vera ")});
  Conversation visitor;
  visitor.name = "Vera";
  visitor.unverified = true;
  f.book.conversations["door:Vera"] = std::move(visitor);
  for (std::uint32_t n : {1, 2, 3}) f.book.conversations[kAnnaId].entries.push_back(text(n, n));
  f.book.conversations["door:Vera"].entries.push_back(text(9, 9));

  const auto ms = [&](int n) { return f.t0 + std::chrono::milliseconds(n); };
  // The four texts take the slots at 0, 250, 500 and 750 ms, one slot shared by both sessions. The
  // card goes out along with t1 and uses no slot of its own. Each call that sends returns the next
  // slot, and the call at 1000 ms finds nothing left.
  EXPECT_EQ(f.book.pump_outbox(ms(0)), ms(250));
  EXPECT_EQ(f.book.pump_outbox(ms(100)), ms(250)) << "nothing before the slot";
  EXPECT_EQ(f.book.pump_outbox(ms(250)), ms(500));
  EXPECT_EQ(f.book.pump_outbox(ms(500)), ms(750));
  EXPECT_EQ(f.book.pump_outbox(ms(750)), ms(1000));
  EXPECT_EQ(f.book.pump_outbox(ms(1000)), std::nullopt) << "everything handed over";
  // The door link once, to the participant that proved Anna's identity, before the first text.
  EXPECT_EQ(anna->log, (std::vector<std::string>{"card pa MYDO-ORLI-NKCO-DEAB-CDEF", "text t1 0001",
                                                 "text t2 0002", "text t3 0003"}));
  EXPECT_EQ(door->log, (std::vector<std::string>{"text t9 0009"}));

  // A confirmation names its text by id, a failure names none and hits the oldest text still
  // handed over. With t1 confirmed that is t2, so t3 alone stays in handed_over.
  f.book.text_sent(1, uid(1));
  f.book.oldest_text_failed(1);  // the oldest still handed over is t2
  const auto& entries = f.book.conversations[kAnnaId].entries;
  EXPECT_EQ(entries[0].state, ChatEntryState::Sent);
  EXPECT_EQ(entries[1].state, ChatEntryState::Failed);
  EXPECT_EQ(entries[2].state, ChatEntryState::Pending);
  EXPECT_EQ(f.book.conversations[kAnnaId].handed_over, (std::set<proto::Uuid>{uid(3)}));
  // t3 is still Pending but already handed over, and t2 has Failed; neither is sent again.
  EXPECT_EQ(f.book.pump_outbox(ms(2000)), std::nullopt) << "a handed-over text goes once";
}

// Whoever is in the room of a contact stored with an identity without
// proving it is a door visitor: no messages of the contact's conversation, no
// door link.
TEST(ContactChatOutbox, AnImpostorInTheContactsRoomGetsNothingOfTheContact) {
  Fixture f;
  f.book.conversations[kAnnaId].entries.push_back(text(1, 1));
  // The name matches the contact but the proven key does not, so the session is filed under the
  // door key.
  auto anna = f.session(1, kAnnaId, {participant("px", "Anna", "another-key")});
  EXPECT_EQ(f.book.session_key(f.book.sessions[1]), "door:Anna");
  EXPECT_EQ(f.book.pump_outbox(f.t0), std::nullopt);
  EXPECT_TRUE(anna->log.empty());
  // With the real Anna there too, the session has two partners and carries no conversation.
  f.book.sessions[1].roster.push_back(participant("pa", "Anna", kAnnaKey));
  EXPECT_EQ(f.book.session_key(f.book.sessions[1]), std::nullopt);
  EXPECT_EQ(f.book.pump_outbox(f.t0), std::nullopt);
  // Removing the first participant leaves the one with the right key. The session carries the
  // contact's conversation again, and the waiting link goes out ahead of the text.
  f.book.sessions[1].roster.erase(f.book.sessions[1].roster.begin());
  EXPECT_EQ(f.book.pump_outbox(f.t0), f.t0 + kSendSpacing);
  EXPECT_EQ(anna->log.front(), "card pa MYDO-ORLI-NKCO-DEAB-CDEF");
}

// A contact stored without an identity can only be met in its room: its
// texts go to whoever answers there (never the door link), and its
// conversation, its notices included, is shown unverified.
TEST(ContactChatOutbox, AContactWithoutAnIdentityIsReachedAndShownUnverified) {
  Fixture f;
  f.book.conversations[kBoId].entries.push_back(text(2, 2));
  // A Sent entry gives this conversation a row to publish without adding work to the outbox.
  f.book.conversations[kAnnaId].entries.push_back(text(1, 1, ChatEntryState::Sent));
  auto bo = f.session(2, kBoId, {participant("py", "Bo")});
  EXPECT_EQ(f.book.session_key(f.book.sessions[2]), kBoId);
  // The call that sends the last text still returns the next slot; an empty result means that
  // nothing was waiting.
  EXPECT_EQ(f.book.pump_outbox(f.t0), f.t0 + kSendSpacing);
  EXPECT_EQ(bo->log, std::vector<std::string>{"text t2 0002"});
  // Only in its own room's session: elsewhere the same person is a door visitor.
  f.session(3, std::nullopt, {participant("pz", "Bo")});
  EXPECT_EQ(f.book.session_key(f.book.sessions[3]), "door:Bo");

  f.book.publish();
  ASSERT_FALSE(f.emitted.empty());
  std::map<std::string, bool> unverified;
  for (const auto& row : f.emitted.back().contact_chats.conversations)
    unverified[row.key] = row.unverified;
  EXPECT_EQ(unverified, (std::map<std::string, bool>{{kAnnaId, false}, {kBoId, true}}));
  // The notice takes the unverified mark from its conversation, as the published row did.
  f.book.note_inbound_message(kBoId, uid(5), "hi", f.t0);
  ASSERT_TRUE(f.book.notice);
  EXPECT_TRUE(f.book.notice->unverified);
}

TEST(ContactChatNotice, UnreadAttentionAndTheSixSecondNotice) {
  Fixture f;
  f.book.open_key = kBoId;
  f.book.note_inbound_message(kBoId, uid(1), "hi", f.t0);
  EXPECT_EQ(f.book.conversations[kBoId].unread, 0u) << "the open conversation is read";
  EXPECT_FALSE(f.book.notice);

  f.book.note_inbound_message(kAnnaId, uid(2), "eins", f.t0);
  // The second message arrives at t0 + 1 s and its notice lasts six seconds, hence the end at t0 +
  // 7 s below. Both messages count as unread although one notice replaces the other.
  f.book.note_inbound_message(kAnnaId, uid(3), "zwei", f.t0 + 1s);
  EXPECT_EQ(f.book.conversations[kAnnaId].unread, 2u);
  EXPECT_TRUE(f.book.attention);
  ASSERT_TRUE(f.book.notice);
  EXPECT_EQ(f.book.notice->id, uid(3).to_string()) << "the second replaces the first";
  EXPECT_EQ(f.book.notice->text, "zwei");
  EXPECT_EQ(f.book.notice->until, f.t0 + 7s);
  // Dropping by another conversation's key leaves the notice alone.
  f.book.drop_notice_for(kBoId);
  EXPECT_TRUE(f.book.notice);
  f.book.drop_notice_for(kAnnaId);
  EXPECT_FALSE(f.book.notice);

  // Do not disturb: the count rises, nothing else.
  f.app->update([](state::AppSnapshot& s) { s.door.do_not_disturb = true; });
  // The messages above had set this flag, so it is cleared to show that the next one does not
  // raise it.
  f.book.attention = false;
  // At the largest value one more message must leave the count as it is; a plain increment would
  // wrap it to 0.
  f.book.conversations[kAnnaId].unread = UINT32_MAX;
  f.book.note_inbound_message(kAnnaId, uid(4), "drei", f.t0);
  EXPECT_EQ(f.book.conversations[kAnnaId].unread, UINT32_MAX);
  EXPECT_FALSE(f.book.attention);
  EXPECT_FALSE(f.book.notice);
}

TEST(ContactChatPublish, EmitsOnlyOnAChangeWithTheNewestConversationFirst) {
  Fixture f;
  f.app->update([](state::AppSnapshot& s) {
    // The order matters to the checks below, which read the second contact's unread count through
    // items[1].
    s.contacts.items = {forms::ContactItem{.id = kAnnaId, .name = "Anna"},
                        forms::ContactItem{.id = kBoId, .name = "Bo"}};
  });
  f.book.conversations[kAnnaId].entries.push_back(text(1, 100, ChatEntryState::Sent));
  f.book.conversations[kBoId].entries.push_back(text(2, 200, ChatEntryState::Sent));
  f.book.conversations[kBoId].unread = 3;
  Conversation empty_door;
  empty_door.name = "Vera";
  f.book.conversations["door:Vera"] = empty_door;  // no entries: shown only while open
  f.book.publish();
  ASSERT_EQ(f.emitted.size(), 1u);
  // A copy, so the rows do not depend on emitted, which grows with later publishes.
  auto rows = f.emitted.back().contact_chats.conversations;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, kBoId);
  EXPECT_EQ(rows[1].key, kAnnaId);
  EXPECT_EQ(f.emitted.back().contacts.items[1].unread, 3u);
  // The door conversation is missing from the map: the counts cover the two conversations that
  // belong to contacts.
  EXPECT_EQ(f.book.unread_counts(),
            (std::map<std::string, std::uint32_t>{{kAnnaId, 0}, {kBoId, 3}}));

  f.book.publish();
  EXPECT_EQ(f.emitted.size(), 1u) << "nothing changed";
  // Opening the conversation is enough to give it a row, even without entries.
  f.book.open_key = "door:Vera";
  f.book.publish();
  ASSERT_EQ(f.emitted.size(), 2u);
  rows = f.emitted.back().contact_chats.conversations;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].key, "door:Vera") << "without entries: last";
  EXPECT_TRUE(rows[2].open);
  // The rows and their order stay the same here, so this shows that the count alone triggers an
  // emission and also reaches the contact list.
  f.book.conversations[kBoId].unread = 0;
  f.book.publish();
  EXPECT_EQ(f.emitted.size(), 3u) << "an unread count alone is a change";
  EXPECT_EQ(f.emitted.back().contacts.items[1].unread, 0u);
}

TEST(ContactChatMove, ADoorConversationMergesIntoTheNewContactWithinFiveHundred) {
  Fixture f;
  Conversation door;
  door.name = "Anna";
  door.unverified = true;
  door.unread = 7;
  // The times interleave with the contact's own: odd ones from 1 to 799 here, even ones from 0 to
  // 598 there. A correct merge therefore has to sort and not just append.
  for (std::uint32_t n = 0; n < 400; ++n) door.entries.push_back(text(1000 + n, 2 * n + 1));
  door.entries.push_back(text(5, 10000));  // already in the contact's conversation
  f.book.conversations["door:Anna"] = std::move(door);
  auto& into = f.book.conversations[kAnnaId];
  // Adding the door's 7 to the largest value must stay at that value.
  into.unread = UINT32_MAX;
  for (std::uint32_t n = 0; n < 300; ++n) into.entries.push_back(text(n, 2 * n));
  f.book.open_key = "door:Anna";
  f.book.move_conversation("door:Anna", kAnnaId);

  EXPECT_FALSE(f.book.conversations.contains("door:Anna"));
  const auto& merged = f.book.conversations[kAnnaId];
  // The contact's 300 entries leave room for 200 of the door's. The next 200 push out uid(0) to
  // uid(199), among them uid(5). The door's copy of uid(5) is then no duplicate and pushes out
  // uid(200). That leaves 99 own entries, 400 from the door and uid(5), together 500.
  ASSERT_EQ(merged.entries.size(), 500u);
  std::set<proto::Uuid> ids;
  for (const auto& e : merged.entries) EXPECT_TRUE(ids.insert(e.id).second);
  EXPECT_TRUE(std::is_sorted(merged.entries.begin(), merged.entries.end(),
                             [](const Entry& a, const Entry& b) { return a.at < b.at; }));
  // The oldest of the contact's own entries made room, in list order; the
  // door's copy of an id dropped meanwhile came in once.
  EXPECT_FALSE(ids.contains(uid(200)));
  EXPECT_TRUE(ids.contains(uid(201)));
  EXPECT_TRUE(ids.contains(uid(5)));
  // uid(1000) has time 1 and the oldest own entry left, uid(201), has time 402. The door's uid(5)
  // at 10000 comes last.
  EXPECT_EQ(merged.entries.front().id, uid(1000));
  EXPECT_EQ(merged.entries.back().id, uid(5));
  EXPECT_EQ(merged.unread, UINT32_MAX);
  EXPECT_FALSE(merged.unverified);
  // The open conversation follows the move, since its old key no longer exists.
  EXPECT_EQ(f.book.open_key, kAnnaId);
}

// Two visitors showing one name share a door conversation; the second one's
// card never replaces the first one's, and saving is refused.
TEST(ContactChatCards, ASecondVisitorOfTheSameNameDoesNotTakeOverTheCard) {
  Fixture f;
  Conversation door;
  door.name = "Anna";
  door.unverified = true;
  f.book.conversations["door:Anna"] = door;
  // Each visitor shows the same name but brings a key, a code and an identity of their own, so a
  // mix-up of the cards would show in any of the three.
  auto visitor = [](std::string id, std::string key, std::string code) {
    auto p = participant(std::move(id), "Anna", key);
    p.door_challenge = std::pair(key, std::move(code));
    p.ovidra_identity = "seed-" + key;
    return p;
  };
  f.session(1, std::nullopt, {visitor("p1", "key-real", "REAL-CODE")});
  f.book.take_partner_cards(1);
  EXPECT_EQ(f.book.conversations["door:Anna"].partner_card,
            (PartnerCard{"key-real", "REAL-CODE", "seed-key-real"}));
  // The second visitor joins the same session, and the same name leads to the same door
  // conversation.
  f.book.sessions[1].roster.push_back(visitor("p2", "key-fake", "FAKE-CODE"));
  f.book.take_partner_cards(1);
  EXPECT_EQ(f.book.conversations["door:Anna"].partner_card->code, "REAL-CODE");
  EXPECT_EQ(f.book.last_error, std::string(kCardConflict));
  f.book.publish();
  // The changed error alone causes this emission, as there is still no row to show.
  ASSERT_EQ(f.emitted.size(), 1u);
  EXPECT_TRUE(f.emitted.back().contact_chats.conversations.empty()) << "no entries yet: no row";
  EXPECT_EQ(f.emitted.back().contact_chats.error, std::string(kCardConflict));
  // Opening the conversation brings up its row, which is needed to read can_save.
  f.book.open_key = "door:Anna";
  f.book.publish();
  ASSERT_EQ(f.emitted.back().contact_chats.conversations.size(), 1u);
  EXPECT_FALSE(f.emitted.back().contact_chats.conversations[0].can_save);
}

}  // namespace
}  // namespace qev::app::contact_chat
