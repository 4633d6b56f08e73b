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

std::shared_ptr<WindowTasks> WindowTasks::of(App& app) {
  if (auto gate = app.managed().get<WindowTasks>()) return gate;
  auto gate = std::make_shared<WindowTasks>();
  if (!app.managed().manage(gate)) return app.managed().get<WindowTasks>();
  app.on_teardown([gate] { gate->teardown(); });
  return gate;
}

void WindowTasks::spawn(App& app, std::function<boost::asio::awaitable<void>()> task) {
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    ++running_;
  }
  struct Done {
    std::shared_ptr<WindowTasks> gate;
    ~Done() {
      std::lock_guard lock(gate->mu_);
      --gate->running_;
      gate->cv_.notify_all();
    }
  };
  boost::asio::co_spawn(
      app.runtime().executor(),
      [self = shared_from_this(), task = std::move(task)]() -> boost::asio::awaitable<void> {
        Done done{self};
        co_await task();
      },
      boost::asio::detached);
}

bool WindowTasks::hold(std::weak_ptr<void> alive, std::function<void()> drop) {
  std::lock_guard lock(mu_);
  if (gone_) return false;
  // Answered hops leave expired entries behind.
  std::erase_if(drops_, [](const auto& d) { return d.first.expired(); });
  drops_.emplace_back(std::move(alive), std::move(drop));
  return true;
}

void WindowTasks::teardown() {
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> drops;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    drops.swap(drops_);
  }
  for (auto& [alive, drop] : drops) drop();
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
}

void answer_task(App& app, commands::Call call,
                 std::function<boost::asio::awaitable<VoidResult>()> body) {
  // Unspawned or dropped, the reply still answers (as a dropped reply does).
  auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
  WindowTasks::of(app)->spawn(app,
                              [reply, body = std::move(body)]() -> boost::asio::awaitable<void> {
                                auto out = co_await body();
                                if (out)
                                  reply->ok(nullptr);
                                else
                                  reply->fail(out.error());
                              });
}

}  // namespace qev::app::surface
