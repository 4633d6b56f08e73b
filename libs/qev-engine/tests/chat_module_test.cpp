// The in-call chat against a fake host: sends, refusals, the unread count and
// banner, chat between two peers, and the bounds a hostile peer meets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "module_host_fake.hpp"
#include "qev/engine/chat_module.hpp"

namespace qev::engine {
namespace {

using session::kSecond;
using session::LocalChatRefusal;

using FakeHost = testing::ModuleFakeHost;

// The chat messages sent so far, with their recipients; clears the record.
std::vector<std::pair<std::string, proto::Chat>> take_chats(FakeHost& host) {
  std::vector<std::pair<std::string, proto::Chat>> out;
  for (auto& [peer, message] : host.take_ctl())
    out.emplace_back(peer, std::get<proto::Chat>(message.body));
  EXPECT_TRUE(host.sent.empty());
  return out;
}

// Ids differ in the last byte alone, so the same n stands for the same message and a repeat is a
// duplicate.
proto::Uuid uuid(std::uint8_t n) {
  proto::Uuid u;
  u.bytes[15] = n;
  return u;
}

// One chat with its host; every operation returns the step's events.
struct Chat {
  explicit Chat(std::string own = "own", ChatIdSource ids = system_chat_ids())
      : host(std::move(own)), module(std::move(ids)) {
    host.time = 0;
  }

  std::vector<ChatEventPtr> command(ChatRequest::Value v) {
    return run([&](ChatModule::Step& s) { module.on_command(s, chat_command(std::move(v))); });
  }
  std::vector<ChatEventPtr> receive(const std::string& sender, proto::Chat message) {
    return run([&](ChatModule::Step& s) {
      module.on_ctl(s, sender, proto::CtlMessage{std::move(message)});
    });
  }
  std::vector<ChatEventPtr> tick() {
    return run([&](ChatModule::Step& s) { module.on_tick(s); });
  }
  std::vector<ChatEventPtr> peer_left(const std::string& peer) {
    return run([&](ChatModule::Step& s) {
      module.on_peer_notice(s, PeerNotice{peer, notice::PeerLeft{}});
    });
  }
  // The step writes into the local vector, so each call returns just the events of its own step
  // and none of an earlier one.
  template <class F>
  std::vector<ChatEventPtr> run(F f) {
    std::vector<ChatEventPtr> events;
    ChatModule::Step step{host, events};
    f(step);
    return events;
  }

  FakeHost host;
  ChatModule module;
};

// The one State event of a step.
session::ChatView state(const std::vector<ChatEventPtr>& events) {
  // ASSERT cannot be used in a function with a result, hence EXPECT and a fallback view; the size
  // check also keeps events[0] from reading an empty vector. The view comes back by value and
  // outlives the events.
  EXPECT_EQ(events.size(), 1u);
  if (events.size() != 1) return {};
  const auto* s = std::get_if<ChatEvent::State>(&events[0]->value);
  EXPECT_TRUE(s);
  return s ? s->view : session::ChatView{};
}

TEST(ChatSend, TextsAreTrimmedOrRefused) {
  struct Case {
    std::string text;
    std::optional<LocalChatRefusal> refusal;
    std::string stored;
  };
  const std::string full(4096, 'x');
  // The limit of 4096 characters holds after trimming: the 4099 characters of the fourth case lose
  // two spaces and a line break and pass, while 4097 without blanks are refused.
  const std::vector<Case> cases{
      {" \t\r\n ", LocalChatRefusal::Empty, ""},      {"", LocalChatRefusal::Empty, ""},
      {full + "y", LocalChatRefusal::TooLong, ""},    {"  " + full + "\n", std::nullopt, full},
      {"  Hallo Welt  ", std::nullopt, "Hallo Welt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    Chat chat;
    chat.host.peers["b"];
    chat.host.peers["a"];
    // The text for "c" has no open channel to go through, so two of the three peers get it at
    // once.
    chat.host.peers["c"].ctl = false;
    auto events = chat.command(chat::Send{c.text});
    ASSERT_EQ(events.size(), 1u);
    if (c.refusal) {
      const auto* refused = std::get_if<ChatEvent::SendRefused>(&events[0]->value);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->reason, *c.refusal);
      EXPECT_TRUE(chat.host.sent.empty());
      EXPECT_TRUE(chat.module.rules().log.empty());
      continue;
    }
    const auto& view = state(events);
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].text, c.stored);
    EXPECT_EQ(view.rows[0].sender, "own");
    auto sent = take_chats(chat.host);
    ASSERT_EQ(sent.size(), 2u);  // to the peers whose Ctl channel is open, in id order
    EXPECT_EQ(sent[0].first, "a");
    EXPECT_EQ(sent[1].first, "b");
    // The sent id is that of the stored row, so both sides know the message by the same id.
    EXPECT_EQ(sent[0].second, (proto::Chat{view.rows[0].id, c.stored}));
    EXPECT_EQ(sent[1].second, sent[0].second);
  }
}

TEST(ChatSend, WithoutPeersIsStoredAndShownButSentNowhere) {
  Chat chat;
  const auto& view = state(chat.command(chat::Send{"allein"}));
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_TRUE(chat.host.sent.empty());
  // A fresh id is a version-4 UUID.
  const proto::Uuid id = view.rows[0].id;
  EXPECT_EQ(id.bytes[6] >> 4, 4);
  EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
}

// A peer listed before its channel is open gets the text once it opens; a
// peer gets no more texts a second than its chat takes from one sender, the
// rest follow as the rate allows; at most kChatOutboxLimit wait for a peer.
TEST(ChatSend, TextsWaitForAChannelAboutToOpenAndGoAtTheReceiversRate) {
  Chat chat;
  chat.host.peers["a"];
  chat.host.peers["b"].ctl = false;
  // All eight texts fall on time 0. Peer "a" takes t0 to t4 and has t5 to t7 waiting; all eight
  // wait for "b".
  for (int i = 0; i < 8; ++i) chat.command(chat::Send{"t" + std::to_string(i)});
  auto sent = take_chats(chat.host);
  ASSERT_EQ(sent.size(), session::kChatRatePerSecond);
  for (const auto& [peer, message] : sent) EXPECT_EQ(peer, "a");
  EXPECT_EQ(sent.back().second.text, "t4");
  // The five sends to "a" at time 0 leave its window at one second, which is when the module wants
  // to be woken.
  EXPECT_EQ(chat.module.next_deadline(), session::kSecond);

  // "b" opens: five go at once, as "a"'s rest waits for its second.
  chat.host.time = session::kSecond / 2;
  chat.host.peers["b"].ctl = true;
  chat.run([&](ChatModule::Step& s) {
    chat.module.on_peer_notice(s, PeerNotice{"b", notice::ChannelState{true, ChannelKind::Ctl}});
  });
  sent = take_chats(chat.host);
  ASSERT_EQ(sent.size(), session::kChatRatePerSecond);
  EXPECT_EQ(sent.front().second.text, "t0");
  for (const auto& [peer, message] : sent) EXPECT_EQ(peer, "b");
  // One second frees the window of "a" only: its t5 to t7 go, while "b" had its five at half a
  // second and must wait until one and a half.
  chat.host.time = session::kSecond;
  chat.tick();
  sent = take_chats(chat.host);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::pair<std::string, proto::Chat>{"a", sent[0].second}));
  EXPECT_EQ(sent[2].second.text, "t7");
  chat.host.time = session::kSecond + session::kSecond / 2;
  chat.tick();
  sent = take_chats(chat.host);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& [peer, message] : sent) EXPECT_EQ(peer, "b");
  EXPECT_FALSE(chat.module.next_deadline()) << "nothing waits";

  // A peer whose channel never opens holds at most the limit, and nothing once it left.
  chat.host.peers["c"].ctl = false;
  // One text a second stays below the rate of "a" and "b", so only the queue for "c" grows, to ten
  // texts more than it may hold.
  for (std::size_t i = 0; i < kChatOutboxLimit + 10; ++i) {
    chat.host.time += session::kSecond;
    chat.command(chat::Send{"c" + std::to_string(i)});
  }
  take_chats(chat.host);
  chat.host.peers["c"].ctl = true;
  std::size_t to_c = 0;
  // A notice of the open channel and a new second in each turn let five texts through at a time;
  // ten turns have room for 50, enough to empty the queue.
  for (int second = 0; second < 10; ++second) {
    chat.host.time += session::kSecond;
    chat.run([&](ChatModule::Step& s) {
      chat.module.on_peer_notice(s, PeerNotice{"c", notice::ChannelState{true, ChannelKind::Ctl}});
    });
    for (const auto& [peer, message] : take_chats(chat.host)) to_c += peer == "c";
  }
  EXPECT_EQ(to_c, kChatOutboxLimit);
  chat.host.peers["d"].ctl = false;
  chat.command(chat::Send{"für d"});
  for (const auto& [peer, message] : take_chats(chat.host)) EXPECT_NE(peer, "d");
  chat.peer_left("d");
  chat.host.peers.erase("d");
  // The peer comes back with an open channel, the fake's default, so a text still queued from
  // before would go out on the tick below.
  chat.host.peers["d"];
  chat.host.time += session::kSecond;
  chat.tick();
  EXPECT_TRUE(take_chats(chat.host).empty()) << "a peer that left gets nothing it was not sent";
}

TEST(ChatSend, AnIdAlreadyKnownIsRefused) {
  // The id source gives the same id each time, so the second text collides with the row already
  // stored.
  Chat chat("own", [] { return uuid(9); });
  chat.command(chat::Send{"eins"});
  auto events = chat.command(chat::Send{"zwei"});
  ASSERT_EQ(events.size(), 1u);
  const auto* refused = std::get_if<ChatEvent::SendRefused>(&events[0]->value);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, LocalChatRefusal::DuplicateId);
}

TEST(ChatBetweenPeers, MessagesCrossBothWaysWithNamesAndOwnIds) {
  Chat ada("ada"), ben("ben");
  ada.host.peers["ben"].name = "Ben";
  ben.host.peers["ada"].name = "Ada";
  // What one host sends is what the other module receives from that sender.
  auto deliver = [](Chat& from, Chat& to) {
    std::vector<ChatEventPtr> events;
    for (auto& [peer, message] : take_chats(from.host)) {
      EXPECT_EQ(peer, to.host.local_id());
      auto step = to.receive(from.host.local_id(), message);
      events.insert(events.end(), step.begin(), step.end());
    }
    return events;
  };
  ada.command(chat::Send{"Hallo Ben"});
  auto at_ben = deliver(ada, ben);
  const auto& first = state(at_ben);
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(first.rows[0].sender, "ada");
  EXPECT_EQ(first.rows[0].name, "Ada");
  EXPECT_EQ(first.unread, 1u);
  // A new chat starts closed, so the first message counts as unread and raises the banner without
  // any SetOpen before it.
  ASSERT_TRUE(first.notice);
  EXPECT_EQ(first.notice->text, "Hallo Ben");

  ben.host.time = 2 * kSecond;
  auto reply = ben.command(chat::Send{"Hallo Ada"});
  const auto& own = state(reply);
  ASSERT_EQ(own.rows.size(), 2u);
  EXPECT_EQ(own.rows[1].sender, "ben");  // own rows carry the local id
  EXPECT_EQ(own.rows[1].name, "");
  const auto& at_ada = state(deliver(ben, ada));
  ASSERT_EQ(at_ada.rows.size(), 2u);
  EXPECT_EQ(at_ada.rows[0].id, first.rows[0].id);
  EXPECT_EQ(at_ada.rows[1].text, "Hallo Ada");
  EXPECT_EQ(at_ada.rows[1].name, "Ben");
}

TEST(ChatReceive, UnreadAndBannerOnlyWhileClosedAndTheBannerEndsAfterSixSeconds) {
  Chat chat;
  chat.host.peers["p"].name = "Pia";
  // With the chat open a message still causes its State event, but it counts as read: no banner
  // starts and no deadline is set.
  chat.command(chat::SetOpen{true});
  const auto& open = state(chat.receive("p", {uuid(1), "offen"}));
  EXPECT_EQ(open.unread, 0u);
  EXPECT_FALSE(open.notice);
  EXPECT_FALSE(chat.module.next_deadline());

  chat.command(chat::SetOpen{false});
  chat.host.time = 10 * kSecond;
  const auto& closed = state(chat.receive("p", {uuid(2), "zu"}));
  EXPECT_EQ(closed.unread, 1u);
  ASSERT_TRUE(closed.notice);
  EXPECT_EQ(closed.notice->sender, "p");
  EXPECT_EQ(closed.notice->name, "Pia");
  EXPECT_EQ(closed.notice->id, uuid(2));
  EXPECT_EQ(chat.module.next_deadline(), 16 * kSecond);

  // One unit before the deadline of 16 s (10 + 6) the tick reports nothing; exactly at it, one
  // State event takes the banner away. The unread count stays, since time passing does not make a
  // message read.
  chat.host.time = 16 * kSecond - 1;
  EXPECT_TRUE(chat.tick().empty());
  chat.host.time = 16 * kSecond;
  const auto& after = state(chat.tick());
  EXPECT_FALSE(after.notice);
  EXPECT_EQ(after.unread, 1u);
  EXPECT_FALSE(chat.module.next_deadline());
}

TEST(ChatCommands, SetOpenAndMarkReadClearTheUnreadCount) {
  struct Case {
    ChatRequest::Value command;
    bool cleared;
  };
  // Closing a chat that is closed already still answers with a State event but clears nothing.
  // MarkRead clears count and banner without opening the chat.
  const std::vector<Case> cases{
      {chat::SetOpen{false}, false}, {chat::SetOpen{true}, true}, {chat::MarkRead{}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.index());
    Chat chat;
    chat.receive("p", {uuid(1), "eins"});
    const auto& view = state(chat.command(c.command));
    EXPECT_EQ(view.unread, c.cleared ? 0u : 1u);
    EXPECT_EQ(view.notice.has_value(), !c.cleared);
    EXPECT_EQ(view.open, std::holds_alternative<chat::SetOpen>(c.command) &&
                             std::get<chat::SetOpen>(c.command).open);
  }
}

TEST(ChatHighlight, AnnouncesAnItemLikeAMessageWhileTheChatIsClosed) {
  Chat chat;
  chat.host.peers["p"].name = "Pia";
  chat.host.time = kSecond;
  // The announced id belongs to no row of the log, and the name comes from the host's peer entry.
  // Shown at 1 s, the banner ends at 7 s.
  const auto& view = state(chat.command(chat::Highlight{"p", uuid(7)}));
  EXPECT_EQ(view.unread, 1u);
  ASSERT_TRUE(view.notice);
  EXPECT_EQ(view.notice->id, uuid(7));
  EXPECT_EQ(view.notice->name, "Pia");
  EXPECT_EQ(view.notice->text, "");  // the item is no chat message
  EXPECT_EQ(chat.module.next_deadline(), 7 * kSecond);

  chat.command(chat::SetOpen{true});
  const auto& open = state(chat.command(chat::Highlight{"p", uuid(8)}));
  EXPECT_EQ(open.unread, 0u);
  EXPECT_FALSE(open.notice);
}

TEST(ChatHostilePeer, DropsWhatBreaksTheRulesWithoutAnyReport) {
  struct Case {
    const char* what;
    proto::Chat message;
  };
  // The receiver applies the sender's rules again, since a peer need not have kept them: 4097
  // characters are one too many, and text that trims to nothing is dropped.
  const std::vector<Case> cases{
      {"oversized", {uuid(1), std::string(4097, 'x')}},
      {"blank", {uuid(2), " \n\t "}},
      {"empty", {uuid(3), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chat chat;
    EXPECT_TRUE(chat.receive("p", c.message).empty());
    EXPECT_TRUE(chat.module.rules().log.empty());
    EXPECT_EQ(chat.module.rules().unread, 0u);
  }
  Chat chat;
  state(chat.receive("p", {uuid(4), "einmal"}));
  // Known ids are compared without regard to the sender, so "q" cannot add a second row with the
  // id that "p" used.
  EXPECT_TRUE(chat.receive("q", {uuid(4), "einmal"}).empty());  // the same id by another path
  EXPECT_EQ(chat.module.rules().log.size(), 1u);
}

TEST(ChatHostilePeer, AFloodIsRateLimitedPerSenderAndTheHistoryStaysBounded) {
  Chat chat;
  for (std::uint8_t i = 0; i < 5; ++i) state(chat.receive("p", {uuid(i), "x"}));
  EXPECT_TRUE(chat.receive("p", {uuid(5), "x"}).empty());  // the sixth within one second
  state(chat.receive("q", {uuid(6), "x"}));                // another sender has its own window
  chat.host.time = kSecond;
  state(chat.receive("p", {uuid(7), "x"}));

  // A long flood from several senders, each beyond the admitted pace: the
  // history and the remembered ids keep their bounds.
  std::uint32_t n = 1000;
  // Over 118 seconds three senders try eight messages a second each. Five of the eight pass, so 15
  // rows a second and 1770 in all reach the log, more than it may keep.
  for (int second = 2; second < 120; ++second) {
    chat.host.time = static_cast<session::SessionTime>(second) * kSecond;
    for (const char* sender : {"p", "q", "r"})
      for (int k = 0; k < 8; ++k) {
        proto::Uuid id;
        ++n;
        // The counter fills the first four bytes, which uuid() leaves alone, so no id of the flood
        // repeats an earlier one; a repeat would be dropped as a duplicate and not by the rate.
        std::memcpy(id.bytes.data(), &n, sizeof n);
        chat.receive(sender, {id, "z"});
      }
  }
  const auto& rules = chat.module.rules();
  EXPECT_EQ(rules.log.size(), session::kChatLogLimit);
  EXPECT_LE(rules.known_ids.size(), session::kChatLogLimit + session::kChatRetiredLimit);
  // Three of eight messages were refused in the last second, yet five times are stored: a refusal
  // raises a counter and takes no place in the window, so a flood cannot make it grow.
  EXPECT_EQ(rules.windows.at("p").times.size(), 5u);
  EXPECT_GT(rules.windows.at("p").refused, 0u);
}

TEST(ChatPeerLeft, ForgetsTheSendersWindowSoAReturningPeerStartsAfresh) {
  Chat chat;
  for (std::uint8_t i = 0; i < 5; ++i) chat.receive("p", {uuid(i), "x"});
  EXPECT_TRUE(chat.receive("p", {uuid(5), "x"}).empty());
  // The clock does not move in this test, so only the erased window lets the next message of "p"
  // in. Leaving itself causes no event.
  EXPECT_TRUE(chat.peer_left("p").empty());
  EXPECT_FALSE(chat.module.rules().windows.contains("p"));
  state(chat.receive("p", {uuid(6), "wieder da"}));
  EXPECT_EQ(chat.module.rules().log.size(), 6u);  // the history stays
}

}  // namespace
}  // namespace qev::engine
