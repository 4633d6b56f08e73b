/*
 * Gathers the limits of an update transfer and builds the HTTP client that works under them. The
 * package size cap, which the build can override, and the lowest accepted rate give download_limit
 * its time allowance. updater_client turns such a limit, the transport settings and the user's
 * switches into one client, or into an HttpClient error when the builder refuses.
 */
#include "http_client.hpp"

#include <algorithm>

#include "qev/log/log.hpp"

#ifndef QEV_UPDATE_MAX_PACKAGE_BYTES
#define QEV_UPDATE_MAX_PACKAGE_BYTES 1073741824ULL
#endif

namespace qev::updater {

std::uint64_t build_max_package_bytes() {
  return QEV_UPDATE_MAX_PACKAGE_BYTES;
}

std::chrono::milliseconds download_limit(const UpdaterTransport& transport) {
  // A configured rate of zero counts as 1, so the divisions below never divide by zero.
  const std::uint64_t rate = std::max<std::uint64_t>(transport.min_download_rate, 1);
  // Whole seconds and the remainder are scaled apart, which keeps the milliseconds without
  // multiplying the full size by 1000. With 1073741824 bytes at 100000 per second this is 10737000
  // + 418 = 10737418 ms. The cap of 2^40 ms keeps the cast to a signed count in range.
  const std::uint64_t ms = std::min<std::uint64_t>(
      transport.max_package_bytes / rate * 1000 + transport.max_package_bytes % rate * 1000 / rate,
      std::uint64_t{1} << 40);
  return transport.check_limit + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

namespace impl {

using tavro::support::err;

tavro::support::Result<http::HttpClient, UpdaterError> updater_client(
    const UpdaterTransport& transport, const Config& config, std::chrono::milliseconds limit,
    std::optional<std::chrono::milliseconds> timeout, const std::optional<std::string>& proxy,
    bool no_proxy) {
  // One list feeds both the client and its redirect rule, so the switch for plain http changes
  // both together.
  std::vector<std::string> schemes = {"https"};
  if (config.dangerousInsecureTransportProtocol) schemes.push_back("http");
  http::ClientBuilder builder;
  builder.user_agent(std::string(kUserAgent))
      .schemes(schemes)
      .connect_timeout(transport.connect_limit)
      .stall_timeout(transport.stall_limit)
      .redirect(http::limited_redirects(10, schemes));
  // Certificates and host names are always verified: the two switches that
  // would turn this off are read but have no effect.
  if (config.dangerousAcceptInvalidCerts || config.dangerousAcceptInvalidHostnames) {
    QEV_WARN(kLog).msg(
        "certificate checks stay on; the dangerous certificate switches are ignored");
  }
  if (!transport.extra_trust_pem.empty()) builder.extra_trust_pem(transport.extra_trust_pem);
  builder.timeout(timeout ? std::min(*timeout, limit) : limit);
  // no_proxy wins when a proxy is given as well; with neither, the builder keeps its own default.
  if (no_proxy) {
    QEV_DEBUG(kLog).msg("disabling proxy");
    builder.no_proxy();
  } else if (proxy) {
    QEV_DEBUG(kLog).msg("using proxy {}", *proxy);
    builder.proxy(*proxy);
  }
  auto client = builder.build();
  if (!client) return err(UpdaterError::wrap(UpdaterErrorKind::HttpClient, client.error().message));
  return std::move(*client);
}

http::Headers to_http_headers(const HeaderList& headers) {
  http::Headers out;
  for (const auto& [name, value] : headers) out.push_back(http::Header{name, value});
  return out;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return http::has_header(to_http_headers(headers), name);
}

}  // namespace impl
}  // namespace qev::updater
