#pragma once
// What the window modules share: their error entries in the snapshot, window
// work handed to the main thread from a task, and commands answered by a task.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The window modules' tasks, which hold the application handle: the
// handle's teardown answers their pending main-thread hops with nothing and
// waits (at most 5 s) until every one of them has ended, so none runs on a
// handle that is gone.
class WindowTasks : public std::enable_shared_from_this<WindowTasks> {
 public:
  // The gate of this application, made (with its teardown hook) on first use.
  static std::shared_ptr<WindowTasks> of(App& app);
  // Spawns `task` unless the teardown has begun.
  void spawn(App& app, std::function<boost::asio::awaitable<void>()> task);
  // A pending hop (`alive` while it waits); false once the teardown has begun.
  bool hold(std::weak_ptr<void> alive, std::function<void()> drop);
  void teardown();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::size_t running_ = 0;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> drops_;
};

// The watch over a pop-up's page that never reports ready (a script that
// failed, a page stuck loading): `arm` runs `fire` on the main thread once
// `kPageReportLimit` has passed, unless the application is torn down first.
// Managed state; without one a timer on the runtime is made on first use.
inline constexpr std::chrono::seconds kPageReportLimit{10};
class PageWatch {
 public:
  virtual ~PageWatch() = default;
  virtual void arm(std::function<void()> fire) = 0;
  static std::shared_ptr<PageWatch> of(App& app);
};

// Runs `fn` on the main thread and waits for it: nothing when the main loop
// ended first (the job is dropped unrun, and its reply with it) or the
// application is being torn down.
template <class T>
boost::asio::awaitable<std::optional<T>> on_main(App& app, std::function<T()> fn) {
  Shell* shell = app.shell();
  if (shell == nullptr) co_return std::nullopt;
  auto [tx, shot] = async::make_reply<T>();
  auto sender = std::make_shared<async::ReplySender<T>>(std::move(tx));
  std::weak_ptr<async::OneShot<T>> weak = shot;
  if (!WindowTasks::of(app)->hold(shot, [weak] {
        if (auto s = weak.lock()) s->drop();
      }))
    co_return std::nullopt;
  shell->post_main([sender, fn = std::move(fn)] { sender->send(fn()); });
  co_return co_await shot->wait();
}

// Answers a command with what a task on the runtime gives: null or the text.
void answer_task(App& app, commands::Call call,
                 std::function<boost::asio::awaitable<VoidResult>()> body);

}  // namespace qev::app::surface
