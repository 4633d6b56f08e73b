#pragma once
// A loopback HTTP server for tests, plain or with TLS, answering from a table
// of routes that the test sets. It runs on a thread of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/support/result.hpp"

namespace qev::http_test_server {

struct TlsIdentity {
  std::string certificate_chain_pem;  // leaf first
  std::string private_key_pem;
};

enum class Framing : std::uint8_t {
  Length,      // Content-Length (or `content_length` as given)
  Chunked,     // Transfer-Encoding: chunked, `chunk_size` bytes a chunk
  UntilClose,  // no length: the body ends when the connection closes
  NoBody,      // head only (204, 304)
};

struct Route {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body of this many bytes made while sending, in place of `body`.
  std::uint64_t generated_bytes = 0;
  Framing framing = Framing::Length;
  std::size_t chunk_size = 0;  // 0: one chunk
  // Written in place of the real length; the connection closes after the body.
  std::optional<std::string> content_length;
  bool stall_before_head = false;  // read the request, never answer
  std::optional<std::uint64_t>
      stall_after_bytes;  // send the head and this many body bytes, then nothing
  std::optional<std::chrono::milliseconds> drip;  // the body one byte at a time, this long apart

  static Route text(unsigned status, std::string body);
  static Route redirect(unsigned status, std::string location);
};

struct RequestRecord {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method;
  std::string body;  // at most kRequestBodyLimit bytes are accepted
  std::optional<std::string> header(std::string_view name) const;  // names without regard to case
};

inline constexpr std::uint64_t kRequestBodyLimit = 8u << 20;

namespace impl {
struct Core;
}

class HttpTestServer {
 public:
  // Listens on 127.0.0.1 at a free port.
  static tavro::support::Result<std::unique_ptr<HttpTestServer>, std::string> start(
      std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Routes match the request target exactly, else its path without the query.
  // Unknown paths answer 404.
  void route(std::string path, Route route);
  std::uint16_t port() const;
  // "http://<host>:<port><path>" (https with TLS).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::size_t connections() const;
  std::vector<RequestRecord> requests() const;
  std::size_t requests_to(std::string_view path) const;
  // Stops listening and drops every connection.
  void stop();

  explicit HttpTestServer(std::unique_ptr<impl::Core> core);

 private:
  std::unique_ptr<impl::Core> core_;
};

}  // namespace qev::http_test_server
