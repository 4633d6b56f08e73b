#pragma once
// The way of one ended recording after its capture: the hand-off job hands
// it to Gofa, Gofa's meeting package is imported and offered through contact
// chat to every participant who is a saved contact, the result leaves the
// container once everyone has it, and the job finally deletes the local
// recording. Each step shows itself in the recording's snapshot entry. The
// sweep takes every handed-off recording up again every 30 seconds or at once
// when the suite store changes.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/surface/app.hpp"

namespace qev::app::recording {

// Moves one session folder forward as far as it goes now; under the
// library's process lock, one folder of the application at a time.
boost::asio::awaitable<void> advance_recording(surface::App& app, std::filesystem::path folder);
// Runs until the library stops.
boost::asio::awaitable<void> sweep_recordings(surface::App& app);

}  // namespace qev::app::recording
