#include "qev/app/surface/window_tasks.hpp"

#include "qev/app/surface/app_state.hpp"

namespace qev::app::surface {

void set_error_entry(App& app, std::string_view id, const std::optional<std::string>& text) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return;
  auto in_line = [&](const state::AppSnapshot& s) {
    std::size_t mine = 0;
    bool same = false;
    for (const auto& e : s.errors) {
      if (e.id != id) continue;
      ++mine;
      same = text && e.text == *text;
    }
    return text ? mine == 1 && same : mine == 0;
  };
  if (in_line(st->snapshot())) return;
  app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
    std::erase_if(s.errors, [id](const auto& e) { return e.id == id; });
    if (text)
      s.errors.push_back(forms::ErrorEntry{std::string(id), forms::ErrorClass::Feature,
                                           forms::ErrorArea::App, *text, std::nullopt});
  }));
}

void answer_task(App& app, commands::Call call,
                 std::function<boost::asio::awaitable<VoidResult>()> body) {
  boost::asio::co_spawn(
      app.runtime().executor(),
      [reply = std::move(call.reply),
       body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
        auto out = co_await body();
        if (out)
          reply.ok(nullptr);
        else
          reply.fail(out.error());
      },
      boost::asio::detached);  // the reply answers even when the task is dropped
}

}  // namespace qev::app::surface
