/*
 * The user's chat actions become engine commands here. A text is trimmed, measured and held to a
 * rate limit before it is sent under the Calls lock. Opening the chat and marking it read need no
 * such checks and go through require_call_service, which takes the lock itself.
 */
#include "qev/app/calls/chat_commands.hpp"

#include "qev/engine/chat_module.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::calls {

boost::asio::awaitable<Outcome> send_chat(surface::App& app, std::string text) {
  const std::string_view trimmed = tavro::support::trim_white_space(text);
  if (trimmed.empty()) co_return tavro::support::Err(std::string(kChatEmpty));
  // The limit counts bytes, so in UTF-8 a text full of umlauts reaches it with fewer letters.
  if (trimmed.size() > kChatTextMaxBytes) co_return tavro::support::Err(std::string(kChatTooLong));
  auto calls = Calls::get(app);
  if (!calls) co_return tavro::support::Err(calls.error());
  auto guard = co_await calls.value()->lock();
  CallState& state = calls.value()->state();
  // The others would drop it: the sender learns it here instead.
  const auto now =
      session::session_clock_nanos(session::MonotonicInstant{}, calls.value()->clock().now());
  // The limiter is asked only when there is an engine; without one, send_to_engine reports the
  // missing call.
  if (state.engine && !state.chat_sent.admit(now))
    co_return tavro::support::Err(std::string(kChatTooFast));
  co_return Calls::send_to_engine(
      state, engine::cmd::Chat{engine::chat_command(engine::chat::Send{std::string(trimmed)})});
}

boost::asio::awaitable<Outcome> set_chat_open(surface::App& app, bool open) {
  co_return co_await require_call_service(
      app, engine::cmd::Chat{engine::chat_command(engine::chat::SetOpen{open})});
}

boost::asio::awaitable<Outcome> mark_read(surface::App& app) {
  co_return co_await require_call_service(
      app, engine::cmd::Chat{engine::chat_command(engine::chat::MarkRead{})});
}

}  // namespace qev::app::calls
