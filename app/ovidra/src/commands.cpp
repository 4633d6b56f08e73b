/*
 * Connects the window's named commands to the capture functions and wraps an existing surface
 * module so that window and panel events reach the capture code. A command reads its arguments
 * first and replies with a failure at the first bad one; the longer ones then run as a task that
 * replies when it finishes. The wrapper passes each module call on to the inner module and adds
 * its own work around it. Registration comes before setup, because the window registry must exist
 * by the time commands or events look for it.
 */
#include "qev/app/ovidra/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/commands/form_args.hpp"
#include "qev/app/ovidra/phases.hpp"
#include "qev/app/ovidra/preview_commands.hpp"
#include "qev/app/ovidra/profile.hpp"
#include "qev/app/ovidra/start.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::ovidra {

namespace {

// Runs the body as a task and answers its value (JSON) or its text.
template <class Body>
void answer_task(surface::App& app, commands::Call call, Body body) {
  // co_spawn is given the closure itself, which keeps it alive until the coroutine ends. The body
  // lives inside that closure, so its captures stay valid across its own waits.
  boost::asio::co_spawn(
      app.runtime().executor(),
      [reply = std::move(call.reply),
       body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
        auto out = co_await body();
        if (!out) co_return reply.fail(std::move(out).error());
        // A Result<void> has no value to send and is answered with null. Any other result must
        // already hold JSON text, because ok_text gets it without a conversion here.
        if constexpr (std::is_same_v<std::decay_t<decltype(out)>, Result<void>>)
          reply.ok(nullptr);
        else
          reply.ok_text(std::move(out).value());
      },
      boost::asio::detached);
}

// Stands in for the inner module under the inner module's own name, so code that looks at the name
// sees no difference.
class OvidraModule final : public surface::SurfaceModule {
 public:
  explicit OvidraModule(std::shared_ptr<surface::SurfaceModule> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  void register_state(surface::App& app) override {
    // Put in place before the inner module registers, so the registry is already there if that
    // code asks for it.
    app.managed().manage(std::make_shared<OvidraWindowLifetimes>());
    inner_->register_state(app);
  }
  // Hands the panel three callbacks, for ending its lifetime with an answer, revoking it, and
  // asking whether its capture waits for a permission. They capture app by reference, so app must
  // outlive them.
  surface::VoidResult setup(surface::App& app) override {
    // The settings window opens only once the panel's capture has ended; a
    // hidden panel ends its lifetime before it goes (the next showing asks
    // for consent again), unless its capture waits for the permission.
    app.managed().manage(std::make_shared<surface::PanelLifetimeEnd>(surface::PanelLifetimeEnd{
        [&app](surface::DoneResult done) {
          boost::asio::co_spawn(
              app.runtime().executor(),
              [&app, done = std::move(done)]() -> boost::asio::awaitable<void> {
                done(co_await end_panel_lifetime(app));
              },
              boost::asio::detached);
        },
        [&app](surface::DoneResult done) { return revoke_panel_lifetime(app, std::move(done)); },
        [&app] { return panel_capture_awaits_permission(app); }}));
    // The inner setup runs before the call service is looked up. If there is no service the hook
    // is not installed, yet setup still answers with the inner module's result.
    auto set = inner_->setup(app);
    if (auto calls = calls::Calls::get(app)) {
      // setup is no coroutine and cannot co_await the lock, so it blocks its thread until the lock
      // is free. The hook is replaced only while no call operation runs.
      auto guard = calls.value()->lock_blocking();
      install_call_service_release(*calls.value());
    }
    return set;
  }
  void sync(surface::App& app, const state::AppSnapshot& s) override { inner_->sync(app, s); }
  void on_window_event(surface::App& app, const surface::WindowEvent& event) override {
    // Goes first, so the window's token is already revoked when the inner module hears of the
    // destruction.
    if (event.kind == surface::WindowEventKind::Destroyed) on_window_destroyed(app, event.label);
    inner_->on_window_event(app, event);
  }
  void on_launch(surface::App& app, const std::vector<std::string>& args,
                 const std::string& cwd) override {
    inner_->on_launch(app, args, cwd);
  }

 private:
  std::shared_ptr<surface::SurfaceModule> inner_;
};

using Text = tavro::support::Result<std::string, std::string>;

// Turns three outcomes into two: an error stays an error, while a phase and the lack of one both
// become JSON text. No phase gives the text null, which the window reads as a JSON null and not as
// a failure.
boost::asio::awaitable<Text> phase_text(boost::asio::awaitable<PhaseAnswer> answer) {
  auto out = co_await std::move(answer);
  if (!out) co_return tavro::support::err(out.error());
  co_return out.value() ? out.value()->to_json().dump() : std::string("null");
}

struct PreviewSize {
  std::uint32_t width = 0, height = 0;
};

// `size` as {width, height} or [width, height].
Result<PreviewSize> size_arg(const commands::Call& call) {
  auto size = commands::form_arg<forms::Size>(call, "size");
  if (!size) return tavro::support::err(size.error());
  return PreviewSize{size->width, size->height};
}

// Binds the commands that carry a session id. The window label comes from the call and not from an
// argument, so a page cannot name another window, and it is checked together with the token
// further on.
void bind_preview_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("ovidra_preview_subscribe", [&app](commands::Call call) {
    auto session = commands::arg<std::uint64_t>(call, "sessionId");
    if (!session) return call.reply.fail(session.error());
    auto size = size_arg(call);
    if (!size) return call.reply.fail(size.error());
    auto fps = commands::arg<std::uint32_t>(call, "fps");
    if (!fps) return call.reply.fail(fps.error());
    auto token = commands::arg<std::string>(call, "ownerToken");
    if (!token) return call.reply.fail(token.error());
    // Copied before the call is moved away: the body is built in the same expression as the move,
    // and the order in which arguments are evaluated is not fixed.
    const std::string window = call.window;
    // Everything is captured by value except app, because the handler has returned long before the
    // task is done.
    answer_task(
        app, std::move(call),
        [&app, w = window, t = token.value(), s = session.value(), z = size.value(),
         f = fps.value()] { return ovidra_preview_subscribe(app, w, t, s, z.width, z.height, f); });
  });
  dispatch.bind("ovidra_preview_resize", [&app](commands::Call call) {
    auto session = commands::arg<std::uint64_t>(call, "sessionId");
    if (!session) return call.reply.fail(session.error());
    auto size = size_arg(call);
    if (!size) return call.reply.fail(size.error());
    auto token = commands::arg<std::string>(call, "ownerToken");
    if (!token) return call.reply.fail(token.error());
    const std::string window = call.window;
    answer_task(app, std::move(call),
                [&app, w = window, t = token.value(), s = session.value(), z = size.value()] {
                  return ovidra_preview_resize(app, w, t, s, z.width, z.height);
                });
  });
  dispatch.bind("ovidra_preview_next", [&app](commands::Call call) {
    auto session = commands::arg<std::uint64_t>(call, "sessionId");
    if (!session) return call.reply.fail(session.error());
    auto token = commands::arg<std::string>(call, "ownerToken");
    if (!token) return call.reply.fail(token.error());
    const std::string window = call.window;
    answer_task(app, std::move(call), [&app, w = window, t = token.value(), s = session.value()] {
      return ovidra_preview_next(app, w, t, s);
    });
  });
}

}  // namespace

void bind_ovidra_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("ovidra_consent", [&app](commands::Call call) {
    // Answers at once without a task, since granting a lifetime waits for nothing. Asking again
    // while the lifetime lasts gives the same token.
    auto token = ovidra_consent(app, call.window);
    if (!token) return call.reply.fail(token.error());
    call.reply.ok(token.value());
  });
  dispatch.bind("ovidra_capture_start", [&app](commands::Call call) {
    auto token = commands::arg<std::string>(call, "ownerToken");
    if (!token) return call.reply.fail(token.error());
    auto request = commands::arg<std::string>(call, "requestId");
    if (!request) return call.reply.fail(request.error());
    const std::string window = call.window;
    // The body is itself a coroutine that reads its captures, which is fine across its waits
    // because answer_task holds the body until the reply is sent.
    answer_task(app, std::move(call),
                [&app, t = token.value(), r = request.value(),
                 w = window]() -> boost::asio::awaitable<Text> {
                  auto started = co_await ovidra_capture_start(app, t, r, w);
                  if (!started) co_return tavro::support::err(started.error());
                  co_return started.value().to_json().dump();
                });
  });
  // Two commands differ only in the function they ask, so one loop binds both. next is captured by
  // value, which leaves each handler with its own choice after the loop has ended.
  for (const bool next : {false, true}) {
    dispatch.bind(next ? "ovidra_capture_next_phase" : "ovidra_capture_latest_phase",
                  [&app, next](commands::Call call) {
                    auto session = commands::arg<std::uint64_t>(call, "sessionId");
                    if (!session) return call.reply.fail(session.error());
                    auto token = commands::arg<std::string>(call, "ownerToken");
                    if (!token) return call.reply.fail(token.error());
                    const std::string window = call.window;
                    answer_task(
                        app, std::move(call),
                        [&app, next, s = session.value(), t = token.value(), w = window] {
                          return phase_text(next ? ovidra_capture_next_phase(app, s, t, w)
                                                 : ovidra_capture_latest_phase(app, s, t, w));
                        });
                  });
  }
  // The requestId is the one given to the start command, not the session id, so a window can
  // cancel before the start has answered.
  dispatch.bind("ovidra_capture_cancel", [&app](commands::Call call) {
    auto token = commands::arg<std::string>(call, "ownerToken");
    if (!token) return call.reply.fail(token.error());
    auto request = commands::arg<std::string>(call, "requestId");
    if (!request) return call.reply.fail(request.error());
    const std::string window = call.window;
    answer_task(app, std::move(call), [&app, t = token.value(), r = request.value(), w = window] {
      return ovidra_capture_cancel(app, w, t, r);
    });
  });
  dispatch.bind("save_ovidra_profile", [&app](commands::Call call) {
    auto identity = commands::arg<std::string>(call, "identity");
    if (!identity) return call.reply.fail(identity.error());
    // The outer result tells whether the argument could be read, and only a failure there stops
    // the command. The inner value is passed on as it is.
    auto expected = commands::opt_arg<std::string>(call, "expectedCallId");
    if (!expected) return call.reply.fail(expected.error());
    answer_task(app, std::move(call), [&app, i = identity.value(), e = expected.value()] {
      return save_ovidra_profile(app, i, e);
    });
  });
  // Takes no arguments and, like the profile command above, asks for neither a token nor the
  // window's label.
  dispatch.bind("defer_ovidra_onboarding", [&app](commands::Call call) {
    answer_task(app, std::move(call), [&app] { return defer_ovidra_onboarding(app); });
  });
  bind_preview_commands(app, dispatch);
}

// Shares ownership of the given module. The caller should register the returned one in its place,
// or window events will not reach the capture code.
std::shared_ptr<surface::SurfaceModule> with_ovidra(
    std::shared_ptr<surface::SurfaceModule> engine_bridge) {
  return std::make_shared<OvidraModule>(std::move(engine_bridge));
}

}  // namespace qev::app::ovidra
