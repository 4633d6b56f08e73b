#pragma once
// A call service on a real application handle and state, with a fake engine
// handle (its commands land in a queue the test reads), a fake frame hub (the
// live marks are recorded) and the emitted snapshots recorded by a module's
// sync hook.
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_shell.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/forms/snapshot_write.hpp"

namespace qev::app::calls::test {

// Records the snapshots that reach the modules' sync hooks.
class SyncRecorder final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "recorder"; }
  void sync(surface::App&, const state::AppSnapshot& s) override {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }
  std::vector<state::AppSnapshot> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<state::AppSnapshot> seen_;
};

struct Fixture {
  explicit Fixture(bool register_service = true, std::uint64_t first_revision = 1,
                   std::map<std::string, std::string> env_values = {{"QEV_NO_REAL_DEVICES", "1"}})
      : env(std::move(env_values)), app(runtime, env) {
    auto first = state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{});
    first.revision = first_revision;
    state = std::make_shared<state::AppState>(std::move(first));
    app.managed().manage(state);
    auto registry = std::make_shared<surface::ModuleRegistry>();
    registry->modules.push_back(recorder);
    app.managed().manage(registry);
    if (register_service)
      calls = register_calls(app, [this](const media::FrameRole& role, bool live) {
        std::lock_guard lock(mu);
        live_marks.emplace_back(
            std::string(media::text(role.kind)) + ":" + role.id.value_or("local"), live);
      });
  }

  // A running call whose session is a queue the test reads.
  void start_call(std::string own_id = "me") {
    auto [tx, rx] = signal::make_queue<engine::EngineCommand>();
    session = std::move(rx);
    auto local =
        std::make_shared<engine::LocalMedia>(engine::LocalMedia::new_shared(false), nullptr);
    task = engine::TaskHandle();
    calls->state().engine.emplace(std::move(own_id), std::move(tx),
                                  std::make_shared<engine::InputQueue>(
                                      std::make_shared<signal::WakeSignal>(runtime.executor())),
                                  std::move(local), std::make_shared<engine::Counters>(),
                                  std::make_shared<engine::ConnectLock>(), task);
  }
  // The commands the session received, in their debug form.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto c = session.try_pop()) out.push_back(engine::debug_text(*c));
    return out;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task_body) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task_body), boost::asio::use_future)
        .get();
  }

  surface::Runtime runtime{2};
  surface::testing::MapEnv env;
  surface::App app;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<SyncRecorder> recorder = std::make_shared<SyncRecorder>();
  std::shared_ptr<Calls> calls;
  signal::QueueReceiver<engine::EngineCommand> session;
  engine::TaskHandle task;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> live_marks;
};

// The members `write` puts into an object, as compact JSON.
// A personal room whose door switch can change the world while an answer
// waits for it.
class SwitchRoom final : public PersonalRoom {
 public:
  tavro::support::Result<core::InviteCode, std::string> load_or_create() override {
    if (load_error) return tavro::support::Err(*load_error);
    return code;
  }
  tavro::support::Result<state::AppSnapshot, std::string> switch_door_on() override {
    if (while_opening) while_opening();
    return state->update([](state::AppSnapshot& s) { s.door.enabled = true; });
  }
  tavro::support::Result<std::optional<std::string>, std::string> contact_handle() override {
    return std::optional<std::string>();
  }
  std::uint64_t contact_generation() override { return 1; }
  Outcome with_store_locked(std::uint64_t, const std::function<Outcome()>& body) override {
    return body();
  }

  std::shared_ptr<state::AppState> state;
  core::InviteCode code = core::InviteCode::generate().value();
  std::optional<std::string> load_error;
  std::function<void()> while_opening;
};

template <class Write>
std::string section_json(Write write) {
  forms::JsonWriter w;
  w.begin_object();
  write(w);
  w.end_object();
  return forms::finish(w).value();
}

}  // namespace qev::app::calls::test
