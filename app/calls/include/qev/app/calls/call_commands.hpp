#pragma once
// The commands that act on whatever call runs when they arrive (no expected
// call): `set_muted`, `retry_signaling`, `leave`. Each answers JSON null on
// success or a German error text.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"

namespace qev::app::calls {

boost::asio::awaitable<Outcome> set_muted(surface::App& app, bool muted);
boost::asio::awaitable<Outcome> retry_signaling(surface::App& app);
// Succeeds once the call service exists, with a call or without.
boost::asio::awaitable<Outcome> leave(surface::App& app);

// Leaves the running call (or the start under way): under the Calls lock the
// whole teardown, the session told to leave and waited for, the generation
// raised and the idle call view published. Without a call it only stops what
// the call service may still hold (transcription, camera path, recording).
boost::asio::awaitable<void> leave_call(surface::App& app, std::shared_ptr<Calls> calls);
// The same under the Calls lock the caller already holds.
boost::asio::awaitable<void> leave_call_locked(surface::App& app, Calls& calls);

// Makes the call service with an empty state and places it in managed state,
// also as the lifecycle's call service (the quit leaves through it).
std::shared_ptr<Calls> register_calls(surface::App& app, FrameLive frame_live = {});

// Runs a command body as a task on the application's runtime and answers
// its reply once (JSON null or the text).
void run_command(surface::App& app, commands::Call call,
                 std::function<boost::asio::awaitable<Outcome>()> body);

// Binds the three commands and the invitation and calendar commands; each runs as a task on the
// call service's runtime.
void bind_call_commands(surface::App& app, commands::Dispatch& dispatch);
// The chat and file commands of the running call (part of bind_call_commands).
void bind_in_call_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::calls
