#pragma once
// The in-call chat commands: `send_chat`, `set_chat_open`, `mark_read`. Each
// queues one chat command for the running session; the session's chat module
// keeps the chat state and the event pump shows it.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"

namespace qev::app::calls {

inline constexpr std::size_t kChatTextMaxBytes = 4096;
inline constexpr std::string_view kChatEmpty = "Die Nachricht ist leer.";
inline constexpr std::string_view kChatTooLong =
    "Die Nachricht darf höchstens 4096 UTF-8-Bytes enthalten.";
// More texts in one second than the others' chats take from one sender.
inline constexpr std::string_view kChatTooFast = "Zu viele Nachrichten in kurzer Zeit.";

// The text is checked before the call service: an empty text is refused
// even without a call.
boost::asio::awaitable<Outcome> send_chat(surface::App& app, std::string text);
boost::asio::awaitable<Outcome> set_chat_open(surface::App& app, bool open);
boost::asio::awaitable<Outcome> mark_read(surface::App& app);

}  // namespace qev::app::calls
