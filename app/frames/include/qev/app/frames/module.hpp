#pragma once
// The frames surface module: the process's frames state (and with it the
// frame hub) in managed state, the end of a closed window's subscriptions,
// and the pages' three frame commands.
//
// Frames reach the pages through the `qev-frames` URL scheme, registered on WebKitGTK before any
// page loads. The loopback frame WebSocket is built but never offered (no value of
// `QEV_FRAME_TRANSPORT` turns it on), and the renderer is never probed: pages are told "webgl2",
// "not-probed".
#include <memory>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"

namespace qev::app::frames {

std::shared_ptr<surface::SurfaceModule> make_frames_module();

// frame_subscribe (a task), frame_unsubscribe and frame_resize (inline).
void bind_frame_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::frames
