#include "qev/session/chat_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev/log/capture.hpp"
#include "time_units.hpp"

namespace qev::session {
namespace {

using test::s;

ChatId id_of(std::uint32_t n) {
  ChatId id{};
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

TEST(ChatRules, LocalTextLimits) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LocalChatRefusal> refusal;
  };
  const Case cases[] = {
      {"4096 bytes after trimming", "  " + std::string(4096, 'a') + "\n", std::nullopt},
      {"4097 bytes", std::string(4097, 'a'), LocalChatRefusal::TooLong},
      {"three spaces", "   ", LocalChatRefusal::Empty},
      {"only unicode white space", "\u00a0\u3000\u2028", LocalChatRefusal::Empty},
      {"multibyte counts bytes", std::string(1366, 'x') + std::string("\u20ac") + std::string(2728, 'y'),
       LocalChatRefusal::TooLong},
  };
  for (const Case& c : cases) {
    ChatRules chat;
    auto r = chat.accept_local(id_of(1), c.text, 7);
    if (c.refusal) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
      EXPECT_TRUE(chat.log.empty()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->text, std::string(4096, 'a')) << c.name;
      EXPECT_FALSE(r->sender) << c.name;
      EXPECT_EQ(r->time, 7u) << c.name;
    }
  }
}

TEST(ChatRules, LocalDuplicateIdIsRefused) {
  ChatRules chat;
  ASSERT_TRUE(chat.accept_local(id_of(1), "hi", 0).ok());
  auto again = chat.accept_local(id_of(1), "hi again", 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), LocalChatRefusal::DuplicateId);
  EXPECT_EQ(chat.log.size(), 1u);
}

TEST(ChatRules, RemoteTextIsMeasuredAndStoredAsReceived) {
  ChatRules chat;
  const std::string padded = "     " + std::string(4090, 'v') + "     ";
  auto r = chat.accept_remote("peer", id_of(1), padded, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RemoteChatRefusal::TooLong);

  const std::string ok = "  " + std::string(4090, 'v') + "  ";
  ASSERT_TRUE(chat.accept_remote("peer", id_of(2), ok, 0).ok());
  EXPECT_EQ(chat.log.back().text, ok);
  EXPECT_EQ(chat.log.back().sender, "peer");

  auto empty = chat.accept_remote("peer", id_of(3), " \t ", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), RemoteChatRefusal::Empty);
  // Every one of these counted in the sender's window.
  EXPECT_EQ(chat.windows.at("peer").times.size(), 3u);
}

TEST(ChatRules, RateLimitPerSender) {
  qev::log::Capture cap;
  ChatRules chat;
  chat.open = true;
  for (std::uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(chat.accept_remote("a", id_of(i), "m", i * 100).ok()) << i;
  auto sixth = chat.accept_remote("a", id_of(5), "m", 900'000'000);
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error(), RemoteChatRefusal::RateLimited);
  EXPECT_EQ(chat.windows.at("a").refused, 1u);
  EXPECT_EQ(chat.log.size(), 5u);
  // Another sender has its own window.
  EXPECT_TRUE(chat.accept_remote("b", id_of(6), "m", 900'000'000).ok());
  // Exactly 1 s after the oldest counted message there is room again.
  EXPECT_TRUE(chat.accept_remote("a", id_of(7), "m", 1 * s).ok());

  const auto events = cap.events_for("qev_session::chat");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "chat message dropped: rate limit");
  EXPECT_EQ(events[0].value("peer"), "a");

  chat.on_peer_gone("a");
  EXPECT_FALSE(chat.windows.contains("a"));
}

TEST(ChatRules, DuplicateRemoteIdChangesOnlyTheWindow) {
  ChatRules chat;
  ASSERT_TRUE(chat.accept_local(id_of(9), "mine", 0).ok());
  const auto unread = chat.unread;
  auto r = chat.accept_remote("peer", id_of(9), "copy", 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, RemoteChatAccept::Duplicate);
  EXPECT_EQ(chat.log.size(), 1u);
  EXPECT_EQ(chat.unread, unread);
  EXPECT_FALSE(chat.notice.sender);
  EXPECT_EQ(chat.windows.at("peer").times.size(), 1u);
}

TEST(ChatRules, UnreadAndNoticeOnlyWhileClosed) {
  ChatRules chat;
  ASSERT_TRUE(chat.accept_remote("a", id_of(1), "one", 10).ok());
  ASSERT_TRUE(chat.accept_remote("b", id_of(2), "two", 20).ok());
  EXPECT_EQ(chat.unread, 2u);
  EXPECT_EQ(chat.notice.sender, "b");
  EXPECT_EQ(chat.notice.id, id_of(2));
  EXPECT_EQ(chat.notice.deadline, 20 + 6 * s);
  EXPECT_TRUE(chat.notice.active);

  chat.open = true;
  chat.unread = 0;
  chat.notice = {};
  ASSERT_TRUE(chat.accept_remote("a", id_of(3), "three", 30).ok());
  EXPECT_EQ(chat.unread, 0u);
  EXPECT_FALSE(chat.notice.sender);

  chat.open = false;
  chat.unread = UINT32_MAX;
  ASSERT_TRUE(chat.accept_remote("a", id_of(4), "four", kNever - 1).ok());
  EXPECT_EQ(chat.unread, UINT32_MAX);
  EXPECT_EQ(chat.notice.deadline, kNever);
}

TEST(ChatRules, LogAndKnownIdsSlide) {
  ChatRules chat;
  chat.open = true;
  for (std::uint32_t i = 0; i < 501; ++i) ASSERT_TRUE(chat.accept_local(id_of(i), "x", i).ok());
  EXPECT_EQ(chat.log.size(), 500u);
  EXPECT_EQ(chat.log.front().id, id_of(1));
  EXPECT_EQ(chat.retired_ids.size(), 1u);
  // The pushed-out id is still known ...
  EXPECT_EQ(chat.accept_local(id_of(0), "x", 0).error(), LocalChatRefusal::DuplicateId);
  for (std::uint32_t i = 501; i < 1000; ++i) ASSERT_TRUE(chat.accept_local(id_of(i), "x", i).ok());
  EXPECT_EQ(chat.known_ids.size(), 1000u);
  EXPECT_EQ(chat.accept_local(id_of(0), "x", 0).error(), LocalChatRefusal::DuplicateId);
  // ... until 500 further messages pushed it out of the retired ids.
  ASSERT_TRUE(chat.accept_local(id_of(1000), "x", 1000).ok());
  EXPECT_EQ(chat.known_ids.size(), 1000u);
  EXPECT_FALSE(chat.known_ids.contains(id_of(0)));
  EXPECT_TRUE(chat.accept_local(id_of(0), "x", 1001).ok());
}

TEST(ChatRules, ViewCarriesRowsNoticeAndPrunesNames) {
  ChatRules chat;
  ASSERT_TRUE(chat.accept_local(id_of(1), " hello ", 1).ok());
  ASSERT_TRUE(chat.accept_remote("a", id_of(2), "from a", 2).ok());
  chat.names = {{"a", "Anna"}, {"gone", "Old"}};

  std::vector<ChatView> events;
  chat.publish(events);
  ASSERT_EQ(events.size(), 1u);
  const ChatView& v = events[0];
  ASSERT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.rows[0], (ChatRow{id_of(1), 1, std::nullopt, "", "hello"}));
  EXPECT_EQ(v.rows[1], (ChatRow{id_of(2), 2, "a", "Anna", "from a"}));
  ASSERT_TRUE(v.notice);
  EXPECT_EQ(*v.notice, (ChatNoticeView{"a", "Anna", "from a", id_of(2)}));
  EXPECT_EQ(v.unread, 1u);
  EXPECT_FALSE(v.open);
  EXPECT_EQ(chat.names.size(), 1u);

  // An inactive notice shows the marked message instead, or nothing.
  chat.notice.active = false;
  EXPECT_FALSE(chat.view().notice);
  chat.marked = id_of(77);
  auto marked = chat.view();
  ASSERT_TRUE(marked.notice);
  EXPECT_EQ(marked.notice->id, id_of(77));
  EXPECT_EQ(marked.notice->text, "");
}

}  // namespace
}  // namespace qev::session
