#pragma once
// The commands that act on whatever call runs when they arrive (no expected
// call): `set_muted`, `retry_signaling`, `leave`. Each answers JSON null on
// success or a German error text.
#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"

namespace qev::app::calls {

boost::asio::awaitable<Outcome> set_muted(surface::App& app, bool muted);
boost::asio::awaitable<Outcome> retry_signaling(surface::App& app);
// Succeeds once the call service exists, with a call or without.
boost::asio::awaitable<Outcome> leave(surface::App& app);

// Leaves the running call: under the Calls lock, tells the session to leave,
// waits for it to end, raises the generation and publishes the idle call
// view. Without a session it changes nothing.
boost::asio::awaitable<void> leave_call(surface::App& app, std::shared_ptr<Calls> calls);

// Makes the call service with an empty state and places it in managed state,
// also as the lifecycle's call service (the quit leaves through it).
std::shared_ptr<Calls> register_calls(surface::App& app, FrameLive frame_live = {});

// Binds the three commands; each runs as a task on the call service's runtime.
void bind_call_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::calls
