#pragma once
// The call service task: every event of a running session turned into call
// state, snapshot updates, toasts, recorder steps and audio-worker commands;
// the call ended when the session reports its end or its queue closes.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/engine/events.hpp"

namespace qev::app::calls {

enum class Pump : std::uint8_t { Continue, Stop };

// Starts the service task of `generation` over the session's events (under
// the Calls lock: its abort handles go into the state).
void spawn_service_task(std::shared_ptr<Calls> calls, surface::App& app,
                        signal::QueueReceiver<engine::SessionEvent> events,
                        std::uint64_t generation);

// Handles one event; Stop ends the service task.
boost::asio::awaitable<Pump> event_pump(engine::SessionEvent event, std::shared_ptr<Calls> calls,
                                        surface::App& app, std::uint64_t generation);

// A participant whose link can carry contact steps: connected, ready, not gone, not failed.
bool peer_link_ready(const engine::ParticipantView& p);

// Ends the waiting-door challenge at its deadline (when it is still that one).
void spawn_waiting_challenge_expiry(std::shared_ptr<Calls> calls, surface::App& app,
                                    std::uint64_t generation, WaitingDoorChallenge challenge,
                                    std::string own_id);

// Ends a participant's request for the own door link at its deadline (when it
// is still that one) and clears its `doorChallengePending`.
void spawn_contact_challenge_expiry(std::shared_ptr<Calls> calls, surface::App& app,
                                    std::uint64_t generation, std::string peer,
                                    DoorLinkRequest request, std::string own_id);

inline constexpr std::string_view kServiceStoppedKey = "err.callServiceStopped";

}  // namespace qev::app::calls
