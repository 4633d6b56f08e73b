// Which server addresses the client accepts, and the dial URL it builds.
#include <gtest/gtest.h>

#include "server_url.hpp"

namespace qev::signal::impl {
namespace {

TEST(ServerAddress, AcceptedForms) {
  struct Row {
    std::string_view in;
    std::string_view normalized;
  };
  const Row rows[] = {
      {"  wss://signal.example.com/path  ", "wss://signal.example.com/path"},
      {"\u00a0wss://Signal.Example.COM\u3000", "wss://signal.example.com/"},
      {"WSS://h.example:8443/a/./b/../c", "wss://h.example:8443/a/c"},
      {"wss://h.example:443/", "wss://h.example/"},
      {"wss://h.example:/x", "wss://h.example/x"},
      {"wss://10.0.0.7:9000", "wss://10.0.0.7:9000/"},
      {"wss://[2001:DB8::1]/", "wss://[2001:db8::1]/"},
      {"wss://h.example/a\"b", "wss://h.example/a%22b"},
      {"ws://localhost", "ws://localhost/"},
      {"ws://LocalHost:8080/ws", "ws://localhost:8080/ws"},
      {"ws://127.9.9.9", "ws://127.9.9.9/"},
      {"ws://127.0.0.1:80", "ws://127.0.0.1/"},
      {"ws://[::1]", "ws://[::1]/"},
      {"ws://[::1]:9000/", "ws://[::1]:9000/"},
  };
  for (const auto& r : rows) {
    auto url = parse_server_address(r.in);
    ASSERT_TRUE(url) << r.in;
    EXPECT_EQ(url->serialize(), r.normalized) << r.in;
  }
}

TEST(ServerAddress, RefusedForms) {
  const std::string_view rows[] = {
      "wss://user@signal.example.com",
      "wss://user:secret@signal.example.com",
      "wss://signal.example.com/?room=1",
      "wss://signal.example.com/?",
      "wss://signal.example.com/#frag",
      "wss://",
      "wss:///path",
      "wss://h.example:70000",
      "wss://h.example:8x",
      "wss://h ost.example",
      "wss://h.example/a b",
      "wss://h%41.example",
      "wss://h\\x.example",
      "wss:h.example",
      "wss://bücher.example",
      "wss://999.1.1.1",
      "wss://[::1",
      "wss://[fe80::1%25eth0]",
      "ws://192.168.1.2",
      "ws://127.1",
      "ws://127.0.0.01",
      "ws://0x7f.0.0.1",
      "ws://10.0.0.1:8080",
      "ws://localhost.example",
      "ws://[::2]",
      "ws://user@localhost",
      "http://localhost",
      "https://127.0.0.1",
      "localhost:8080",
      "",
      "   ",
  };
  for (auto in : rows) {
    auto url = parse_server_address(in);
    ASSERT_FALSE(url) << in;
    EXPECT_EQ(url.error().kind, SignalingErrorKind::BadServerAddress) << in;
  }
}

proto::Participant participant(std::string id, std::string name) {
  proto::Participant p;
  p.id = std::move(id);
  p.displayName = std::move(name);
  return p;
}

TEST(DialTarget, RoomAsPathSegmentParticipantInQuery) {
  struct Row {
    std::string_view base;
    std::string_view want_url;
  };
  const auto p = participant("0123456789abcdef0123456789abcdef", "s1:a b+c/d=");
  const std::string query = "?participantId=0123456789abcdef0123456789abcdef&displayName=s1%3Aa+b%2Bc%2Fd%3D";
  const Row rows[] = {
      {"wss://h.example", "wss://h.example/room/ABCDEFGHJK23"},
      {"wss://h.example/", "wss://h.example/room/ABCDEFGHJK23"},
      {"wss://h.example/api/", "wss://h.example/api/room/ABCDEFGHJK23"},
      {"wss://h.example/api", "wss://h.example/api/room/ABCDEFGHJK23"},
      {"wss://h.example:8443/a/b", "wss://h.example:8443/a/b/room/ABCDEFGHJK23"},
      {"ws://[::1]:9000", "ws://[::1]:9000/room/ABCDEFGHJK23"},
  };
  for (const auto& r : rows) {
    auto url = parse_server_address(r.base);
    ASSERT_TRUE(url) << r.base;
    const auto d = build_dial_target(*url, "ABCDEFGHJK23", p);
    EXPECT_EQ(d.url(), std::string(r.want_url) + query) << r.base;
  }
}

TEST(DialTarget, HostPortAndSegmentEncoding) {
  auto url = parse_server_address("ws://[::1]:9000");
  ASSERT_TRUE(url);
  const auto d = build_dial_target(*url, "a/b%", participant("0123456789", "x"));
  EXPECT_EQ(d.host, "::1");
  EXPECT_EQ(d.port, 9000);
  EXPECT_EQ(d.host_header, "[::1]:9000");
  EXPECT_FALSE(d.secure);
  EXPECT_EQ(d.target, "/room/a%2Fb%25?participantId=0123456789&displayName=x");

  auto dots = build_dial_target(*parse_server_address("wss://h.example"), "..", participant("0123456789", ""));
  EXPECT_EQ(dots.target, "/room?participantId=0123456789&displayName=");
  EXPECT_EQ(dots.port, 443);
}

TEST(FormUrlencode, Bytes) {
  EXPECT_EQ(form_urlencode("aZ09*-._ ~!é"), "aZ09*-._+%7E%21%C3%A9");
}

}  // namespace
}  // namespace qev::signal::impl
