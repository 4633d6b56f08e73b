#pragma once
// The desktop's session bus. Where none runs, GLib would start one through
// dbus-launch's X11 autolaunch, which can block the first caller for good
// (the web view asks for the file portal while it is made). The application
// runs without a bus instead: what needs one says so and does without.

namespace qev::app::surface {

// Whether the process may reach a session bus: an address in
// DBUS_SESSION_BUS_ADDRESS, or the user's bus socket in XDG_RUNTIME_DIR.
bool session_bus_present();

// Without a session bus, sets DBUS_SESSION_BUS_ADDRESS to "disabled:" (for
// this process and what it starts) so that every bus client fails at once
// instead of starting one. Call before any other thread runs.
void keep_off_absent_session_bus();

}  // namespace qev::app::surface
