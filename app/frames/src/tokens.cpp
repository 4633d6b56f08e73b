// The WebSocket token table and the checks of the upgrade request and messages.
#include <array>

#include "qev/app/frames/protocol.hpp"
#include "qev/app/frames/ws.hpp"
#include "tavro/support/random.hpp"

namespace qev::app::frames {

using tavro::support::err;

// A label that already has a token gets the same one back, so the table holds at most one entry
// per label. The lock covers both the search and the insert; without that, two callers asking for
// one label at the same time could each add a token.
std::string FrameTokens::issue(std::string_view window_label) {
  std::lock_guard lock(mu_);
  for (const auto& [token, label] : tokens_)
    if (label == window_label) return token;
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> bytes{};
  std::string token;
  // Draws again in the unlikely case that the new token is already in the table, because emplace
  // would then keep the old entry and two windows would share a token.
  do {
    tavro::support::random_fill(bytes);
    token.clear();
    // Two lower-case hex digits per byte, high half first: 0xa7 gives "a7", and 16 bytes give the
    // 32 characters check_socket_request insists on.
    for (auto b : bytes) {
      token.push_back(kHex[b >> 4]);
      token.push_back(kHex[b & 15]);
    }
  } while (tokens_.contains(token));
  tokens_.emplace(token, std::string(window_label));
  return token;
}

// An unknown label erases nothing. Copies handed out earlier by snapshot() still hold the token.
void FrameTokens::forget_window(std::string_view window_label) {
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [&](const auto& e) { return e.second == window_label; });
}

// Returns a copy, so the caller searches it without holding the lock.
std::map<std::string, std::string, std::less<>> FrameTokens::snapshot() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// Gives the window label the token was issued for, or the HTTP status to refuse with: 404 for a
// wrong path, 403 for everything else.
tavro::support::Result<std::string, std::uint16_t> check_socket_request(
    const std::map<std::string, std::string, std::less<>>& tokens, std::uint16_t port,
    std::string_view path, std::string_view query, std::optional<std::string_view> origin,
    std::optional<std::string_view> host) {
  if (path != "/f") return err(std::uint16_t{404});
  constexpr std::string_view kPrefix = "token=";
  // The query must be exactly 6 + 32 = 38 characters long, so a further parameter after the token
  // is refused as well.
  if (query.size() != kPrefix.size() + 32 || !query.starts_with(kPrefix))
    return err(std::uint16_t{403});
  const std::string_view token = query.substr(kPrefix.size());
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return err(std::uint16_t{403});
  auto it = tokens.find(token);
  if (it == tokens.end()) return err(std::uint16_t{403});
  if (!origin || !is_visible_ascii(*origin) || !is_page_origin(*origin))
    return err(std::uint16_t{403});
  if (!host || *host != "127.0.0.1:" + std::to_string(port)) return err(std::uint16_t{403});
  return it->second;
}

SocketCommand parse_socket_command(std::string_view text) {
  if (text == "ack") return SocketAck{};
  // "bind <id> <fmt>": exactly three pieces split at single spaces.
  constexpr std::string_view kBind = "bind ";
  if (!text.starts_with(kBind)) return SocketUnusable{};
  text.remove_prefix(kBind.size());
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return SocketUnusable{};
  const auto id = parse_u32(text.substr(0, space));
  // For "bind 7 rgba" the id is "7" and the format "rgba". A further space stays inside the
  // format, which then matches neither name and makes the message unusable.
  const std::string_view fmt = text.substr(space + 1);
  if (!id) return SocketUnusable{};
  if (fmt == "i420") return SocketBind{*id, media::PacketFormat::I420};
  if (fmt == "rgba") return SocketBind{*id, media::PacketFormat::Rgba};
  return SocketUnusable{};
}

}  // namespace qev::app::frames
