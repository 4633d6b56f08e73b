#pragma once
// The one task behind a running client: it owns the connection machine, the
// outbox, the socket tasks and the timers, and reports to the engine.
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "messages.hpp"
#include "qev/signal/client.hpp"
#include "qev/signal/queue.hpp"

namespace qev::signal::impl {

struct DriverChannels {
  QueueReceiver<ClientCommand> commands;
  QueueSender<SignalingEvent> events;
  WatchSender<std::uint8_t> state;
  WatchSender<std::uint64_t> socket_id;
};

// Spawns the driver on its own strand of `executor`.
void spawn_driver(SignalingConfig config, const boost::asio::any_io_executor& executor,
                  DriverChannels channels);

}  // namespace qev::signal::impl
