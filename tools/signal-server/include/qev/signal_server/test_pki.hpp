#pragma once
// A throw-away certificate authority and one server certificate made in code,
// for TLS tests on loopback. Nothing is written to disk.
#include <string>
#include <vector>

namespace qev::signal_server {

struct TestPki {
  std::string ca_pem;         // the root to trust
  std::string leaf_pem;       // server certificate, signed by the root
  std::string leaf_key_pem;   // its private key
  std::string chain_pem() const { return leaf_pem; }
};

// P-256 keys; the leaf names `dns_names` and `ip_addresses` and is valid for
// server authentication from one hour ago for `days` days (negative: already expired).
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses, int days = 1);

}  // namespace qev::signal_server
