#pragma once
// How a session reaches the signaling server: the `SignalingConnector` that
// the application installs makes clients, and the session talks to a client
// only through the `SignalingClient` interface.
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "qev/engine/clock.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/signal/client.hpp"
#include "qev/signal/queue.hpp"
#include "qev/signal/types.hpp"
#include "tavro/support/result.hpp"

namespace qev::engine {

using signal::SignalingError;
using signal::SignalingEvent;

class SignalingClient {
 public:
  virtual ~SignalingClient() = default;
  virtual tavro::support::Result<void, SignalingError> send(const proto::Envelope& envelope) = 0;
  virtual tavro::support::Result<void, SignalingError> set_participant(const proto::Participant& participant) = 0;
  virtual void retry() = 0;
  virtual void network_changed() = 0;
  virtual void leave() = 0;
  // Finishes once the client has reached its closed state.
  virtual TaskHandle closed() = 0;
};
using SignalingClientPtr = std::shared_ptr<SignalingClient>;

struct ConnectedClient {
  SignalingClientPtr client;
  signal::QueueReceiver<SignalingEvent> notices;
};

class SignalingConnector {
 public:
  virtual ~SignalingConnector() = default;
  // Makes and starts a client; it dials on its own, this does not wait.
  virtual tavro::support::Result<ConnectedClient, SignalingError> connect(std::string_view server_address,
                                                                          std::string_view room_id,
                                                                          const proto::Participant& participant) = 0;
};

struct ConnectorPolicy {
  signal::SignalingPolicy timing;
  // Absent: the client's own limit of reconnect attempts.
  std::optional<std::uint32_t> max_reconnect_attempts;
  // Extra trust anchors for tests with a private certificate authority.
  std::vector<std::string> extra_trust_anchors_pem;
};

// The connector over the WebSocket client, starting clients on `executor`.
std::shared_ptr<SignalingConnector> websocket_connector(boost::asio::any_io_executor executor,
                                                        ConnectorPolicy policy = {});

}  // namespace qev::engine
