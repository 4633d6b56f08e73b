#pragma once
// The bytes of a route's answer, apart from the sockets that carry them.
#include <string>

#include "qev/http_test_server/server.hpp"

namespace qev::http_test_server::impl {

// Status line, the route's headers, framing headers and the blank line.
std::string response_head(const Route& route, bool close_after);
// The body's bytes from `offset`, at most `max` of them.
std::string body_piece(const Route& route, std::uint64_t offset, std::size_t max);
std::uint64_t body_size(const Route& route);
// Whether the connection ends after this answer.
bool closes_after(const Route& route);

}  // namespace qev::http_test_server::impl
