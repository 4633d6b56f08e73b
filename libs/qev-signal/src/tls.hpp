#pragma once
// TLS client settings of one signaling dial: only the built-in roots (plus
// anchors given by code), TLS 1.3 and 1.2, a fixed list of suites and groups,
// no client certificate, no ALPN, no session resumption.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "tavro/support/result.hpp"

using SSL = struct ssl_st;

namespace qev::signal::impl {

enum class TlsError : std::uint8_t {
  Context = 0,
  Anchor = 1,
  Versions = 2,
  Suites = 3,
  Groups = 4,
  ServerName = 5,
  SignatureAlgorithms = 6,
};
std::string_view text(TlsError e);

inline constexpr std::string_view kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kGroups = "X25519:P-256:P-384";
// The TLS library's standard signature algorithms, written out so that a
// system configuration cannot change what the client offers.
inline constexpr std::string_view kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA224:RSA+SHA224:"
    "DSA+SHA224:DSA+SHA256:DSA+SHA384:DSA+SHA512";
// RSA keys of at least 2048 bits, no SHA-1 signatures.
inline constexpr int kSecurityLevel = 2;
// Exactly these options: a new context's own (no compression, middlebox
// compatibility), no session tickets, no renegotiation.
std::uint64_t tls_client_options();

// Built anew for every dial; `extra_anchors_pem` are PEM certificates trusted
// besides the built-in roots. Whatever the process-wide configuration put into
// a new context (openssl.cnf's system defaults) is overwritten: versions,
// suites, groups, signature algorithms, security level and options are ours.
tavro::support::Result<std::shared_ptr<boost::asio::ssl::context>, TlsError> build_tls_settings(
    std::span<const std::string> extra_anchors_pem);

// Per connection: server name indication for DNS names only, and the name or
// IP address the server certificate must be valid for.
tavro::support::Result<void, TlsError> prepare_tls_connection(SSL* ssl, std::string_view host,
                                                               bool host_is_ip);

}  // namespace qev::signal::impl
