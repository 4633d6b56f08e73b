#include "qev/app/calls/call_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/calls/teardown.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::calls {

namespace {

// The quit's view of the call service.
class LifecycleCalls final : public surface::Calls {
 public:
  LifecycleCalls(surface::App& app, std::shared_ptr<calls::Calls> calls)
      : app_(app), calls_(std::move(calls)) {}
  void leave(surface::Done done) override {
    boost::asio::co_spawn(
        calls_->runtime(),
        [this, done = std::move(done)]() -> boost::asio::awaitable<void> {
          // The quit goes on whatever happened to the call.
          try {
            co_await leave_call(app_, calls_);
          } catch (const std::exception&) {
          }
          done();
        },
        boost::asio::detached);
  }
  // Meeting recordings come with the call start; nothing to make final yet.
  void finalize_recording(std::chrono::milliseconds, std::function<void(bool)> done) override {
    done(true);
  }

 private:
  surface::App& app_;
  std::shared_ptr<calls::Calls> calls_;
};

}  // namespace

void run_command(surface::App& app, commands::Call call,
                 std::function<boost::asio::awaitable<Outcome>()> body) {
  boost::asio::co_spawn(
      app.runtime().executor(),
      [reply = std::move(call.reply),
       body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
        auto out = co_await body();
        if (out)
          reply.ok(nullptr);
        else
          reply.fail(std::move(out).error());
      },
      boost::asio::detached);  // the reply answers even when the task is dropped
}

std::shared_ptr<Calls> register_calls(surface::App& app, FrameLive frame_live) {
  auto calls = std::make_shared<Calls>(app.runtime().executor(), std::move(frame_live));
  calls->deps() = native_call_deps(app.runtime().executor());
  app.managed().manage(calls);
  app.managed().manage<surface::Calls>(std::make_shared<LifecycleCalls>(app, calls));
  return calls;
}

boost::asio::awaitable<Outcome> set_muted(surface::App& app, bool muted) {
  co_return co_await require_call_service(app, engine::cmd::SetMuted{muted});
}

boost::asio::awaitable<Outcome> retry_signaling(surface::App& app) {
  co_return co_await require_call_service(app, engine::cmd::RetrySignaling{});
}

boost::asio::awaitable<Outcome> leave(surface::App& app) {
  auto calls = Calls::get(app);
  if (!calls) co_return tavro::support::Err(calls.error());
  co_await leave_call(app, std::move(calls).value());
  co_return Outcome{};
}

void bind_call_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("set_muted", [&app](commands::Call call) {
    auto muted = commands::arg<bool>(call, "muted");
    if (!muted) return call.reply.fail(muted.error());
    const bool m = muted.value();
    run_command(app, std::move(call), [&app, m] { return set_muted(app, m); });
  });
  dispatch.bind("retry_signaling", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return retry_signaling(app); });
  });
  dispatch.bind("leave", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return leave(app); });
  });
  bind_invite_commands(app, dispatch);
  bind_door_commands(app, dispatch);
}

}  // namespace qev::app::calls
