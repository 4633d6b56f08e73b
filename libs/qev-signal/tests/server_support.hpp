#pragma once
// Starting the loopback signaling server in tests.
#include <cstdint>
#include <memory>

#include "qev/signal_server/server.hpp"
#include "support.hpp"

namespace qev::signal::testing {

inline std::unique_ptr<signal_server::SignalServer> serve(Runtime& rt, std::uint16_t port = 0,
                                                          std::optional<signal_server::TlsIdentity> tls = {}) {
  signal_server::ServerOptions o;
  o.port = port;
  o.tls = std::move(tls);
  o.keep_test_views = true;  // the client tests read what the server received
  auto s = signal_server::SignalServer::start(rt.executor(), o);
  EXPECT_TRUE(s);
  return std::move(s).value();
}

}  // namespace qev::signal::testing
