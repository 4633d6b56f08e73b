/*
 * Turns a Route into the bytes of its HTTP answer, without touching a socket or keeping state. The
 * sender asks for the head first, then for body pieces at rising offsets until the body size is
 * reached. The sender, not this code, wraps the pieces of a chunked body in their chunk frames.
 */
#include "response.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qev::http_test_server {

namespace {

// A status not listed, such as 304, gets the filler "Status"; clients go by the number.
std::string_view reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Folds ASCII letters only, whatever the locale, so "Content-Type" equals "content-type".
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Route Route::text(unsigned status, std::string body) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  if (status == 204 || status == 304) r.framing = Framing::NoBody;
  return r;
}

// The body stays empty with Length framing, so the head carries "Content-Length: 0" and the
// connection can be used again.
Route Route::redirect(unsigned status, std::string location) {
  Route r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// When a header is repeated, the first one wins. An absent header gives nullopt, an empty one an
// empty string.
std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_ignoring_case(n, name)) return v;
  return std::nullopt;
}

namespace impl {

std::uint64_t body_size(const Route& route) {
  if (route.framing == Framing::NoBody) return 0;
  return route.generated_bytes > 0 ? route.generated_bytes : route.body.size();
}

// With a made-up length the client can't tell where the next answer would begin, so the connection
// can't be reused.
bool closes_after(const Route& route) {
  return route.framing == Framing::UntilClose || route.content_length.has_value();
}

std::string response_head(const Route& route, bool close_after) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", route.status, reason(route.status));
  for (const auto& [name, value] : route.headers) head += fmt::format("{}: {}\r\n", name, value);
  switch (route.framing) {
    case Framing::Length:
      head += fmt::format("Content-Length: {}\r\n", route.content_length ? *route.content_length
                                                                         : std::to_string(body_size(route)));
      break;
    case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Framing::UntilClose:
    case Framing::NoBody: break;
  }
  if (close_after) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// An empty result means that the offset is at or past the end. With 30 generated bytes, offset 26
// and max 16, n is 4 and the piece is "abcd".
std::string body_piece(const Route& route, std::uint64_t offset, std::size_t max) {
  const std::uint64_t size = body_size(route);
  if (offset >= size) return {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size - offset));
  if (route.generated_bytes == 0) return route.body.substr(static_cast<std::size_t>(offset), n);
  std::string out(n, '\0');
  // The letter depends on the offset in the whole body, so the content is the same however it is
  // cut into pieces.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
  return out;
}

}  // namespace impl
}  // namespace qev::http_test_server
