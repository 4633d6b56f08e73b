#pragma once
// The consent commands of the call windows: start a round (where recording is
// available), answer it, stop one's own round. Each acts only on the state
// the page saw of the call it names; a stale page gets null and nothing is sent.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/snapshot.hpp"

namespace qev::app::recording {

inline constexpr std::string_view kRecordingNeedsGofa = "Aufnehmen braucht gofa auf diesem Gerät.";
inline constexpr std::string_view kBadRound = "Die Zustimmungsrunde ist ungültig.";
inline constexpr std::string_view kRecordingsUnavailable = "Aufnahmen sind nicht verfügbar.";

// The guard: a running call with that own id and generation, as the snapshot
// shows it in the call (and connected, when asked).
bool current_call_matches(const calls::CallState& call, const state::AppSnapshot& snapshot,
                          std::string_view expected_call, std::string_view expected_generation,
                          bool need_connected);

boost::asio::awaitable<calls::Outcome> start_recording_consent(surface::App& app,
                                                               std::string expected_call,
                                                               std::string expected_generation);
boost::asio::awaitable<calls::Outcome> respond_recording_consent(surface::App& app,
                                                                 std::string expected_call,
                                                                 std::string expected_generation,
                                                                 std::string round, bool accept);
boost::asio::awaitable<calls::Outcome> stop_recording_consent(surface::App& app,
                                                              std::string expected_call,
                                                              std::string expected_generation,
                                                              std::string round);

// The three consent commands and `retry_meeting_recording`.
void bind_recording_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::recording
