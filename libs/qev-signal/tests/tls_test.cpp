// Secure WebSockets: the client trusts only its anchors (here a test authority
// made by the test), checks the server name, and offers exactly its versions,
// suites and groups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "qev/signal_server/test_pki.hpp"
#include "server_support.hpp"
#include "tls.hpp"

namespace qev::signal {
namespace {

using namespace testing;
using signal_server::make_test_pki;
using signal_server::SignalServer;
using signal_server::TestPki;

// Port 0 lets the system choose a free port, so callers read the real one from the server's
// port().
std::unique_ptr<SignalServer> serve_tls(Runtime& rt, const TestPki& pki) {
  return serve(rt, 0, signal_server::TlsIdentity{pki.chain_pem(), pki.leaf_key_pem});
}

std::string wss(std::string_view host, std::uint16_t port) {
  return "wss://" + std::string(host) + ":" + std::to_string(port);
}

// True only for a disconnect whose reason equals DialFailed; other events and other disconnect
// reasons do not match.
bool dial_failed(const SignalingEvent& e) {
  auto* d = std::get_if<events::Disconnected>(&e);
  return d && d->reason == DisconnectReason::of(DisconnectKind::DialFailed);
}

TEST(SignalingTls, TestAuthorityByNameAndByAddress) {
  Runtime rt;
  // The certificate carries both a DNS name and an IP address, because the two clients below reach
  // the same server in different ways and each form is checked against its own kind of entry.
  const auto pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  auto server = serve_tls(rt, pki);
  auto a = start_client(rt, wss("localhost", server->port()), 1, fast_policy(0.2), {pki.ca_pem});
  auto b = start_client(rt, wss("127.0.0.1", server->port()), 2, fast_policy(0.2), {pki.ca_pem});
  const std::string ida = participant(1).id, idb = participant(2).id;
  ASSERT_TRUE(a.log->wait_for(presence_of({ida, idb})));
  ASSERT_TRUE(b.log->wait_for(presence_of({ida, idb})));
  const auto sent = offer(kRoom, ida, idb);
  ASSERT_TRUE(a.client->send(sent));
  // Whole-envelope equality shows that the offer reached the other client with its content
  // unchanged, not merely that some message came through.
  EXPECT_TRUE(b.log->wait_for([&](const SignalingEvent& e) {
    auto* in = std::get_if<events::Inbound>(&e);
    return in && in->envelope == sent;
  }));
}

TEST(SignalingTls, RefusedCertificatesFailTheDial) {
  Runtime rt;
  const auto pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  const auto other_ca = make_test_pki({"localhost"}, {});
  const auto other_name = make_test_pki({"other.example"}, {});
  // Name, address and, in its row, the anchor all fit, so the expiry produced by the -1 is the
  // sole ground for refusal.
  const auto expired = make_test_pki({"localhost"}, {"127.0.0.1"}, -1);
  struct Row {
    std::string name;
    const TestPki* served;
    std::string host;
    std::string anchor;
  };
  const Row rows[] = {
      {"no anchor for the test authority", &pki, "localhost", ""},
      {"anchor of another authority", &pki, "localhost", other_ca.ca_pem},
      {"certificate for another name", &other_name, "localhost", other_name.ca_pem},
      {"certificate without the address", &other_name, "127.0.0.1", other_name.ca_pem},
      {"expired certificate", &expired, "localhost", expired.ca_pem},
  };
  // Each row gets its own server and client. The client is declared later, so it is destroyed
  // before the server it dials.
  for (const auto& r : rows) {
    auto server = serve_tls(rt, *r.served);
    std::vector<std::string> anchors;
    // An empty anchor means that no extra anchor is passed at all, rather than an empty PEM text.
    if (!r.anchor.empty()) anchors.push_back(r.anchor);
    // The final 0 is the attempt limit: the client gives up after its first failed dial, so the
    // wait for GaveUp needs no retries.
    auto c = start_client(rt, wss(r.host, server->port()), 1, fast_policy(0.2), anchors, 0);
    ASSERT_TRUE(c.log->wait_for<events::GaveUp>()) << r.name;
    // Index 1 is the second event logged, which must be the failed dial and come before giving up.
    EXPECT_TRUE(dial_failed(c.log->at(1))) << r.name;
    // No upgrade was counted, so the refusal happened during TLS, before any WebSocket request was
    // answered.
    EXPECT_EQ(server->upgrades(), 0u) << r.name;
  }
}

// A TLS listener that records each client hello, completes the handshake,
// then hangs up before the upgrade.
class HelloRecorder {
 public:
  // One client's offer as numeric wire values in the order sent. Lists and server_name stay empty
  // when their extension is absent; resumed is filled in later, once the handshake has succeeded.
  struct Hello {
    std::vector<std::uint16_t> suites;
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> versions;
    std::vector<std::uint16_t> signature_algorithms;
    std::vector<int> extensions;
    std::string server_name;
    bool resumed = false;
  };

  // Prepares the context and a loopback listener, then serves exactly the given number of
  // connections, one after another, on its own thread. The test must pass as many as its clients
  // will dial.
  HelloRecorder(const TestPki& pki, int connections) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(pki.leaf_pem.data(), static_cast<int>(pki.leaf_pem.size()));
    BIO* key = BIO_new_mem_buf(pki.leaf_key_pem.data(), static_cast<int>(pki.leaf_key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    // The context holds its own references to the certificate and key, so the local ones can be
    // released here.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    // The callback receives this object's address, so the recorder must stay in place while its
    // thread runs. It is called from inside SSL_accept.
    SSL_CTX_set_client_hello_cb(ctx_, &HelloRecorder::on_hello, this);

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    // The zeroed address asked for port 0; getsockname reads back the port that the system
    // actually assigned.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body, when mu_ and hellos_, declared after thread_, already
    // exist.
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::lock_guard lock(mu_);
          // The last entry belongs to this connection, since the next is accepted only after this
          // one closes. A failed handshake leaves resumed false.
          hellos_.back().resumed = SSL_session_reused(ssl) == 1;
        }
        // Closing straight after the handshake, without answering the upgrade, makes the client's
        // dial fail even though TLS succeeded.
        SSL_free(ssl);
        close(c);
      }
    });
  }
  // The shutdown ends an accept still waiting for a client, and the thread returns on the negative
  // result. The context is freed only after the join, because the thread creates its connections
  // from it.
  ~HelloRecorder() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Hello> hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

 private:
  // Reads big-endian 16-bit values: the bytes 0x13 0x02 become 0x1302. An odd trailing byte is
  // ignored, and a length of 0 gives an empty list.
  static std::vector<std::uint16_t> pairs(const unsigned char* p, std::size_t n) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]));
    return out;
  }
  // Runs on the recorder's thread before the handshake proceeds. The pointers it gets refer to the
  // library's own copy of the hello, so everything needed is copied into h before returning.
  static int on_hello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<HelloRecorder*>(arg);
    Hello h;
    const unsigned char* p = nullptr;
    // The cipher list comes without a length prefix, so it is read from its first byte, unlike the
    // extension bodies below.
    std::size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
    h.suites = pairs(p, n);
    // The body starts with a two-byte list length, which is skipped.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &p, &n) == 1 && n >= 2)
      h.groups = pairs(p + 2, n - 2);
    // This list has a one-byte length, so the skip is 1; skipping 2 would misalign every pair.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &n) == 1 && n >= 1)
      h.versions = pairs(p + 1, n - 1);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &n) == 1 && n >= 2)
      h.signature_algorithms = pairs(p + 2, n - 2);
    // Five bytes precede the name: two for the list length, one for the name type and two for the
    // name length. For "localhost" the body is 14 bytes, leaving 9.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1 && n > 5)
      h.server_name.assign(reinterpret_cast<const char*>(p + 5), n - 5);
    // The library allocates this array for the caller, hence the OPENSSL_free once it is copied.
    int* ext = nullptr;
    std::size_t count = 0;
    if (SSL_client_hello_get1_extensions_present(ssl, &ext, &count) == 1) {
      h.extensions.assign(ext, ext + count);
      OPENSSL_free(ext);
    }
    // Parsing is done on a local value, so the lock is held only while the finished record is
    // appended.
    std::lock_guard lock(self->mu_);
    self->hellos_.push_back(std::move(h));
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards hellos_, which the recorder's thread fills while the test may be reading it.
  std::mutex mu_;
  std::vector<Hello> hellos_;
};

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The offer of every hello: versions, suites, groups and signature algorithms
// in their order, no ALPN, no resumption, the library's usual extensions.
void expect_configured_offer(HelloRecorder::Hello h, const std::string& name) {
  // Compared as whole vectors, so a changed order fails just as a missing or added entry does.
  const std::vector<std::uint16_t> suites = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B,
                                             0xCCA9, 0xC030, 0xC02F, 0xCCA8};
  const std::vector<std::uint16_t> signature_algorithms = {
      0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080a, 0x080b, 0x0804, 0x0805,
      0x0806, 0x0401, 0x0501, 0x0601, 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602};
  std::erase(h.suites, 0x00FF);  // the renegotiation signalling value is not a suite
  EXPECT_EQ(h.suites, suites) << name;
  EXPECT_EQ(h.groups, (std::vector<std::uint16_t>{0x001D, 0x0017, 0x0018})) << name;
  // TLS 1.3 comes first, then TLS 1.2, with nothing older offered.
  EXPECT_EQ(h.versions, (std::vector<std::uint16_t>{0x0304, 0x0303})) << name;
  EXPECT_EQ(h.signature_algorithms, signature_algorithms) << name;
  EXPECT_FALSE(has(h.extensions, TLSEXT_TYPE_application_layer_protocol_negotiation)) << name;
  EXPECT_FALSE(has(h.extensions, TLSEXT_TYPE_psk)) << name;  // never resumes
  EXPECT_FALSE(has(h.extensions, TLSEXT_TYPE_session_ticket)) << name;
  EXPECT_TRUE(has(h.extensions, TLSEXT_TYPE_encrypt_then_mac)) << name;
  EXPECT_TRUE(has(h.extensions, TLSEXT_TYPE_extended_master_secret)) << name;
  // The server's own view of the handshake, which backs up the absence of the resumption
  // extensions above.
  EXPECT_FALSE(h.resumed) << name;
}

TEST(SignalingTls, ClientHelloOffersExactlyTheConfiguredSettings) {
  const auto pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  // The counts match the attempt limits below: a limit of 1 means a first dial and one retry, a
  // limit of 0 a single dial. The retry is where a client that kept its session would try to
  // resume it.
  HelloRecorder by_name(pki, 2);
  HelloRecorder by_ip(pki, 1);
  {
    // The inner scope destroys the clients and then waits for their tasks to finish, while both
    // recorders are still alive.
    Runtime rt;
    auto a = start_client(rt, wss("localhost", by_name.port()), 1, fast_policy(0.1), {pki.ca_pem}, 1);
    auto b = start_client(rt, wss("127.0.0.1", by_ip.port()), 2, fast_policy(0.1), {pki.ca_pem}, 0);
    ASSERT_TRUE(a.log->wait_for<events::GaveUp>());
    ASSERT_TRUE(b.log->wait_for<events::GaveUp>());
  }
  auto hellos = by_name.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  // Appended after the two by-name hellos, so index 2 below is the connection by address.
  for (auto h : by_ip.hellos()) hellos.push_back(h);
  ASSERT_EQ(hellos.size(), 3u);
  for (const auto& h : hellos) expect_configured_offer(h, "default configuration");
  EXPECT_EQ(hellos[0].server_name, "localhost");
  EXPECT_EQ(hellos[1].server_name, "localhost");
  EXPECT_FALSE(has(hellos[2].extensions, TLSEXT_TYPE_server_name));  // no name indication for an address
}

// System defaults of the TLS library that would change every part of the
// offer, loaded while the client dials: the offer stays the same.
TEST(SignalingTls, SystemTlsDefaultsDoNotChangeTheSettings) {
  const auto pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  HelloRecorder recorder(pki, 1);  // its own context is made before the defaults change
  const std::string path = ::testing::TempDir() + "/qev-hostile-openssl.cnf";
  {
    std::ofstream cnf(path);
    // The chain of sections ends in system_default, which OpenSSL applies to every new context.
    // The values contradict the expected offer: a TLS 1.3 minimum would remove TLS 1.2, for
    // instance, and P-521 is not among the expected groups.
    cnf << "openssl_conf = hostile_init\n"
           "[hostile_init]\nssl_conf = hostile_ssl\n"
           "[hostile_ssl]\nsystem_default = hostile_defaults\n"
           "[hostile_defaults]\n"
           "MinProtocol = TLSv1.3\n"
           "CipherString = DEFAULT:@SECLEVEL=0\n"
           "Ciphersuites = TLS_AES_128_GCM_SHA256\n"
           "Groups = P-521\n"
           "SignatureAlgorithms = RSA+SHA256:ECDSA+SHA1\n"
           "Options = -EncryptThenMac,-ExtendedMasterSecret,UnsafeLegacyServerConnect,SessionTicket\n";
  }
  // Completes the library's one-time initialisation, including its regular configuration, before
  // the test's file is loaded on top.
  ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
  ASSERT_GT(CONF_modules_load_file(path.c_str(), nullptr, 0), 0);
  // A failed ASSERT returns from the test early; the destructor still unloads the defaults then,
  // so they do not leak into later tests in this process.
  struct Unload {
    ~Unload() { CONF_modules_unload(0); }
  } unload;

  // A control: if the file had no effect on a plain context, the checks that follow would prove
  // nothing.
  SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(SSL_CTX_get_security_level(plain), 0);  // the defaults do reach a new context
  SSL_CTX_free(plain);

  auto settings = impl::build_tls_settings({});
  ASSERT_TRUE(settings);
  SSL_CTX* ctx = settings.value()->native_handle();
  EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
  // Exact equality, so an option added by the system defaults fails as surely as one they removed.
  EXPECT_EQ(SSL_CTX_get_options(ctx), impl::tls_client_options());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  {
    // Inspecting a context does not show what is sent, so a real dial is recorded too. The limit
    // of 0 gives the one connection the recorder serves.
    Runtime rt;
    auto a = start_client(rt, wss("localhost", recorder.port()), 1, fast_policy(0.1), {pki.ca_pem}, 0);
    ASSERT_TRUE(a.log->wait_for<events::GaveUp>());
  }
  const auto hellos = recorder.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  expect_configured_offer(hellos[0], "hostile system defaults");
}

// The built-in store is the current server-authentication list: roots added
// to it lately are there, roots since distrusted are not.
TEST(SignalingTls, BuiltInAnchorsAreTheCurrentServerAuthenticationList) {
  // No extra anchors are passed, so whatever the store holds is built in.
  auto settings = impl::build_tls_settings({});
  ASSERT_TRUE(settings);
  X509_STORE* store = SSL_CTX_get_cert_store(settings.value()->native_handle());
  // A multiset keeps duplicates, so a root loaded twice counts as 2 and fails the check for
  // exactly 1.
  std::multiset<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store can also hold revocation lists, for which this pointer is null; here every object
    // must be a certificate.
    ASSERT_NE(cert, nullptr);
    // Zeroed for each certificate, so one without a common name is recorded as an empty string and
    // not as leftover bytes.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.insert(cn);
  }
  // The exact size catches changes that the sample rows miss; it has to be updated together with
  // the built-in list.
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 121);
  const struct {
    const char* name;
    bool trusted;
  } rows[] = {
      {"DigiCert TLS ECC P384 Root G5", true},
      {"D-TRUST BR Root CA 2 2023", true},
      {"TrustAsia TLS RSA Root CA", true},
      {"Certum Trusted Root CA", true},
      {"Entrust Root Certification Authority - G2", false},
      {"E-Tugra Certification Authority", false},
  };
  for (const auto& r : rows) EXPECT_EQ(names.count(r.name), r.trusted ? 1u : 0u) << r.name;
}

}  // namespace
}  // namespace qev::signal
