// The share commands in the dispatch: arguments read, then the body as a task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/sharing/controls.hpp"
#include "qev/app/sharing/sharing.hpp"

namespace qev::app::sharing {

namespace {

using Text = tavro::support::Result<std::string, std::string>;

// Answers JSON text or, with `bytes`, raw bytes.
void run_text_command(surface::App& app, commands::Call call, bool bytes,
                      std::function<boost::asio::awaitable<Text>()> body) {
  boost::asio::co_spawn(
      app.runtime().executor(),
      [reply = std::move(call.reply), body = std::move(body),
       bytes]() mutable -> boost::asio::awaitable<void> {
        auto out = co_await body();
        if (!out)
          reply.fail(std::move(out).error());
        else if (bytes)
          reply.ok_bytes(std::move(out).value());
        else
          reply.ok_text(std::move(out).value());
      },
      boost::asio::detached);
}

}  // namespace

void bind_share_commands(surface::App& app, commands::Dispatch& dispatch) {
  using commands::arg;
  using commands::Call;
  bind_share_events(app);
  dispatch.bind("start_share", [&app](Call call) {
    calls::run_command(app, std::move(call), [&app] { return start_share(app); });
  });
  dispatch.bind("confirm_share_without_curtain", [&app](Call call) {
    auto expected = arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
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
    run_text_command(app, std::move(call), true,
                     [&app, i = std::move(id).value(), e = std::move(expected).value()] {
                       return share_source_thumbnail(app, i, e);
                     });
  });
  dispatch.bind("pick_source", [&app](Call call) {
    auto surface = arg<std::string>(call, "surface");
    if (!surface) return call.reply.fail(surface.error());
    const auto kind = forms::EnumForm<forms::SurfaceKind>::names.parse(surface.value());
    if (!kind) return call.reply.fail(commands::arg_error(call.name, "surface", "unknown variant"));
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
    auto quality = arg<std::string>(call, "quality");
    if (!quality) return call.reply.fail(quality.error());
    const auto q = forms::EnumForm<forms::ShareQuality>::names.parse(quality.value());
    if (!q) return call.reply.fail(commands::arg_error(call.name, "quality", "unknown variant"));
    calls::run_command(app, std::move(call), [&app, q = *q] { return set_share_quality(app, q); });
  });
  dispatch.bind("set_curtain_enabled", [&app](Call call) {
    auto enabled = arg<bool>(call, "enabled");
    if (!enabled) return call.reply.fail(enabled.error());
    calls::run_command(app, std::move(call), [&app, e = enabled.value()] {
      return features_gate(app, CurtainChange{std::nullopt, std::nullopt, e});
    });
  });
  for (const bool add : {true, false}) {
    dispatch.bind(add ? "add_custom_app" : "remove_custom_app", [&app, add](Call call) {
      if (!call.args.contains("identity"))
        return call.reply.fail(commands::missing_key_error(call.name, "identity"));
      auto identity = core::app_identity_from_json(call.args["identity"]);
      if (!call.args["identity"].is_object() || !identity)
        return call.reply.fail(commands::arg_error(call.name, "identity", "invalid type"));
      CurtainChange change;
      (add ? change.add : change.remove) = std::move(*identity);
      calls::run_command(app, std::move(call),
                         [&app, change] { return features_gate(app, change); });
    });
  }
  // Bound after the settings commands: no measured masked share exists here.
  dispatch.bind("acknowledge_masked",
                [](Call call) { call.reply.fail(std::string(kNoMeasuredMask)); });
  dispatch.bind("list_running_apps",
                [&app](Call call) { call.reply.fail(list_running_apps(app).error()); });
  dispatch.bind("pause_share", [&app](Call call) {
    auto paused = arg<bool>(call, "paused");
    if (!paused) return call.reply.fail(paused.error());
    calls::run_command(app, std::move(call),
                       [&app, p = paused.value()] { return pause_share(app, p); });
  });
  dispatch.bind("stop_share", [&app](Call call) {
    calls::run_command(app, std::move(call), [&app] { return stop_share(app); });
  });
  bind_control_commands(app, dispatch);
}

}  // namespace qev::app::sharing
