#include "qev/session/chat_rules.hpp"

#include <limits>

#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"

namespace qev::session {
namespace {
constexpr std::string_view kChatLog = "qev_session::chat";
}

std::string_view text(LocalChatRefusal refusal) {
  switch (refusal) {
    case LocalChatRefusal::Empty: return "Empty";
    case LocalChatRefusal::TooLong: return "TooLong";
    case LocalChatRefusal::DuplicateId: return "DuplicateId";
  }
  return "Unknown";
}

std::string_view text(RemoteChatRefusal refusal) {
  switch (refusal) {
    case RemoteChatRefusal::Empty: return "Empty";
    case RemoteChatRefusal::TooLong: return "TooLong";
    case RemoteChatRefusal::RateLimited: return "RateLimited";
  }
  return "Unknown";
}

tavro::support::Result<ChatEntry, LocalChatRefusal> ChatRules::accept_local(const ChatId& id,
                                                                           std::string_view text,
                                                                           SessionTime now) {
  const std::string_view trimmed = tavro::support::trim_white_space(text);
  if (trimmed.empty()) return tavro::support::err(LocalChatRefusal::Empty);
  if (trimmed.size() > kChatTextLimit) return tavro::support::err(LocalChatRefusal::TooLong);
  if (known_ids.contains(id)) return tavro::support::err(LocalChatRefusal::DuplicateId);
  remember(ChatEntry{std::string(trimmed), std::nullopt, id, now});
  return log.back();
}

tavro::support::Result<RemoteChatAccept, RemoteChatRefusal> ChatRules::accept_remote(
    std::string_view sender, const ChatId& id, std::string_view text, SessionTime now) {
  auto it = windows.find(sender);
  if (it == windows.end())
    it = windows.emplace(std::string(sender), RateWindow(kSecond, kChatRatePerSecond)).first;
  if (!it->second.admit(now)) {
    QEV_DEBUG(kChatLog).text("peer", sender).msg("chat message dropped: rate limit");
    return tavro::support::err(RemoteChatRefusal::RateLimited);
  }
  if (tavro::support::trim_white_space(text).empty())
    return tavro::support::err(RemoteChatRefusal::Empty);
  if (text.size() > kChatTextLimit) return tavro::support::err(RemoteChatRefusal::TooLong);
  if (known_ids.contains(id)) return RemoteChatAccept::Duplicate;
  remember(ChatEntry{std::string(text), std::string(sender), id, now});
  if (!open) {
    if (unread != std::numeric_limits<std::uint32_t>::max()) ++unread;
    notice = ChatNoticeState{std::string(sender), after(now, kChatNoticeDuration), true, id};
  }
  return RemoteChatAccept::New;
}

void ChatRules::remember(ChatEntry entry) {
  known_ids.insert(entry.id);
  log.push_back(std::move(entry));
  while (log.size() > kChatLogLimit) {
    retired_ids.push_back(log.front().id);
    log.pop_front();
  }
  while (retired_ids.size() > kChatRetiredLimit) {
    known_ids.erase(retired_ids.front());
    retired_ids.pop_front();
  }
}

void ChatRules::on_peer_gone(std::string_view peer) {
  if (auto it = windows.find(peer); it != windows.end()) windows.erase(it);
}

ChatView ChatRules::view() {
  ChatView v;
  v.rows.reserve(log.size());
  for (const ChatEntry& e : log) {
    ChatRow row{e.id, e.time, e.sender, {}, e.text};
    if (e.sender) {
      if (auto n = names.find(*e.sender); n != names.end()) row.name = n->second;
    }
    v.rows.push_back(std::move(row));
  }
  if (notice.sender) {
    std::optional<ChatId> shown;
    if (notice.active) shown = notice.id;
    else if (marked) shown = marked;
    if (shown) {
      ChatNoticeView nv;
      nv.sender = *notice.sender;
      nv.id = *shown;
      if (auto n = names.find(*notice.sender); n != names.end()) nv.name = n->second;
      for (const ChatEntry& e : log) {
        if (e.id == *shown) {
          nv.text = e.text;
          break;
        }
      }
      v.notice = std::move(nv);
    }
  }
  std::erase_if(names, [&](const auto& item) {
    if (notice.sender && *notice.sender == item.first) return false;
    for (const ChatEntry& e : log)
      if (e.sender && *e.sender == item.first) return false;
    return true;
  });
  v.unread = unread;
  v.open = open;
  return v;
}

}  // namespace qev::session
