#pragma once
// The in-call chat of one session: a bounded message log, the ids already seen
// (so a message is never shown twice), a per-sender rate limit for incoming
// messages, the unread count and the notice of the newest unread message.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/uuid.hpp"
#include "qev/session/rate_window.hpp"
#include "qev/session/session_time.hpp"
#include "tavro/support/result.hpp"

namespace qev::session {

// The 16-byte id of a chat message, as the "chat" control message carries it.
using ChatId = proto::Uuid;

struct ChatEntry {
  std::string text;
  // Absent for the local participant.
  std::optional<std::string> sender;
  ChatId id{};
  SessionTime time = 0;

  bool operator==(const ChatEntry&) const = default;
};

enum class LocalChatRefusal : std::uint8_t { Empty = 0, TooLong = 1, DuplicateId = 2 };
enum class RemoteChatRefusal : std::uint8_t { Empty = 0, TooLong = 1, RateLimited = 2 };
std::string_view text(LocalChatRefusal refusal);
std::string_view text(RemoteChatRefusal refusal);

enum class RemoteChatAccept : std::uint8_t { New = 0, Duplicate = 1 };

struct ChatNoticeState {
  std::optional<std::string> sender;
  SessionTime deadline = 0;
  bool active = false;
  ChatId id{};
};

// One row of the chat view.
struct ChatRow {
  ChatId id{};
  SessionTime time = 0;
  std::optional<std::string> sender;  // absent for own messages
  std::string name;                   // empty for own messages and unknown senders
  std::string text;
  bool operator==(const ChatRow&) const = default;
};

struct ChatNoticeView {
  std::string sender;
  std::string name;
  std::string text;
  ChatId id{};
  bool operator==(const ChatNoticeView&) const = default;
};

// The chat state the session reports to the app.
struct ChatView {
  std::vector<ChatRow> rows;
  std::optional<ChatNoticeView> notice;
  std::uint32_t unread = 0;
  bool open = false;
};

inline constexpr std::size_t kChatLogLimit = 500;
inline constexpr std::size_t kChatRetiredLimit = 500;
inline constexpr std::size_t kChatTextLimit = 4096;
inline constexpr std::uint64_t kChatRatePerSecond = 5;
inline constexpr Nanos kChatNoticeDuration = 6 * kSecond;

class ChatRules {
 public:
  std::deque<ChatEntry> log;
  std::deque<ChatId> retired_ids;
  ChatNoticeState notice;
  std::set<ChatId> known_ids;
  std::map<std::string, RateWindow, std::less<>> windows;
  std::uint32_t unread = 0;
  bool open = false;
  std::map<std::string, std::string, std::less<>> names;
  std::optional<ChatId> marked;

  // A text the local user sends; stored trimmed.
  tavro::support::Result<ChatEntry, LocalChatRefusal> accept_local(const ChatId& id,
                                                                    std::string_view text,
                                                                    SessionTime now);
  // A "chat" message of a peer; stored as received.
  tavro::support::Result<RemoteChatAccept, RemoteChatRefusal> accept_remote(
      std::string_view sender, const ChatId& id, std::string_view text, SessionTime now);
  // Stores an entry and keeps the bounds.
  void remember(ChatEntry entry);
  void on_peer_gone(std::string_view peer);

  // Builds the view (pruning names no row or notice needs).
  ChatView view();
  // Appends the view to the session's event list.
  template <class EventList>
  void publish(EventList& events) {
    events.push_back(view());
  }
};

}  // namespace qev::session
