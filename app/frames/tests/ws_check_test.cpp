/*
 * Checks the socket's rules as plain function calls, with no connection opened. One table drives
 * check_socket_request, which yields the window label that a token stands for, or a refusal
 * status. The other tests cover the text commands a client may send and the store that issues
 * tokens per window. The token map is built by hand in the first test, so the request check does
 * not depend on the store.
 */
#include <gtest/gtest.h>

#include "qev/app/frames/ws.hpp"

namespace qev::app::frames {
namespace {

// 32 lower-case hex digits, the form that issued tokens have; the length rows drop or add one
// character.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(FramesSocketCheck, UpgradeRequest) {
  const std::map<std::string, std::string, std::less<>> tokens{{std::string(kToken), "main"}};
  const std::string good_query = "token=" + std::string(kToken);
  struct Case {
    const char* name;
    std::string path, query;
    std::optional<std::string_view> origin, host;
    // Empty means that the request must be accepted.
    std::optional<std::uint16_t> refusal;
  };
  const Case cases[] = {
      {"accepted", "/f", good_query, "qev-app://localhost", "127.0.0.1:4000", std::nullopt},
      {"other path", "/g", good_query, "qev-app://localhost", "127.0.0.1:4000", 404},
      {"path with slash", "/f/", good_query, "qev-app://localhost", "127.0.0.1:4000", 404},
      {"missing token", "/f", "", "qev-app://localhost", "127.0.0.1:4000", 403},
      {"31 characters", "/f", good_query.substr(0, good_query.size() - 1), "qev-app://localhost",
       "127.0.0.1:4000", 403},
      {"33 characters", "/f", good_query + "0", "qev-app://localhost", "127.0.0.1:4000", 403},
      {"upper-case hex", "/f", "token=0123456789ABCDEF0123456789abcdef", "qev-app://localhost",
       "127.0.0.1:4000", 403},
      {"never issued", "/f", "token=ffffffffffffffffffffffffffffffff", "qev-app://localhost",
       "127.0.0.1:4000", 403},
      {"extra parameter", "/f", good_query + "&x=1", "qev-app://localhost", "127.0.0.1:4000", 403},
      {"foreign origin", "/f", good_query, "https://example.org", "127.0.0.1:4000", 403},
      {"no origin", "/f", good_query, std::nullopt, "127.0.0.1:4000", 403},
      {"localhost host", "/f", good_query, "qev-app://localhost", "localhost:4000", 403},
      {"other port", "/f", good_query, "qev-app://localhost", "127.0.0.1:4001", 403},
      {"no host", "/f", good_query, "qev-app://localhost", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    auto r = check_socket_request(tokens, 4000, c.path, c.query, c.origin, c.host);
    if (c.refusal) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      // Success gives the label stored under the token, which tells whose subscriptions the socket
      // may use.
      EXPECT_EQ(*r, "main") << c.name;
    }
  }
}

TEST(FramesSocketCheck, Commands) {
  EXPECT_TRUE(std::holds_alternative<SocketAck>(parse_socket_command("ack")));
  auto bind = parse_socket_command("bind 7 rgba");
  ASSERT_TRUE(std::holds_alternative<SocketBind>(bind));
  EXPECT_EQ(std::get<SocketBind>(bind).subscription, 7u);
  EXPECT_EQ(std::get<SocketBind>(bind).format, media::PacketFormat::Rgba);
  // A leading plus is accepted and 4294967295 is the largest id; one more is among the bad
  // commands below.
  EXPECT_EQ(std::get<SocketBind>(parse_socket_command("bind +4294967295 i420")).subscription,
            4294967295u);
  // Commands must match exactly: one space between the words, lower case, nothing before or after.
  // An empty message is unusable as well.
  for (std::string_view bad :
       {"bind 7 rgba ", "Bind 7 i420", "bind 7", "ack 1", "bind  7 i420", "bind 7  i420",
        "bind 4294967296 i420", "bind x i420", "bind 7 RGBA", "", " ack", "ack "})
    EXPECT_TRUE(std::holds_alternative<SocketUnusable>(parse_socket_command(bad)))
        << "'" << bad << "'";
}

TEST(FramesSocketCheck, Tokens) {
  FrameTokens tokens;
  const auto a = tokens.issue("main");
  // Asking again for the same window returns the token it already has, so both calls leave one
  // entry.
  EXPECT_EQ(tokens.issue("main"), a);
  const auto b = tokens.issue("call");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Takes away that window's token alone: of the two entries, the one for "call" remains.
  tokens.forget_window("main");
  EXPECT_EQ(tokens.snapshot().size(), 1u);
  EXPECT_FALSE(tokens.snapshot().contains(a));
}

}  // namespace
}  // namespace qev::app::frames
