/*
 * Keeps delayed and asynchronous window work from outliving the app. The page watch and the task
 * gate are each created on first use, registered with the app and closed by a teardown hook. Both
 * guard a gone_ flag with their mutex, and once it is set they take no new work. answer_task joins
 * the gate to a command call by turning the result of a coroutine into its reply.
 */
#include "qev/app/surface/window_tasks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qev/app/surface/app_state.hpp"

namespace qev::app::surface {

namespace {

// The timers are cancelled at teardown; none posts to the main thread after it.
class TimerPageWatch final : public PageWatch, public std::enable_shared_from_this<TimerPageWatch> {
 public:
  explicit TimerPageWatch(App& app) : app_(app) {}
  void arm(std::function<void()> fire) override {
    auto timer =
        std::make_shared<boost::asio::steady_timer>(app_.runtime().executor(), kPageReportLimit);
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      // The wait handler owns the timer and this list only observes it, so a timer that has fired
      // shows up here as expired.
      std::erase_if(timers_, [](const auto& t) { return t.expired(); });
      timers_.push_back(timer);
    }
    timer->async_wait([self = shared_from_this(), timer,
                       fire = std::move(fire)](const boost::system::error_code& ec) {
      if (ec) return;
      // The lock is held across the post: teardown cannot set gone_ between the check and
      // post_main. The flag is also needed because cancel does not stop a handler that is already
      // queued with success.
      std::lock_guard lock(self->mu_);
      if (self->gone_) return;
      if (Shell* shell = self->app_.shell()) shell->post_main(fire);
    });
  }
  void teardown() {
    std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      timers.swap(timers_);
    }
    // On the timer's own executor: a timer is not to be touched from two threads.
    for (auto& weak : timers)
      if (auto t = weak.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
  }

 private:
  App& app_;
  std::mutex mu_;
  bool gone_ = false;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace

std::shared_ptr<PageWatch> PageWatch::of(App& app) {
  if (auto watch = app.managed().get<PageWatch>()) return watch;
  auto made = std::make_shared<TimerPageWatch>(app);
  // When manage refuses, the registered instance is handed out, and the one made here is dropped
  // without a teardown hook.
  if (!app.managed().manage<PageWatch>(made)) return app.managed().get<PageWatch>();
  app.on_teardown([made] { made->teardown(); });
  return made;
}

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
    // With a text, exactly one entry must carry the id and that text; two equal entries give mine
    // == 2 and are rewritten as one. Without a text, no entry may carry the id. If this holds,
    // nothing is emitted.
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
    // Counted before the coroutine starts, so a teardown that comes in between still waits for it.
    ++running_;
  }
  struct Done {
    std::shared_ptr<WindowTasks> gate;
    // Runs on a normal return and on an exception alike. The gate pointer is released only after
    // this body, so the mutex outlives the lock.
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

// False means teardown has begun and drop was neither kept nor run; settling the hop is then left
// to the caller.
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
  // Called without the lock, because a drop may come back into this object. Expired entries are
  // called too, so a drop must bear running after its hop was answered.
  for (auto& [alive, drop] : drops) drop();
  std::unique_lock lock(mu_);
  // Bounded, so a task that does not end delays the teardown by five seconds at most.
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
