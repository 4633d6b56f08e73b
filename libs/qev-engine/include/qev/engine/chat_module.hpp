#pragma once
// The in-call chat: the application's chat commands become "chat" control
// messages for every live peer, sent once its Ctl channel is open and at the
// rate its chat takes them; the peers' messages are
// taken under the chat rules (length, per-sender rate, duplicates, bounded
// history); every change reports the whole chat state.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qev/engine/modules.hpp"
#include "qev/proto/uuid.hpp"
#include "qev/session/chat_rules.hpp"

namespace qev::engine {

namespace chat {
struct Send {
  std::string text;
};
struct MarkRead {};
struct SetOpen {
  bool open = false;
};
// Announces an item of a participant like a new message.
struct Highlight {
  std::string sender;
  proto::Uuid item;
};
}  // namespace chat

// The body of `cmd::Chat`.
struct ChatRequest final : ModuleRecord {
  using Value = std::variant<chat::Send, chat::MarkRead, chat::SetOpen, chat::Highlight>;
  explicit ChatRequest(Value v) : value(std::move(v)) {}
  Value value;
};
ChatCommand chat_command(ChatRequest::Value value);

// What the chat reports, carried by `ev::Chat`.
struct ChatEvent final : ModuleRecord {
  // The whole chat; own rows carry the local participant id as sender.
  struct State {
    session::ChatView view;
  };
  struct SendRefused {
    session::LocalChatRefusal reason = session::LocalChatRefusal::Empty;
  };
  using Value = std::variant<State, SendRefused>;
  explicit ChatEvent(Value v) : value(std::move(v)) {}
  Value value;
};
using ChatEventPtr = std::shared_ptr<const ChatEvent>;

// The id of a new own message: a version-4 UUID. The system's source cannot
// fail softly (without randomness the process ends), so a send never waits on it.
using ChatIdSource = std::function<proto::Uuid()>;
ChatIdSource system_chat_ids();

// Own texts waiting for one peer: while its Ctl channel is not open yet, and
// beyond the rate at which its chat takes a sender's texts (they would be
// dropped there). At most this many wait; a text past it is not sent to that
// peer.
inline constexpr std::size_t kChatOutboxLimit = 20;

class ChatModule final : public SessionModule<ChatEventPtr, ChatCommand> {
 public:
  explicit ChatModule(ChatIdSource ids = system_chat_ids()) : ids_(std::move(ids)) {}

  void on_peer_notice(Step& step, const PeerNotice& notice) override;
  void on_command(Step& step, const ChatCommand& command) override;
  void on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) override;
  // Ends a banner that is due; sends the own texts whose time has come.
  void on_tick(Step& step) override;
  // The banner's deadline while a banner is shown, and when a peer's rate
  // lets the next waiting text go.
  std::optional<session::SessionTime> next_deadline() const override;

  const session::ChatRules& rules() const { return rules_; }

 private:
  struct Outbox {
    std::deque<proto::Chat> waiting;
    session::RateWindow sent{session::kSecond, session::kChatRatePerSecond};
  };

  void send(Step& step, const std::string& text);
  // Sends what the peer's channel and rate let go now.
  void drain(Step& step, const std::string& peer, Outbox& box);
  void highlight(Step& step, const chat::Highlight& h);
  void remember_name(Step& step, const std::string& sender);
  void publish(Step& step);

  ChatIdSource ids_;
  session::ChatRules rules_;
  std::map<std::string, Outbox, std::less<>> outboxes_;
};

// The chat's report as a session event.
SessionEvent wrap_chat_event(ChatEventPtr event);

}  // namespace qev::engine
