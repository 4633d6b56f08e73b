// TLS client settings of the signaling connection over OpenSSL.
#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

#include "trust_anchors.hpp"

namespace qev::signal::impl {

namespace {

using tavro::support::err;
using tavro::support::Ok;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// The built-in table parsed once; every dial adds these to a fresh store.
const std::vector<X509Ptr>* built_in_roots() {
  static std::once_flag once;
  static std::vector<X509Ptr> roots;
  static bool ok = true;
  std::call_once(once, [] {
    for (const auto& anchor : trust_anchors()) {
      auto cert = parse_pem(anchor.pem);
      if (!cert) {
        ok = false;
        return;
      }
      roots.push_back(std::move(cert));
    }
  });
  return ok ? &roots : nullptr;
}

}  // namespace

std::uint64_t tls_client_options() {
  return SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION;
}

std::string_view text(TlsError e) {
  switch (e) {
    case TlsError::Context: return "the TLS context cannot be made";
    case TlsError::Anchor: return "a trust anchor cannot be read";
    case TlsError::Versions: return "the TLS versions cannot be selected";
    case TlsError::Suites: return "the cipher suites cannot be selected";
    case TlsError::Groups: return "the key-exchange groups cannot be selected";
    case TlsError::ServerName: return "the server name cannot be set";
    case TlsError::SignatureAlgorithms: return "the signature algorithms cannot be selected";
  }
  return "the TLS context cannot be made";
}

tavro::support::Result<std::shared_ptr<boost::asio::ssl::context>, TlsError> build_tls_settings(
    std::span<const std::string> extra_anchors_pem) {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const std::exception&) {
    return err(TlsError::Context);
  }
  SSL_CTX* c = ctx->native_handle();

  const auto* roots = built_in_roots();
  if (!roots) return err(TlsError::Anchor);
  X509_STORE* store = X509_STORE_new();
  if (!store) return err(TlsError::Context);
  SSL_CTX_set_cert_store(c, store);  // owned by the context from here on
  for (const auto& root : *roots)
    if (X509_STORE_add_cert(store, root.get()) != 1) return err(TlsError::Anchor);
  for (const auto& pem : extra_anchors_pem) {
    auto cert = parse_pem(pem);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return err(TlsError::Anchor);
  }
  ERR_clear_error();

  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return err(TlsError::Versions);
  if (SSL_CTX_set_ciphersuites(c, std::string(kTls13Suites).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(c, std::string(kTls12Suites).c_str()) != 1)
    return err(TlsError::Suites);
  if (SSL_CTX_set1_groups_list(c, std::string(kGroups).c_str()) != 1) return err(TlsError::Groups);
  if (SSL_CTX_set1_sigalgs_list(c, std::string(kSignatureAlgorithms).c_str()) != 1)
    return err(TlsError::SignatureAlgorithms);
  // After the cipher lists: a list may carry a level of its own.
  SSL_CTX_set_security_level(c, kSecurityLevel);

  // Every dial makes a full handshake: no tickets, no session cache.
  SSL_CTX_clear_options(c, ~std::uint64_t{0});
  SSL_CTX_set_options(c, tls_client_options());
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(c), X509_PURPOSE_SSL_SERVER);
  return ctx;
}

tavro::support::Result<void, TlsError> prepare_tls_connection(SSL* ssl, std::string_view host,
                                                               bool host_is_ip) {
  const std::string h(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) return err(TlsError::ServerName);
    return Ok{};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, h.c_str()) != 1) return err(TlsError::ServerName);
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return err(TlsError::ServerName);
  return Ok{};
}

}  // namespace qev::signal::impl
