/*
 * Carries text chat between the session and its peers: rules_ decides which texts are accepted and
 * holds the unread count and notice, while an outbox per peer holds texts until they can be sent.
 * A local text is accepted first, then queued for each live peer and drained as far as the control
 * channel and the rate allow. What stays behind is retried when that channel opens or on a tick,
 * for which next_deadline gives the time. Visible changes end in publish, which pushes the whole
 * chat state rather than a difference.
 */
#include "qev/engine/chat_module.hpp"

#include <algorithm>
#include <limits>

#include "qev/log/log.hpp"
#include "tavro/support/random.hpp"

namespace qev::engine {

namespace {
constexpr std::string_view kTarget = "qev_engine::chat";
}

ChatCommand chat_command(ChatRequest::Value value) {
  return ChatCommand{std::make_shared<const ChatRequest>(std::move(value))};
}

ChatIdSource system_chat_ids() {
  return [] {
    proto::Uuid id;
    tavro::support::random_fill(id.bytes);
    // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in byte
    // 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
  };
}

SessionEvent wrap_chat_event(ChatEventPtr event) { return ev::Chat{std::move(event)}; }

void ChatModule::on_peer_notice(Step& step, const PeerNotice& notice) {
  if (notice.peer_left()) {
    rules_.on_peer_gone(notice.peer);
    if (auto box = outboxes_.find(notice.peer); box != outboxes_.end()) outboxes_.erase(box);
    return;
  }
  const auto* channel = std::get_if<notice::ChannelState>(&notice.what);
  // Texts travel on the control channel, so the opening of another channel or a closing one
  // releases nothing.
  if (!channel || !channel->open || channel->kind != ChannelKind::Ctl) return;
  if (auto box = outboxes_.find(notice.peer); box != outboxes_.end())
    drain(step, notice.peer, box->second);
}

void ChatModule::on_command(Step& step, const ChatCommand& command) {
  const auto* request = dynamic_cast<const ChatRequest*>(command.body.get());
  if (!request) {
    QEV_WARN(kTarget).msg("a chat command without a chat request: ignored");
    return;
  }
  if (const auto* c = std::get_if<chat::Send>(&request->value)) {
    send(step, c->text);
  } else if (std::holds_alternative<chat::MarkRead>(request->value)) {
    rules_.unread = 0;
    rules_.notice = {};
    publish(step);
  } else if (const auto* c = std::get_if<chat::SetOpen>(&request->value)) {
    rules_.open = c->open;
    // Opening the chat counts as reading it; closing it leaves the count and the notice as they
    // are.
    if (c->open) {
      rules_.unread = 0;
      rules_.notice = {};
    }
    publish(step);
  } else if (const auto* c = std::get_if<chat::Highlight>(&request->value)) {
    highlight(step, *c);
  }
}

void ChatModule::send(Step& step, const std::string& text) {
  // A refused text is reported to the local user and reaches no outbox.
  auto accepted = rules_.accept_local(ids_(), text, step.host.now());
  if (!accepted) {
    step.push(std::make_shared<const ChatEvent>(ChatEvent::SendRefused{accepted.error()}));
    return;
  }
  // A peer listed but not connected yet gets the text once its channel opens.
  const proto::Chat message{accepted->id, accepted->text};
  for (const std::string& peer : step.host.live_peers()) {
    Outbox& box = outboxes_[peer];
    // A full outbox costs that peer this message; the other peers still get it, and it stays in
    // the local view.
    if (box.waiting.size() >= kChatOutboxLimit) {
      QEV_DEBUG(kTarget).text("peer", peer).msg("chat message not sent: too many waiting");
      continue;
    }
    box.waiting.push_back(message);
    drain(step, peer, box);
  }
  publish(step);
}

void ChatModule::drain(Step& step, const std::string& peer, Outbox& box) {
  const session::SessionTime now = step.host.now();
  // admit comes last so that the rate is asked only for a text that could go now; a closed channel
  // must not use up the allowance. Texts leave in the order they were queued.
  while (!box.waiting.empty() && step.host.channel_open(peer, ChannelKind::Ctl) &&
         box.sent.admit(now)) {
    step.host.send(peer, module_action::Ctl{proto::CtlMessage{std::move(box.waiting.front())}});
    box.waiting.pop_front();
  }
}

void ChatModule::highlight(Step& step, const chat::Highlight& h) {
  remember_name(step, h.sender);
  rules_.marked = h.item;
  if (!rules_.open) {
    // The count stops at its maximum, 4294967295, because one more would wrap it to 0 and show
    // nothing unread.
    if (rules_.unread != std::numeric_limits<std::uint32_t>::max()) ++rules_.unread;
    rules_.notice = session::ChatNoticeState{h.sender, session::after(step.host.now(), session::kChatNoticeDuration),
                                             false, h.item};
  }
  publish(step);
}

void ChatModule::on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) {
  const auto* chat = std::get_if<proto::Chat>(&message.body);
  if (!chat) return;
  remember_name(step, sender);
  auto accepted = rules_.accept_remote(sender, chat->id, chat->text, step.host.now());
  // Only a text that is new changes the view; a repeated or refused one publishes nothing.
  if (accepted && *accepted == session::RemoteChatAccept::New) publish(step);
}

void ChatModule::on_tick(Step& step) {
  const std::vector<std::string> live = step.host.live_peers();
  std::erase_if(outboxes_, [&](const auto& box) {
    // The binary search relies on live_peers being sorted; in an unsorted list a live peer could
    // be missed and its waiting texts dropped.
    return !std::binary_search(live.begin(), live.end(), box.first);
  });
  for (auto& [peer, box] : outboxes_) drain(step, peer, box);
  if (!rules_.notice.sender || !session::is_due(rules_.notice.deadline, step.host.now())) return;
  rules_.notice = {};
  publish(step);
}

std::optional<session::SessionTime> ChatModule::next_deadline() const {
  std::optional<session::SessionTime> next;
  if (rules_.notice.sender) next = rules_.notice.deadline;
  // A text held back by the rate goes when the oldest counted one is a second old.
  for (const auto& [peer, box] : outboxes_) {
    // An empty outbox needs no wake-up, and one below its rate is waiting for its channel, whose
    // opening drains it through on_peer_notice. For a full rate window, the oldest send plus the
    // window's length is when the next text may go.
    if (box.waiting.empty() || box.sent.times.size() < box.sent.largest) continue;
    const session::SessionTime free = session::after(box.sent.times.front(), box.sent.length);
    if (!next || free < *next) next = free;
  }
  return next;
}

void ChatModule::remember_name(Step& step, const std::string& sender) {
  // Overwrites the earlier name, so a changed one is picked up with the sender's next message. A
  // peer without a name is kept with an empty one.
  rules_.names.insert_or_assign(sender, step.host.display_name(sender).value_or(std::string()));
}

void ChatModule::publish(Step& step) {
  session::ChatView view = rules_.view();
  for (session::ChatRow& row : view.rows)
    if (!row.sender) row.sender = step.host.local_id();
  step.push(std::make_shared<const ChatEvent>(ChatEvent::State{std::move(view)}));
}

}  // namespace qev::engine
