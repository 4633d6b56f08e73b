#include "qev/engine/signaling.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qev::engine {

namespace {

class WebSocketClient final : public SignalingClient {
 public:
  WebSocketClient(signal::SignalingClientPtr client, boost::asio::any_io_executor ex)
      : client_(std::move(client)) {
    // One watcher per client marks the handle once the driver reached Closed.
    // It holds only the state, not the client: a client dropped without a
    // leave must still end its driver (and with it this watcher), or it would
    // redial for good and keep the runtime from ever running dry.
    boost::asio::co_spawn(ex, client_->wait_closed(), [h = closed_](std::exception_ptr) { h.mark_finished(); });
  }
  tavro::support::Result<void, SignalingError> send(const proto::Envelope& e) override { return client_->send(e); }
  tavro::support::Result<void, SignalingError> set_participant(const proto::Participant& p) override {
    return client_->set_participant(p);
  }
  void retry() override { client_->retry(); }
  void network_changed() override { client_->network_changed(); }
  void leave() override { client_->leave(); }
  TaskHandle closed() override { return closed_; }

 private:
  signal::SignalingClientPtr client_;
  TaskHandle closed_;
};

class WebSocketConnector final : public SignalingConnector {
 public:
  WebSocketConnector(boost::asio::any_io_executor ex, ConnectorPolicy policy)
      : ex_(std::move(ex)), policy_(std::move(policy)) {}

  tavro::support::Result<ConnectedClient, SignalingError> connect(std::string_view server_address,
                                                                  std::string_view room_id,
                                                                  const proto::Participant& participant) override {
    auto made = signal::SignalingClient::make(server_address, room_id, participant);
    if (!made) return tavro::support::err(made.error());
    signal::SignalingConfig config = std::move(made).value();
    config.policy = policy_.timing;
    if (policy_.max_reconnect_attempts) config.max_attempts = *policy_.max_reconnect_attempts;
    config.extra_trust_anchors_pem = policy_.extra_trust_anchors_pem;
    auto started = signal::SignalingClient::start(std::move(config), ex_);
    return ConnectedClient{std::make_shared<WebSocketClient>(std::move(started.client), ex_),
                           std::move(started.events)};
  }

 private:
  boost::asio::any_io_executor ex_;
  ConnectorPolicy policy_;
};

}  // namespace

std::shared_ptr<SignalingConnector> websocket_connector(boost::asio::any_io_executor executor,
                                                        ConnectorPolicy policy) {
  return std::make_shared<WebSocketConnector>(std::move(executor), std::move(policy));
}

}  // namespace qev::engine
