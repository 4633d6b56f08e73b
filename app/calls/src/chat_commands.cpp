#include "qev/app/calls/chat_commands.hpp"

#include "qev/engine/chat_module.hpp"

namespace qev::app::calls {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i` and its length; a byte that starts no
// well-formed sequence counts as one non-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t len = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  return {c, len};
}

// The start of the code point that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  const auto [c, len] = decode_at(s, i);
  return i + len == end ? i : end - 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_before(text, end);
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

boost::asio::awaitable<Outcome> send_chat(surface::App& app, std::string text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) co_return tavro::support::Err(std::string(kChatEmpty));
  if (trimmed.size() > kChatTextMaxBytes) co_return tavro::support::Err(std::string(kChatTooLong));
  co_return co_await require_call_service(
      app, engine::cmd::Chat{engine::chat_command(engine::chat::Send{std::string(trimmed)})});
}

boost::asio::awaitable<Outcome> set_chat_open(surface::App& app, bool open) {
  co_return co_await require_call_service(
      app, engine::cmd::Chat{engine::chat_command(engine::chat::SetOpen{open})});
}

boost::asio::awaitable<Outcome> mark_read(surface::App& app) {
  co_return co_await require_call_service(
      app, engine::cmd::Chat{engine::chat_command(engine::chat::MarkRead{})});
}

}  // namespace qev::app::calls
