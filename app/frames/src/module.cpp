/*
 * Connects the frames code to the app's module and command system. The module puts one FramesState
 * into the app's managed objects and passes a destroyed window on to the clean-up hook. The
 * command handlers decode their arguments, look that state up on each call and leave ownership
 * checks and hub work to the frame functions. They capture the app by reference, so it must
 * outlive the dispatch table. A command that arrives before the state is registered fails with a
 * message.
 */
#include "qev/app/frames/module.hpp"

#include "qev/app/commands/form_args.hpp"
#include "qev/app/frames/commands.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::frames {

namespace {

// The reply when a command finds no FramesState among the managed objects, that is, before
// register_state has run.
constexpr std::string_view kNotReady = "Die Bildübertragung ist noch nicht bereit.";

class FramesModule final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "frames"; }
  void register_state(surface::App& app) override {
    // A host that made its own hub (a test) keeps it.
    if (!app.managed().get<FramesState>())
      app.managed().manage(make_frames_state(app.runtime().executor()));
  }
  void on_window_event(surface::App& app, const surface::WindowEvent& e) override {
    if (e.kind != surface::WindowEventKind::Destroyed) return;
    // Without a state no subscription or token can exist, so there is nothing to clean up.
    if (auto state = app.managed().get<FramesState>())
      frames_on_window_closed(*state, e.label, WindowEventKind::Destroyed);
  }
};

// Only decodes the argument and converts it to the frames type. The range is not checked here; a
// size the hub rejects comes back as InvalidSize and is turned into text by frame_error_text.
tavro::support::Result<Size, std::string> size_of(const commands::Call& call) {
  auto size = commands::form_arg<forms::Size>(call, "size");
  if (!size) return tavro::support::err(size.error());
  return Size{size->width, size->height};
}

tavro::support::Result<media::FrameRole, std::string> role_of(const commands::Call& call) {
  auto role = commands::form_arg<forms::FrameRole>(call, "role");
  if (!role) return tavro::support::err(role.error());
  // Everything except Screen becomes Camera, so a new kind in forms::FrameKind needs its own case
  // here.
  const auto kind =
      role->kind == forms::FrameKind::Screen ? media::FrameKind::Screen : media::FrameKind::Camera;
  return media::FrameRole{kind, std::move(role->peerId)};
}

}  // namespace

std::shared_ptr<surface::SurfaceModule> make_frames_module() {
  return std::make_shared<FramesModule>();
}

// The handlers share one pattern: the first argument that fails to decode answers the call and
// returns, so the hub is not touched by a partly decoded command. Each path replies exactly once.
void bind_frame_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("frame_subscribe", [&app](commands::Call call) {
    auto label = commands::arg<std::string>(call, "windowLabel");
    if (!label) return call.reply.fail(label.error());
    auto role = role_of(call);
    if (!role) return call.reply.fail(role.error());
    auto size = size_of(call);
    if (!size) return call.reply.fail(size.error());
    auto fps = commands::arg<std::uint32_t>(call, "fps");
    if (!fps) return call.reply.fail(fps.error());
    auto state = app.managed().get<FramesState>();
    if (!state) return call.reply.fail(std::string(kNotReady));
    // call.window is the window the call came from, while label is what the page sent as an
    // argument. frame_subscribe compares the two, so they must not be swapped or merged.
    auto made = frame_subscribe(*state, call.window, label.value(), role.value(), size.value(),
                                fps.value());
    if (!made) return call.reply.fail(made.error());
    call.reply.ok(to_json(made.value()));
  });
  dispatch.bind("frame_unsubscribe", [&app](commands::Call call) {
    auto id = commands::arg<std::uint32_t>(call, "subscription");
    if (!id) return call.reply.fail(id.error());
    auto state = app.managed().get<FramesState>();
    if (!state) return call.reply.fail(std::string(kNotReady));
    auto done = frame_unsubscribe(*state, call.window, id.value());
    if (!done) return call.reply.fail(done.error());
    // The command has no value to return, so success is reported as a JSON null.
    call.reply.ok(nullptr);
  });
  dispatch.bind("frame_resize", [&app](commands::Call call) {
    auto id = commands::arg<std::uint32_t>(call, "subscription");
    if (!id) return call.reply.fail(id.error());
    auto size = size_of(call);
    if (!size) return call.reply.fail(size.error());
    auto state = app.managed().get<FramesState>();
    if (!state) return call.reply.fail(std::string(kNotReady));
    auto done = frame_resize(*state, call.window, id.value(), size.value());
    if (!done) return call.reply.fail(done.error());
    call.reply.ok(nullptr);
  });
}

}  // namespace qev::app::frames
