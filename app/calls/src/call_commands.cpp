/*
 * Connects the shell's call commands to the call service. Each handler reads its arguments at
 * once, fails the reply on a bad one, and otherwise passes a coroutine to run_command, which sends
 * its outcome as the reply. register_calls creates the service and registers it twice, once as
 * itself and once behind the interface the quit uses to leave the call and stop a recording.
 */
#include "qev/app/calls/call_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/chat_commands.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/file_picker.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/send_vetting.hpp"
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
    // Returns at once; `done` reports the end. The task holds a bare `this`, so this object has to
    // outlive it.
    boost::asio::co_spawn(
        calls_->runtime(),
        [this, done = std::move(done)]() -> boost::asio::awaitable<void> {
          // The quit goes on whatever happened to the call.
          try {
            co_await leave_call(app_, calls_);
          } catch (const std::exception&) {
          }
          // Stands outside the try block, so a call that fails to end cleanly still lets the quit
          // continue.
          done();
        },
        boost::asio::detached);
  }
  // The exit's stop of a meeting recording, within the limit the shell sets.
  void finalize_recording(std::chrono::milliseconds limit,
                          std::function<void(bool)> done) override {
    boost::asio::co_spawn(
        calls_->runtime(),
        [this, limit, done = std::move(done)]() -> boost::asio::awaitable<void> {
          // Stays false when the stop throws, so the shell hears that the recording was not
          // stopped instead of hearing nothing.
          bool stopped = false;
          try {
            stopped = co_await stop_recording_at_exit(app_, *calls_, limit);
          } catch (const std::exception&) {
          }
          done(stopped);
        },
        boost::asio::detached);
  }

 private:
  surface::App& app_;
  std::shared_ptr<calls::Calls> calls_;
};

}  // namespace

// Moves the reply and the body into the spawned task, so both last as long as the coroutine the
// body returns. Handlers must therefore read their arguments, and fail the reply on a bad one,
// before they hand over the call.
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
  // The dependencies are set before the service is registered, so whoever finds it through the app
  // finds it ready to start calls.
  calls->deps() = native_call_deps(app.runtime().executor());
  app.managed().manage(calls);
  app.managed().manage<surface::Calls>(std::make_shared<LifecycleCalls>(app, calls));
  // A list registered earlier is kept, along with the picks it may already hold.
  if (!app.managed().get<DropAllowlist>()) file_picks_register(app);
  return calls;
}

boost::asio::awaitable<Outcome> set_muted(surface::App& app, bool muted) {
  co_return co_await require_call_service(app, engine::cmd::SetMuted{muted});
}

boost::asio::awaitable<Outcome> retry_signaling(surface::App& app) {
  co_return co_await require_call_service(app, engine::cmd::RetrySignaling{});
}

// Fails when there is no call service; once leave_call returns, the answer is success.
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
    // Copied out because the body runs later, when `muted` is gone.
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
  bind_in_call_commands(app, dispatch);
}

void bind_in_call_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("send_chat", [&app](commands::Call call) {
    auto text = commands::arg<std::string>(call, "text");
    if (!text) return call.reply.fail(text.error());
    run_command(app, std::move(call),
                [&app, t = std::move(text).value()] { return send_chat(app, t); });
  });
  dispatch.bind("set_chat_open", [&app](commands::Call call) {
    auto open = commands::arg<bool>(call, "open");
    if (!open) return call.reply.fail(open.error());
    run_command(app, std::move(call), [&app, o = open.value()] { return set_chat_open(app, o); });
  });
  dispatch.bind("mark_read", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return mark_read(app); });
  });
  // One handler serves three commands that differ only in the answer. `kind` is captured by value,
  // since the loop variable is gone by the time a command arrives.
  for (auto [name, kind] : {std::pair{"accept_file", TransferAnswer::Accept},
                            std::pair{"decline_file", TransferAnswer::Decline},
                            std::pair{"cancel_file", TransferAnswer::Cancel}})
    dispatch.bind(name, [&app, kind](commands::Call call) {
      auto tid = commands::arg<std::string>(call, "tid");
      if (!tid) return call.reply.fail(tid.error());
      run_command(app, std::move(call), [&app, kind, t = std::move(tid).value()] {
        return answer_transfer(app, t, kind);
      });
    });
  dispatch.bind("send_files", [&app](commands::Call call) {
    // Read as raw JSON so that a value that is no array and an array with a wrong element give the
    // same error. ["a", 3] is refused as a whole and nothing is sent; an empty array goes on to
    // send_files.
    auto raw = commands::arg<nlohmann::json>(call, "paths");
    if (!raw) return call.reply.fail(raw.error());
    std::vector<std::string> paths;
    const auto bad = [&] {
      call.reply.fail(commands::arg_error(call.name, "paths", "expected an array of strings"));
    };
    if (!raw.value().is_array()) return bad();
    for (const auto& p : raw.value()) {
      if (!p.is_string()) return bad();
      paths.push_back(p.get<std::string>());
    }
    run_command(app, std::move(call), [&app, p = std::move(paths)] { return send_files(app, p); });
  });
  dispatch.bind("pick_and_send_files", [&app](commands::Call call) {
    auto directory = commands::arg<bool>(call, "directory");
    if (!directory) return call.reply.fail(directory.error());
    // The title may be missing, but one of the wrong type still fails the command.
    auto title = commands::opt_arg<std::string>(call, "title");
    if (!title) return call.reply.fail(title.error());
    run_command(app, std::move(call), [&app, d = directory.value(), t = title.value()] {
      return pick_and_send_files(app, d, t);
    });
  });
}

}  // namespace qev::app::calls
