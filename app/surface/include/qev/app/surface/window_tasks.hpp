#pragma once
// What the window modules share: their error entries in the snapshot, window
// work handed to the main thread from a task, and commands answered by a task.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/commands/call.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/async/one_shot.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kWindowServiceEnded = "Der Fensterdienst wurde beendet.";

// Brings the error entry `id` (class feature, area app) in line with `text`:
// at most one, appended last; none for success. Emits only on a change.
void set_error_entry(App& app, std::string_view id, const std::optional<std::string>& text);

// Runs `fn` on the main thread and waits for it: nothing when the main loop
// ended first (the job is dropped unrun, and its reply with it).
template <class T>
boost::asio::awaitable<std::optional<T>> on_main(App& app, std::function<T()> fn) {
  Shell* shell = app.shell();
  if (shell == nullptr) co_return std::nullopt;
  auto [tx, shot] = async::make_reply<T>();
  auto sender = std::make_shared<async::ReplySender<T>>(std::move(tx));
  shell->post_main([sender, fn = std::move(fn)] { sender->send(fn()); });
  co_return co_await shot->wait();
}

// Answers a command with what a task on the runtime gives: null or the text.
void answer_task(App& app, commands::Call call,
                 std::function<boost::asio::awaitable<VoidResult>()> body);

}  // namespace qev::app::surface
