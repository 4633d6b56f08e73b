#pragma once
// The door service: one task for the life of the process that owns the door
// core and takes commands through its queue one after another. Everything
// else reaches it through `DoorService` in the managed state; a command sent
// after the task ended answers "Der Türdienst ist noch nicht bereit.".
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_service.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/signal/queue.hpp"

namespace qev::app::calls {

class DoorService final : public DoorPause, public std::enable_shared_from_this<DoorService> {
 public:
  using Step = std::function<boost::asio::awaitable<void>(DoorCore&)>;

  // Spawns the task, manages the service (also as the call start's
  // `DoorPause`) and sends the first `Sync`.
  static std::shared_ptr<DoorService> start(surface::App& app, DoorDeps deps);

  // From the snapshot hook: a `Sync` only when the door's inputs changed.
  void sync(const state::AppSnapshot& snapshot);
  // Hands a step to the task; false when the task has ended.
  bool send(Step step);
  // Runs `body` on the task and answers its result; nothing when the task has ended.
  template <class T>
  boost::asio::awaitable<std::optional<T>> ask(
      std::function<boost::asio::awaitable<T>(DoorCore&)> body);

  boost::asio::awaitable<PauseReply> pause_for_join(std::string generation) override;
  boost::asio::awaitable<tavro::support::Result<bool, std::string>> take_incoming(std::string id);
  boost::asio::awaitable<Outcome> clear_missed(std::string id);
  boost::asio::awaitable<Outcome> request_callback(std::string id);
  boost::asio::awaitable<tavro::support::Result<core::InviteCode, std::string>> callback_offer(
      std::string id);
  boost::asio::awaitable<Outcome> miss_incoming();
  Outcome retry();
  // Closes the link and ends the task.
  boost::asio::awaitable<void> shutdown();
  // From the application handle's teardown: the task ends at its next turn
  // without touching the handle again; waits for that, at most 5 s.
  void stop_for_teardown();

 private:
  DoorService() = default;
  static boost::asio::awaitable<void> run(std::shared_ptr<DoorService> self, surface::App& app,
                                          DoorDeps deps, signal::QueueReceiver<Step> steps);

  std::mutex mu_;
  signal::QueueSender<Step> steps_;
  std::optional<DoorInputs> last_inputs_;
  std::uint64_t last_revision_ = 0;
  bool stop_ = false;  // only on the task
  std::atomic<bool> gone_{false};
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
};

// The door's link in the personal room over the engine's door listener.
std::unique_ptr<DoorLink> engine_door_link(engine::SignalingConnector& connector,
                                           std::string_view url, const core::InviteCode& room,
                                           std::string_view display_name, bool do_not_disturb,
                                           std::shared_ptr<engine::EngineClock> clock);

// The product's door: the WebSocket connector, the real clock, the personal
// room from the managed `PersonalRoom`, random knock ids.
DoorDeps native_door_deps(surface::App& app);

// The door switches as the settings store keeps them (the engine bridge
// provides it). Blocking: saves the flags given (absent = unchanged) to the
// local state and the snapshot's door section; nothing or the failure text.
class DoorSettings {
 public:
  virtual ~DoorSettings() = default;
  virtual std::optional<std::string> save(std::optional<bool> enabled,
                                          std::optional<bool> do_not_disturb) = 0;
};

// Binds `retry_door`, `request_missed_callback`, `clear_missed_knock`,
// `dismiss_knock`, `set_do_not_disturb`, `accept_knock`, `knock_control`,
// `call_back_missed_knock` and `respond_waiting_door_challenge`.
void bind_door_commands(surface::App& app, commands::Dispatch& dispatch);

// The door commands' bodies.
boost::asio::awaitable<Outcome> accept_door_knock(surface::App& app, std::string id);
boost::asio::awaitable<Outcome> knock_control(surface::App& app, std::string id, bool accept);
boost::asio::awaitable<Outcome> call_back_missed_knock(surface::App& app, std::string id);
boost::asio::awaitable<Outcome> set_do_not_disturb(surface::App& app, bool on);
// The visitor's answer to the waiting call-back request: its personal room's
// code, sent to the host that asked.
boost::asio::awaitable<Outcome> respond_waiting_door_challenge(surface::App& app);

}  // namespace qev::app::calls
