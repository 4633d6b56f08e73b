#pragma once
// A loopback HTTPS server whose test root the updater trusts, and short time
// limits, for the check and download tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "qev/http_test_server/server.hpp"
#include "qev/signal_server/test_pki.hpp"
#include "qev/updater/target.hpp"
#include "run_sync.hpp"

namespace qev::updater::testing {

using http::testing::run_sync;
using http_test_server::HttpTestServer;
using http_test_server::Route;

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
    server_ =
        HttpTestServer::start(http_test_server::TlsIdentity{pki_.chain_pem(), pki_.leaf_key_pem})
            .value();
  }

  UpdaterTransport transport() const {
    UpdaterTransport t;
    t.extra_trust_pem = pki_.ca_pem;
    t.connect_limit = std::chrono::seconds(5);
    t.stall_limit = stall_limit_;
    t.check_limit = check_limit_;
    t.download_folder = std::filesystem::temp_directory_path();
    return t;
  }

  Updater updater(const std::vector<std::string>& endpoints, const char* version = "1.0.0",
                  bool allow_downgrades = false) const {
    Config c;
    c.pubkey = "unused";
    c.allowDowngrades = allow_downgrades;
    for (const auto& e : endpoints) c.endpoints.push_back(parse_absolute_url(e).value());
    auto u = UpdaterBuilder("qev", parse_version(version).value(), std::move(c))
                 .program_path("/opt/qev/qev")
                 .transport(transport())
                 .build();
    EXPECT_TRUE(u.ok());
    return std::move(u).value();
  }

  // Long enough for a TLS handshake on a loaded machine; the stall cases shorten it.
  std::chrono::milliseconds stall_limit_ = std::chrono::seconds(10);
  std::chrono::milliseconds check_limit_ = std::chrono::minutes(2);
  signal_server::TestPki pki_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace qev::updater::testing
