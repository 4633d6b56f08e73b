#pragma once
// The call controls of the pill and the share window (mute, camera modes,
// leave, share, chat and reaction pop-overs, reactions, pause, pen): one
// operation that decides, under the Calls lock, whether a control still
// applies to the call its window showed and whether the pill's surface policy
// admits it, then acts. A control that no longer applies ends with success
// and changes nothing, so late clicks of a window cause no error.
//
// Names: this is the call service's control action (`Calls::control_action`);
// it lives beside the sharing bridge, whose picking stage and local share it
// drives. The picker counter is `ShareCalls::share_generation`.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/forms/snapshot_sections.hpp"

namespace qev::app::sharing {

// The window a control comes from; the reaction pop-over opens there.
using ControlOrigin = forms::ReactionsWindow;

// The emoji a reaction control sends; empty for the other controls.
std::string_view reaction_emoji(forms::PillControl control);

// `expected_call` is the local participant id of the call for which the
// window offered the control.
boost::asio::awaitable<calls::Outcome> control_action(surface::App& app, std::string expected_call,
                                                      forms::PillControl control,
                                                      ControlOrigin origin);

// `share_control` (expectedCall, control): the share window's controls; also
// registers the call window's seams (register_pill_calls).
void bind_control_commands(surface::App& app, commands::Dispatch& dispatch);

// The call window's controls and contact actions reach the call service, and
// `pill_select_camera` learns the window's call from the window's state.
void register_pill_calls(surface::App& app);

}  // namespace qev::app::sharing
