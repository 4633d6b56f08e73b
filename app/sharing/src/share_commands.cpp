// The share commands in the dispatch: arguments read, then the body as a task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/commands/form_args.hpp"
#include "qev/app/sharing/controls.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/share_window.hpp"

namespace qev::app::sharing {

namespace {

using Text = tavro::support::Result<std::string, std::string>;

// Answers JSON text or, with `bytes`, raw bytes.
void run_text_command(surface::App& app, commands::Call call, bool bytes,
                      std::function<boost::asio::awaitable<Text>()> body) {
  // The lambda is handed over as a function object, so reply and body live until the coroutine
  // ends. body has to: the task it returns may refer to strings captured in it.
  boost::asio::co_spawn(
      app.runtime().executor(),
      [reply = std::move(call.reply), body = std::move(body),
       bytes]() mutable -> boost::asio::awaitable<void> {
        auto out = co_await body();
        // The reply is answered once, after the body has finished: the error text if it failed,
        // else its value as bytes or text.
        if (!out)
          reply.fail(std::move(out).error());
        else if (bytes)
          reply.ok_bytes(std::move(out).value());
        else
          reply.ok_text(std::move(out).value());
      },
      boost::asio::detached);
}

// The guard arguments every control command takes; `with_generation` for
// revoke and input.
tavro::support::Result<ControlGuard, std::string> control_guard(const commands::Call& call,
                                                                bool with_generation) {
  using commands::arg;
  // Reads the keys in a fixed order and returns the first failure, so with two bad arguments only
  // the earlier one is reported. The call itself is not consumed, and the handlers can still move
  // it into a task afterwards. Without with_generation, expected_generation keeps its default.
  ControlGuard g;
  auto call_id = arg<std::string>(call, "expectedCall");
  if (!call_id) return tavro::support::Err(call_id.error());
  auto call_generation = arg<std::string>(call, "expectedCallGeneration");
  if (!call_generation) return tavro::support::Err(call_generation.error());
  auto sharer = arg<std::string>(call, "expectedSharer");
  if (!sharer) return tavro::support::Err(sharer.error());
  auto share = arg<std::uint32_t>(call, "expectedShare");
  if (!share) return tavro::support::Err(share.error());
  g.expected_call = std::move(call_id).value();
  g.expected_call_generation = std::move(call_generation).value();
  g.expected_sharer = std::move(sharer).value();
  g.expected_share = share.value();
  if (with_generation) {
    auto generation = arg<std::string>(call, "expectedGeneration");
    if (!generation) return tavro::support::Err(generation.error());
    g.expected_generation = std::move(generation).value();
  }
  return g;
}

}  // namespace

// The handlers follow one pattern. Arguments are read while the call is intact, a bad one is
// answered at once through call.reply without starting a task, and then the call is moved into the
// runner together with the values. After that move the handler must not touch the call. app is
// captured by reference and has to outlive the dispatch.
void bind_share_commands(surface::App& app, commands::Dispatch& dispatch) {
  using commands::arg;
  using commands::Call;
  // Registers the sink for share and annotation events of a call, which the commands below go on
  // to cause.
  bind_share_events(app);
  dispatch.bind("start_share", [&app](Call call) {
    calls::run_command(app, std::move(call), [&app] { return start_share(app); });
  });
  dispatch.bind("confirm_share_without_curtain", [&app](Call call) {
    auto expected = arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    // The text is moved into the closure, as the handler's own locals are gone by the time the
    // task runs.
    calls::run_command(app, std::move(call), [&app, e = std::move(expected).value()] {
      return confirm_curtain(app, e, true);
    });
  });
  dispatch.bind("list_share_sources", [&app](Call call) {
    auto expected = arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    run_text_command(app, std::move(call), false, [&app, e = std::move(expected).value()] {
      return list_share_sources(app, e);
    });
  });
  dispatch.bind("share_source_thumbnail", [&app](Call call) {
    auto id = arg<std::string>(call, "sourceId");
    if (!id) return call.reply.fail(id.error());
    auto expected = arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    // true selects raw bytes: the thumbnail is not wrapped as JSON text.
    run_text_command(app, std::move(call), true,
                     [&app, i = std::move(id).value(), e = std::move(expected).value()] {
                       return share_source_thumbnail(app, i, e);
                     });
  });
  dispatch.bind("pick_source", [&app](Call call) {
    auto kind = commands::form_arg<forms::SurfaceKind>(call, "surface");
    if (!kind) return call.reply.fail(kind.error());
    // The key has to be present even where it carries no value. opt_arg yields an optional, so a
    // forgotten key is told apart here, before it is read.
    if (!call.args.contains("sourceId"))
      return call.reply.fail(commands::missing_key_error(call.name, "sourceId"));
    auto id = commands::opt_arg<std::string>(call, "sourceId");
    if (!id) return call.reply.fail(id.error());
    auto expected = arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    calls::run_command(app, std::move(call),
                       [&app, k = *kind, i = std::move(id).value(),
                        e = std::move(expected).value()] { return pick_source(app, k, i, e); });
  });
  dispatch.bind("set_share_quality", [&app](Call call) {
    auto q = commands::form_arg<forms::ShareQuality>(call, "quality");
    if (!q) return call.reply.fail(q.error());
    calls::run_command(app, std::move(call), [&app, q = *q] { return set_share_quality(app, q); });
  });
  // Window work belongs to the main thread; the answer comes from there.
  dispatch.bind("open_share_window", [&app](Call call) {
    // Without a shell there is no main thread to post to, so the command fails at once.
    surface::Shell* shell = app.shell();
    if (!shell) return call.reply.fail(std::string(surface::share_window::kOpenFailed));
    // A shared pointer keeps the closure copyable whatever Reply itself allows, and keeps the
    // reply alive until the main thread answers.
    auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
    shell->post_main([&app, reply] {
      if (auto opened = surface::share_window::open(app, false); !opened)
        reply->fail(std::move(opened).error());
      else
        reply->ok(nullptr);
    });
  });
  // No measured masked share exists here.
  dispatch.bind("acknowledge_masked",
                [](Call call) { call.reply.fail(std::string(kNoMeasuredMask)); });
  // error() is taken without a check, so list_running_apps() has to return an error here; the
  // command has no success answer.
  dispatch.bind("list_running_apps",
                [&app](Call call) { call.reply.fail(list_running_apps(app).error()); });
  dispatch.bind("pause_share", [&app](Call call) {
    auto paused = arg<bool>(call, "paused");
    if (!paused) return call.reply.fail(paused.error());
    calls::run_command(app, std::move(call),
                       [&app, p = paused.value()] { return pause_share(app, p); });
  });
  dispatch.bind("request_control", [&app](Call call) {
    auto g = control_guard(call, false);
    if (!g) return call.reply.fail(g.error());
    calls::run_command(app, std::move(call),
                       [&app, g = std::move(g).value()] { return request_control(app, g); });
  });
  // Both names share one body: the first pass binds grant_control with true, the second
  // deny_control with false. grant is captured by value, because the loop variable is gone when a
  // command arrives.
  for (const bool grant : {true, false}) {
    dispatch.bind(grant ? "grant_control" : "deny_control", [&app, grant](Call call) {
      // Granting and denying need no generation: they name the request by requester and requestId
      // instead.
      auto g = control_guard(call, false);
      if (!g) return call.reply.fail(g.error());
      auto requester = arg<std::string>(call, "requester");
      if (!requester) return call.reply.fail(requester.error());
      auto request_id = arg<std::string>(call, "requestId");
      if (!request_id) return call.reply.fail(request_id.error());
      run_text_command(app, std::move(call), false,
                       [&app, grant, g = std::move(g).value(), r = std::move(requester).value(),
                        id = std::move(request_id).value()] {
                         return answer_control_request(app, g, r, id, grant);
                       });
    });
  }
  dispatch.bind("revoke_control", [&app](Call call) {
    // The generation is required here, so the guard names one control session and not just the
    // share.
    auto g = control_guard(call, true);
    if (!g) return call.reply.fail(g.error());
    calls::run_command(app, std::move(call),
                       [&app, g = std::move(g).value()] { return revoke_control(app, g); });
  });
  dispatch.bind("share_control_input", [&app](Call call) {
    // Input carries the generation as well, as it belongs to one granted session.
    auto g = control_guard(call, true);
    if (!g) return call.reply.fail(g.error());
    // Read in either form; its content is checked where it is applied.
    auto input = commands::form_arg<proto::ControlInput>(call, "input");
    if (!input) return call.reply.fail(input.error());
    calls::run_command(app, std::move(call),
                       [&app, g = std::move(g).value(), in = std::move(input).value()] {
                         return share_control_input(app, g, in);
                       });
  });
  // Common tail of the annotation commands. The handlers below copy this lambda, since the local
  // ends with this function; the app reference inside it stays valid as long as the app does.
  const auto annotation = [&app](Call call, Annotation a) {
    calls::run_command(app, std::move(call), [&app, a = std::move(a)] { return annotate(app, a); });
  };
  dispatch.bind("set_pen", [annotation](Call call) {
    auto on = arg<bool>(call, "on");
    if (!on) return call.reply.fail(on.error());
    annotation(std::move(call), Annotation{Annotation::Pen{on.value()}});
  });
  dispatch.bind("pointer_move", [annotation](Call call) {
    // A missing point is an error, while a null one means that there is no pointer position.
    if (!call.args.contains("point"))
      return call.reply.fail(commands::missing_key_error(call.name, "point"));
    auto point = commands::opt_form_arg<forms::NormPoint>(call, "point");
    if (!point) return call.reply.fail(point.error());
    Annotation::Pointer p;
    // With x = 0.5 and y = 0.25 the position becomes the pair (0.5, 0.25); with null, at stays
    // empty.
    if (*point) p.at = std::pair<double, double>{(*point)->x, (*point)->y};
    annotation(std::move(call), Annotation{p});
  });
  dispatch.bind("stroke_points", [annotation](Call call) {
    auto sid = arg<std::uint32_t>(call, "sid");
    if (!sid) return call.reply.fail(sid.error());
    auto points = commands::form_arg<std::vector<forms::NormPoint>>(call, "points");
    if (!points) return call.reply.fail(points.error());
    // sid ties the batches of one stroke together, and stroke_end names the same one. Points keep
    // the order in which they were sent, and an empty list gives a stroke message without points.
    Annotation::Stroke stroke{sid.value(), {}};
    for (const auto& at : points.value()) stroke.points.emplace_back(at.x, at.y);
    annotation(std::move(call), Annotation{std::move(stroke)});
  });
  dispatch.bind("stroke_end", [annotation](Call call) {
    auto sid = arg<std::uint32_t>(call, "sid");
    if (!sid) return call.reply.fail(sid.error());
    annotation(std::move(call), Annotation{Annotation::End{sid.value()}});
  });
  dispatch.bind("stop_share", [&app](Call call) {
    calls::run_command(app, std::move(call), [&app] { return stop_share(app); });
  });
  // Adds the remaining control commands to the same dispatch.
  bind_control_commands(app, dispatch);
}

}  // namespace qev::app::sharing
